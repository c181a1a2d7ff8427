// /allusers: every profile of the machine, each user in their own hive and
// folders; users added to the scratch prefix's ProfileList, logged on (their
// hive in HKEY_USERS) and logged off (an NTUSER.DAT to load).
#include "app.h"
#include "backupfx.h"
#include "clirun.h"
#include "folderfixture.h"
#include "linkfixture.h"
#include "profilefixture.h"
#include "programcopy.h"
#include "regfixture.h"
#include "testing.h"

#include "profiles.h"
#include "support/midrun.h"
#include "support/places.h"
#include "support/scratch.h"
#include "text.h"

#include <shlobj.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace profx;

namespace {

constexpr wchar_t kSidOn[] = L"S-1-5-21-1111-2222-3333-1101";      // logged on
constexpr wchar_t kSidOff[] = L"S-1-5-21-1111-2222-3333-1102";     // logged off: NTUSER.DAT
constexpr wchar_t kSidGone[] = L"S-1-5-21-1111-2222-3333-1103";    // no profile folder
constexpr wchar_t kSidBroken[] = L"S-1-12-1-1111-2222-3333-1104";  // a cloud account; set up by some cases
constexpr wchar_t kStore[] = L"\\VirtualStore\\Program Files (x86)\\VORN";
constexpr wchar_t kRoot[] = L"C:\\allusers";
const std::wstring kOnFolder = L"C:\\allusers\\\u00dcn\u00ef \u65e5\u672c";
const std::wstring kOffFolder = L"C:\\allusers\\offline";

// The name Windows gives the account: the Wine user's is <computer>\<user>;
// the fixture's SIDs name no account, so they stand for themselves.
std::wstring NameOf(const std::wstring& sid)
{
    if (sid != OwnSid()) return sid;
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {}, user[257] = {};
    DWORD computerSize = MAX_COMPUTERNAME_LENGTH + 1, userSize = 257;
    if (!GetComputerNameW(computer, &computerSize) || !GetUserNameW(user, &userSize)) return L"?";
    return std::wstring(computer) + L"\\" + user;
}

std::wstring KeyLine(const std::wstring& sid)
{
    return L"Registry key \"HKEY_USERS\\" + sid + L"\\Software\\VORN\"";
}

std::wstring Header(const std::wstring& sid, const std::wstring& folder)
{
    return L"User " + NameOf(sid) + L" (" + sid + L"), profile folder \"" + folder + L"\"";
}

std::vector<std::wstring> CheckBlock(const std::wstring& sid, const std::wstring& folder, const std::wstring& store,
                                     bool key, bool dir, bool bak)
{
    auto state = [](bool exists) { return std::wstring(exists ? L" exists" : L" does not exist"); };
    return {Header(sid, folder), KeyLine(sid) + state(key), L"Directory \"" + store + L"\"" + state(dir),
            L"Directory \"" + store + L"bak\"" + state(bak)};
}

const std::wstring kNoHive = L"No registry hive (NTUSER.DAT) in the profile folder: nothing to clean here.";

// The output as blocks by SID, and the last line that sums up.
struct Blocks {
    std::map<std::wstring, std::vector<std::wstring>> users;
    std::vector<std::wstring> before;  // lines before the first block
    std::wstring summary;
    bool ok = false;
    std::vector<std::wstring> User(const std::wstring& sid) const
    {
        const auto found = users.find(sid);
        return found == users.end() ? std::vector<std::wstring>{} : found->second;
    }
};

Blocks Split(const std::vector<std::wstring>& out)
{
    Blocks blocks;
    if (out.size() < 2 || !out[out.size() - 2].empty()) return blocks;
    blocks.summary = out.back();
    std::vector<std::wstring>* into = &blocks.before;
    for (size_t i = 0; i + 2 < out.size(); ++i) {
        const std::wstring& line = out[i];
        const size_t open = line.find(L" (S-1-");
        if (line.rfind(L"User ", 0) == 0 && open != std::wstring::npos && (i == 0 || out[i - 1].empty())) {
            if (into != &blocks.before && !into->empty() && into->back().empty()) into->pop_back();
            const std::wstring sid = line.substr(open + 2, line.find(L')', open) - open - 2);
            into = &blocks.users[sid];
        }
        into->push_back(line);
    }
    blocks.ok = true;
    return blocks;
}

std::wstring ProfileFolder(const std::wstring& sid)
{
    UniqueKey key;
    const std::wstring path = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid;
    wchar_t raw[MAX_PATH] = {}, expanded[MAX_PATH] = {};
    DWORD size = sizeof raw;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS ||
        RegQueryValueExW(key.get(), L"ProfileImagePath", nullptr, nullptr, reinterpret_cast<BYTE*>(raw), &size) !=
            ERROR_SUCCESS)
        return {};
    ExpandEnvironmentStringsW(raw, expanded, MAX_PATH);
    return expanded;
}

std::wstring ReadUtf16(const std::wstring& path)
{
    const std::string bytes = ReadWholeFile(path);
    if (bytes.size() < 2) return {};
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / sizeof(wchar_t));
}

// `text` as UTF-16LE after a byte-order mark.
th::Step WriteUtf16(const std::wstring& path, const std::wstring& text)
{
    return WriteWholeFile(path, std::string("\xff\xfe", 2) + std::string(reinterpret_cast<const char*>(text.data()),
                                                                         text.size() * sizeof(wchar_t)));
}

// A backup of `sid`'s key as /allusers writes it: the comment that names the user, then `sections`.
std::wstring UserBackup(const std::wstring& sid, const std::wstring& sections)
{
    return L"Windows Registry Editor Version 5.00\r\n; User " + AccountName(sid) + L", " + sid +
           L"\r\n\r\n[HKEY_CURRENT_USER\\Software\\VORN]\r\n" + sections;
}

std::vector<std::wstring> FilesIn(const std::wstring& dir)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

// A tree of the user's own below root: Software\VORN\Settings\Deep, and
// Settings's "owner" = the SID.
th::Step MakeTree(HKEY root, const std::wstring& sid)
{
    const std::wstring settingsPath = regfx::Named(root, L"Software\\VORN\\Settings");
    if (auto made = regfx::CreateKey(root, L"Software\\VORN\\Settings\\Deep"); !made) return made;
    UniqueKey settings;
    if (auto opened = th::Status(RegOpenKeyExW(root, L"Software\\VORN\\Settings", 0, KEY_SET_VALUE, settings.put()),
                                 L"RegOpenKeyExW " + settingsPath);
        !opened)
        return opened;
    return th::Status(RegSetValueExW(settings.get(), L"owner", 0, REG_SZ, reinterpret_cast<const BYTE*>(sid.c_str()),
                                     static_cast<DWORD>((sid.size() + 1) * sizeof(wchar_t))),
                      L"RegSetValueExW " + settingsPath + L" owner");
}

bool GrantsNobodyElse(const std::wstring& path)
{
    std::vector<std::wstring> sids;
    if (!GrantedSids(path, sids)) return false;
    for (const wchar_t* everybody : {L"S-1-1-0", L"S-1-5-32-545", L"S-1-5-11"})
        if (std::find(sids.begin(), sids.end(), everybody) != sids.end()) return false;
    return true;
}

// The machine of the cases: the Wine user (logged on, its own profile), a
// logged-on user with a Unicode profile folder, a logged-off user whose
// Local AppData points elsewhere (a decoy VORN at the default place), a
// profile whose folder is gone, and entries that are no person's.
class Machine {
public:
    Machine()
    {
        RemoveTree(kRoot);
        CreateDirectoryW(kRoot, nullptr);
        if (!ownSid.empty()) own_ = std::make_unique<ListedProfile>(ownSid, ownFolder);
        ok = own_ ? own_->ok() : th::Step::Failed(L"the own SID (OwnSid) unknown");
        ok &= on_.ok();
        ok &= off_.ok();
        ok &= gone_.ok();
        ok &= notPerson_.ok();
        ok &= onHive_.made();
        if (!ok) return;
        ok = MakeTree(HKEY_CURRENT_USER, ownSid);
        ok &= MakeFolder(ownStore, "own");
        ok &= MakeTree(onHive_.get(), kSidOn);
        ok &= MakeFolder(onStore, "on");
        ok &= MakeFolder(offStore, "off");
        ok &= MakeFolder(offDecoy, "decoy");
        CreateDirectoryW(kOffFolder.c_str(), nullptr);
        if (ok)
            ok = SaveHive(kOffFolder + L"\\NTUSER.DAT", [](HKEY root) {
                th::Step made = MakeTree(root, kSidOff);
                made &= SetLocalAppData(root, L"%USERPROFILE%\\Elsewhere\\Local");
                return made;
            });
    }
    ~Machine()
    {
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VORN");
        RemoveTree(ownStore);
        RemoveTree(ownStore + L"bak");
        RemoveTree(kRoot);
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    std::wstring ownSid = OwnSid();
    std::wstring ownFolder = ProfileFolder(ownSid);
    std::wstring ownStore = VirtualStorePaths().dir;
    std::wstring onStore = kOnFolder + L"\\AppData\\Local" + kStore;
    std::wstring offStore = kOffFolder + L"\\Elsewhere\\Local" + kStore;
    std::wstring offDecoy = kOffFolder + L"\\AppData\\Local" + kStore;
    th::Step ok;

private:
    std::unique_ptr<ListedProfile> own_;  // listed once its folder is known
    ListedProfile on_{kSidOn, kOnFolder};
    ListedProfile off_{kSidOff, kOffFolder};
    ListedProfile gone_{kSidGone, L"C:\\allusers\\gone"};
    ListedProfile notPerson_{L"S-1-5-21-1111-2222-3333-1105.bak", kOnFolder};
    LoadedHive onHive_{kSidOn};
};

// A registry link for the life of the object, deleted as the link (RegDeleteTreeW would follow it).
struct LinkKey {
    LinkKey(HKEY root, const std::wstring& path, const std::wstring& target)
        : root(root), path(path), ok(regfx::CreateLink(root, path, target))
    {
    }
    ~LinkKey() { regfx::DeleteLink(root, path); }
    LinkKey(const LinkKey&) = delete;
    LinkKey& operator=(const LinkKey&) = delete;
    HKEY root;
    std::wstring path;
    th::Step ok;
};

// How many of SeBackupPrivilege and SeRestorePrivilege the token holds, and how many of them are enabled.
struct HeldPrivileges {
    int present = 0, enabled = 0;
};
HeldPrivileges HivePrivilegesOf(HANDLE token)
{
    HeldPrivileges held;
    DWORD size = 0;
    GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    std::vector<BYTE> buffer(size ? size : 1);
    LUID backup{}, restore{};
    if (!GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size) ||
        !LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &backup) ||
        !LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &restore))
        return {-1, -1};
    const auto* list = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < list->PrivilegeCount; ++i) {
        const LUID_AND_ATTRIBUTES& p = list->Privileges[i];
        const bool ours = (p.Luid.LowPart == backup.LowPart && p.Luid.HighPart == backup.HighPart) ||
                          (p.Luid.LowPart == restore.LowPart && p.Luid.HighPart == restore.HighPart);
        if (!ours) continue;
        ++held.present;
        if (p.Attributes & SE_PRIVILEGE_ENABLED) ++held.enabled;
    }
    return held;
}

DWORD SubkeyCount(HKEY key)
{
    DWORD count = 0;
    return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr) == ERROR_SUCCESS
               ? count
               : 0;
}

constexpr DWORD kManyKeys = 6000;

// Below `root`: Software\VORN with kManyKeys subkeys.
th::Step MakeManyKeys(HKEY root)
{
    UniqueKey tree;
    if (auto made = th::Status(
            RegCreateKeyExW(root, L"Software\\VORN", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, tree.put(), nullptr),
            L"RegCreateKeyExW " + regfx::Named(root, L"Software\\VORN"));
        !made)
        return made;
    for (DWORD i = 0; i < kManyKeys; ++i) {
        UniqueKey key;
        const std::wstring name = L"k" + std::to_wstring(i);
        if (auto made = th::Status(
                RegCreateKeyExW(tree.get(), name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
                L"RegCreateKeyExW " + regfx::Named(root, L"Software\\VORN\\" + name));
            !made)
            return made;
    }
    return {};
}

// Root\Software\VORN holds some of kManyKeys subkeys, not all, not none: it is half deleted.
bool HalfDeleted(HKEY root)
{
    UniqueKey tree;
    if (RegOpenKeyExW(root, L"Software\\VORN", REG_OPTION_OPEN_LINK, KEY_QUERY_VALUE, tree.put()) != ERROR_SUCCESS)
        return false;
    const DWORD keys = SubkeyCount(tree.get());
    return keys > 0 && keys < kManyKeys;
}

// The folder holds a file named *.tmp. Listed through a handle that shares
// deleting too, as the run holds the folder with the right to delete it.
bool HoldsTemporaryFile(const std::wstring& folder)
{
    const UniqueFile dir(CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir) return false;
    alignas(8) BYTE buffer[16384];
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
         GetFileInformationByHandleEx(dir.get(), kind, buffer, sizeof buffer); kind = FileFullDirectoryInfo)
        for (const BYTE* at = buffer;;) {
            const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
            const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name.size() > 4 && name.compare(name.size() - 4, 4, L".tmp") == 0) return true;
            if (!entry->NextEntryOffset) break;
            at += entry->NextEntryOffset;
        }
    return false;
}

// The steps of a run for every user that the hive privileges must stay disabled in.
enum Step {
    kTemporaryFile,
    kLoggedOnDeleted,
    kLoggedOffDeleted,
    kRestoreWritten,
    kSteps
};
constexpr const char* kStepNames[kSteps] = {"the backup's temporary file is written",
                                            "a logged-on user's key is deleted", "a logged-off user's hive is deleted",
                                            "/restore writes"};

// Looks at a run again and again, each time with the run held: which of the
// steps it is in, and its token's hive privileges there. `atDeletion` is
// called once, held, when the logged-on user's key is first seen half deleted.
class PrivilegeWatch {
public:
    PrivilegeWatch(HKEY loggedOn, std::wstring backups, std::function<void()> atDeletion)
        : loggedOn_(loggedOn), backups_(std::move(backups)), atDeletion_(std::move(atDeletion))
    {
    }
    // For CliStart::prepare.
    bool Start(HANDLE process) { return OpenProcessToken(process, TOKEN_QUERY, token_.put()) && run_.Start(process); }
    void Wait() { run_.Stop(); }

    int samples[kSteps] = {};
    int notHeld[kSteps] = {};
    int enabled[kSteps] = {};

private:
    std::vector<Step> StepsNow() const
    {
        std::vector<Step> steps;
        if (HoldsTemporaryFile(backups_)) steps.push_back(kTemporaryFile);
        if (HalfDeleted(loggedOn_)) steps.push_back(kLoggedOnDeleted);
        for (const std::wstring& name : UsersKeys(L"CleanupVORN-")) {
            UniqueKey hive;
            if (RegOpenKeyExW(HKEY_USERS, name.c_str(), 0, KEY_READ, hive.put()) == ERROR_SUCCESS &&
                HalfDeleted(hive.get()))
                steps.push_back(kLoggedOffDeleted);
        }
        UniqueKey software;
        wchar_t name[256];
        if (RegOpenKeyExW(loggedOn_, L"Software", 0, KEY_READ, software.put()) == ERROR_SUCCESS)
            for (DWORD i = 0;; ++i) {
                DWORD len = 256;
                if (RegEnumKeyExW(software.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                    break;
                if (std::wstring(name, len).rfind(L"VORN.restore-", 0) == 0) steps.push_back(kRestoreWritten);
            }
        return steps;
    }

    void Act(MidRun& run)
    {
        // between looks the run goes on for 20 ms: a look holds it for a while, and a run held most of the
        // time would not end within RunCli's minute
        while (!run.Stopping() && run.Runs(20)) {
            if (!run.Hold()) return;
            for (const Step step : StepsNow()) {
                const HeldPrivileges held = HivePrivilegesOf(token_.get());
                ++samples[step];
                if (held.present != 2) ++notHeld[step];
                if (held.enabled != 0) ++enabled[step];
                if (step == kLoggedOnDeleted && atDeletion_) std::exchange(atDeletion_, nullptr)();
            }
            run.Release();
        }
    }

    HKEY loggedOn_;
    std::wstring backups_;
    std::function<void()> atDeletion_;
    UniqueKernelObject token_;
    MidRun run_{[this](MidRun& run) { Act(run); }};
};

}  // namespace

TEST_CASE("/allusers: every profile in its own block, checked, then cleaned with a backup per user" *
          doctest::test_suite("allusers"))
{
    Machine m;
    REQUIRE(m.ok);
    REQUIRE(!m.ownFolder.empty());
    const std::wstring log = std::wstring(kRoot) + L"\\run.log";
    const std::wstring backups = std::wstring(kRoot) + L"\\backups";

    // /check: each user's state, and the exit code of something to clean
    // the people of the scratch prefix: the Wine user and the fixture's; not the service accounts, not ".bak"
    const std::map<std::wstring, std::vector<std::wstring>> expected = {
        {m.ownSid, CheckBlock(m.ownSid, m.ownFolder, m.ownStore, true, true, false)},
        {kSidOn, CheckBlock(kSidOn, kOnFolder, m.onStore, true, true, false)},
        {kSidOff, CheckBlock(kSidOff, kOffFolder, m.offStore, true, true, false)},
        {kSidGone, {Header(kSidGone, L"C:\\allusers\\gone"), kNoHive}}};
    const std::wstring checkSummary = L"Users: 4, something to clean: 3, nothing to clean: 1, cannot be checked: 0";
    const std::wstring checkArgs = L"/allusers /check /log:" + log;
    const CliRun check = RunCli(checkArgs);
    CHECK_MESSAGE(check.exitCode == 1, Joined(check.err));
    CHECK_MESSAGE(check.err.empty(), Joined(check.err));
    const Blocks checked = Split(check.out);
    REQUIRE_MESSAGE(checked.ok, Joined(check.out));
    CHECK_MESSAGE(checked.before.empty(), Joined(check.out));
    CHECK(checked.users == expected);
    CHECK_EQ(checked.summary, checkSummary);
    // the log: its header, the same blocks and summary, the exit code
    const std::vector<std::wstring> logged = LogWithoutTimes(log);
    REQUIRE_MESSAGE(logged.size() > 2, Joined(logged));
    CHECK_EQ(logged.front(), L"==== \"" + ProgramPath() + L"\" " + checkArgs);
    CHECK_EQ(logged.back(), L"==== exit code 1");
    const Blocks inLog = Split(std::vector<std::wstring>(logged.begin() + 1, logged.end() - 1));
    CHECK_MESSAGE((inLog.ok && inLog.before.empty() && inLog.users == expected && inLog.summary == checkSummary),
                  Joined(logged));

    // /A /B with backups into a folder the run makes
    const CliRun run = RunCli(L"/allusers /A /B /backup:" + backups + L"\\");
    CHECK_MESSAGE(run.exitCode == 0, Joined(run.err));
    CHECK_MESSAGE(run.err.empty(), Joined(run.err));
    Blocks done = Split(run.out);
    REQUIRE_MESSAGE(done.ok, Joined(run.out));
    std::map<std::wstring, std::wstring> saved;  // SID -> backup file
    for (auto& [sid, block] : done.users) {
        if (block.size() < 2 || block[1].rfind(KeyLine(sid) + L" saved to \"", 0) != 0) continue;
        const size_t at = block[1].find(L" saved to \"") + 11;
        saved[sid] = block[1].substr(at, block[1].size() - at - 1);
        block.erase(block.begin() + 1);
    }
    auto cleaned = [](const std::wstring& sid, const std::wstring& folder, const std::wstring& store) {
        return std::vector<std::wstring>{Header(sid, folder),         L"", KeyLine(sid), L"is removed.", L"", store,
                                         L"is renamed to ..\\VORNbak"};
    };
    CHECK(done.User(m.ownSid) == cleaned(m.ownSid, m.ownFolder, m.ownStore));
    CHECK(done.User(kSidOn) == cleaned(kSidOn, kOnFolder, m.onStore));
    CHECK(done.User(kSidOff) == cleaned(kSidOff, kOffFolder, m.offStore));
    CHECK(done.User(kSidGone) == std::vector<std::wstring>{Header(kSidGone, L"C:\\allusers\\gone"), kNoHive});
    CHECK_EQ(done.summary, L"Users: 4, cleaned: 3, nothing to clean: 1, deferred: 0, failed: 0");

    // the state afterwards: keys gone, folders renamed, the decoy where it was, no hive left loaded
    CHECK(!regfx::Exists(HKEY_CURRENT_USER, L"Software\\VORN"));
    CHECK(!regfx::Exists(HKEY_USERS, std::wstring(kSidOn) + L"\\Software\\VORN"));
    for (const std::wstring& store : {m.ownStore, m.onStore, m.offStore})
        CHECK_MESSAGE((!IsDir(store) && IsDir(store + L"bak")), "renamed: " << th::Narrow(store));
    CHECK(IsDir(m.offDecoy));
    CHECK(!IsDir(m.offDecoy + L"bak"));
    CHECK(UsersKeys(L"CleanupVORN-").empty());

    // one backup per user whose key existed, named after the user, readable by nobody else
    CHECK_EQ(saved.size(), size_t{3});
    for (const auto& entry : saved) {  // not a structured binding: the analyzer loses it in the macros
        const std::wstring& sid = entry.first;
        const std::wstring& file = entry.second;
        const std::wstring name = NameOf(sid);
        std::wstring part = name;
        std::replace(part.begin(), part.end(), L'\\', L'_');
        CHECK_MESSAGE(file.rfind(backups + L"\\VORN-" + part + L"-", 0) == 0, th::Narrow(file));
        const std::vector<std::wstring> lines = SplitLines(ReadUtf16(file));
        CHECK_MESSAGE((lines.size() > 4 && lines[0] == L"Windows Registry Editor Version 5.00" &&
                       lines[1] == L"; User " + name + L", " + sid && lines[2].empty() &&
                       lines[3] == L"[HKEY_CURRENT_USER\\Software\\VORN]" &&
                       Contains(lines, L"[HKEY_CURRENT_USER\\Software\\VORN\\Settings\\Deep]")),
                      Joined(lines));
        CHECK_MESSAGE(GrantsNobodyElse(file), "access list: " << th::Narrow(file));
        // that user's tree and no one else's
        const std::wstring text = ReadUtf16(file);
        CHECK_MESSAGE(text.find(L"\"owner\"=\"" + sid + L"\"\r\n") != std::wstring::npos, th::Narrow(file));
        for (const std::wstring& other : {m.ownSid, std::wstring(kSidOn), std::wstring(kSidOff)})
            CHECK_MESSAGE((other == sid || text.find(other) == std::wstring::npos),
                          th::Narrow(file) << " holds " << th::Narrow(other));
    }
    CHECK_EQ(FilesIn(backups).size(), size_t{3});
    CHECK(GrantsNobodyElse(backups));
}

TEST_CASE("/allusers /backup must name a folder; the switch goes with the others" * doctest::test_suite("allusers"))
{
    const std::wstring dir = std::wstring(kRoot) + L"-parse";
    RemoveTree(dir);
    REQUIRE(th::MakeDir(dir));
    struct Case {
        std::wstring args;
        long exitCode;
        std::wstring err;  // a part of the one error line
    };
    const Case cases[] = {
        {L"/allusers /A /backup:" + dir + L"\\x.reg", 2, L"must name a folder with \"/allusers\""},
        {L"/allusers", 2, L"nothing to do"},
        {L"/allusers:x /A", 2, L"takes no value"},
        {L"/allusers /A /ALLUSERS", 2, L"given twice"},
        {L"/allusers /check /B", 2, L"cannot go with an action"},
    };
    for (const Case& c : cases) {
        const CliRun run = RunCli(c.args);
        CHECK_MESSAGE(
            (run.exitCode == c.exitCode && run.out.empty() && run.err.size() == 1 && Contains(run.err, c.err)),
            (th::Narrow(c.args) + ": " + std::to_string(run.exitCode) + " " + Joined(run.err)));
    }
    CHECK(FilesIn(dir).empty());
    RemoveTree(dir);
}

TEST_CASE("backups and the log only where no ordinary user can change them: else exit 2, one line, nothing touched" *
          doctest::test_suite("allusers"))
{
    Machine m;
    REQUIRE(m.ok);
    // Wine shows a folder of mode 777 as one that Everyone may delete, rename and write, a file of 666 likewise.
    const std::wstring open = std::wstring(kRoot) + L"\\open";
    const std::wstring openLog = std::wstring(kRoot) + L"\\open.log";
    REQUIRE(th::MakeDir(open));
    REQUIRE(WriteWholeFile(openLog, "kept\n"));
    REQUIRE(SetUnixMode(open, "777"));
    REQUIRE(SetUnixMode(openLog, "666"));
    const std::wstring log = std::wstring(kRoot) + L"\\logs\\run.log";
    const regfx::Snapshot ownBefore = regfx::Take(HKEY_CURRENT_USER);
    const regfx::Snapshot usersBefore = regfx::Take(HKEY_USERS);

    const std::wstring folderLine = L"CleanupVORN: \"" + open +
                                    L"\" can be changed by Everyone: choose a folder that only administrators can "
                                    L"change; nothing was touched";
    const std::wstring logLine = L"CleanupVORN: the log file \"" + openLog +
                                 L"\" can be changed by Everyone: choose a log file that only administrators can "
                                 L"change; nothing was touched";
    struct Case {
        std::wstring args;
        std::wstring err;
    };
    const Case cases[] = {
        {L"/allusers /A /backup:" + open + L"\\", folderLine},
        {L"/allusers /check /log:" + open + L"\\run.log", folderLine},
        {L"/allusers /A /B /backup:" + open + L"\\backups\\ /log:" + log, folderLine},
        {L"/allusers /A /log:" + openLog, logLine},
    };
    for (const Case& c : cases) {
        const CliRun run = RunCli(c.args);
        CHECK_MESSAGE((run.exitCode == 2 && run.out.empty() && run.err == std::vector<std::wstring>{c.err}),
                      th::Narrow(c.args) << ": " << run.exitCode << " " << Joined(run.err));
    }
    CHECK(regfx::Take(HKEY_CURRENT_USER) == ownBefore);
    CHECK(regfx::Take(HKEY_USERS) == usersBefore);
    for (const std::wstring& store : {m.ownStore, m.onStore, m.offStore})
        CHECK_MESSAGE((IsDir(store) && !IsDir(store + L"bak")), th::Narrow(store));
    CHECK(FilesIn(open).empty());
    CHECK(!IsDir(open + L"\\backups"));
    CHECK(!IsDir(std::wstring(kRoot) + L"\\logs"));
    CHECK(ReadWholeFile(openLog) == "kept\n");

    // An ordinary folder: the run goes on, and the log and its folder that it makes grant nobody else.
    const CliRun check = RunCli(L"/allusers /check /log:" + log);
    CHECK_MESSAGE((check.exitCode == 1 && check.err.empty()), Joined(check.err));
    CHECK(th::Last(SplitLines(FromUtf8(ReadWholeFile(log)))) == L"==== exit code 1");
    CHECK_MESSAGE(GrantsNobodyElse(log), "access list: " << th::Narrow(log));
    CHECK_MESSAGE(GrantsNobodyElse(std::wstring(kRoot) + L"\\logs"), "access list of the log's folder");

    // A single user's run is as before: its log may go there.
    const CliRun own = RunCli(L"/check /log:" + open + L"\\run.log");
    CHECK_MESSAGE((own.exitCode == 1 && own.err.empty()), Joined(own.err));
    CHECK(!ReadWholeFile(open + L"\\run.log").empty());
}

TEST_CASE("each user's Local AppData: the profile folder and the machine's folders put in; any other variable, "
          "another machine, a device, no fixed drive or too long: that user's folders cannot be told, and nothing "
          "opens them" *
          doctest::test_suite("allusers"))
{
    RemoveTree(kRoot);
    REQUIRE(th::MakeDir(kRoot));
    const ListedProfile on(kSidOn, kOnFolder);
    const LoadedHive hive(kSidOn);
    REQUIRE((on.ok() && hive.get()));
    wchar_t windows[MAX_PATH] = {};
    GetSystemWindowsDirectoryW(windows, MAX_PATH);
    const std::wstring drive = std::wstring(windows).substr(0, 2);
    std::wstring noDrive;  // a letter that names no drive here
    for (wchar_t letter = L'Q'; letter <= L'Y' && noDrive.empty(); ++letter)
        if (GetDriveTypeW((std::wstring(1, letter) + L":\\").c_str()) == DRIVE_NO_ROOT_DIR)
            noDrive = std::wstring(1, letter) + L":";
    REQUIRE(!noDrive.empty());
    const std::wstring huge = L"C:\\" + std::wstring(40000, L'a');
    // the scratch prefix may have no D:, which counts only as a fixed drive
    const bool fixedD = GetDriveTypeW(L"D:\\") == DRIVE_FIXED;

    struct Case {
        std::wstring value;     // "": no value
        std::wstring local;     // the folder it stands for; "": cannot be told
        std::wstring why = {};  // then the reason's words; "": Local AppData is "<value>"
    };
    const Case cases[] = {
        {L"", kOnFolder + L"\\AppData\\Local"},
        {L"%USERPROFILE%\\Other\\Local", kOnFolder + L"\\Other\\Local"},
        {L"%userprofile%\\Other\\", kOnFolder + L"\\Other"},
        {L"%SystemRoot%\\Profiles\\x", std::wstring(windows) + L"\\Profiles\\x"},
        {L"%SystemDrive%\\Local\\x", drive + L"\\Local\\x"},
        {L"D:\\Elsewhere\\Local", fixedD ? L"D:\\Elsewhere\\Local" : L""},
        {L"C:\\100%\\Local", L"C:\\100%\\Local"},
        // no share: C:\127.0.0.1\share
        {L"%SystemDrive%\\..\\..\\127.0.0.1\\share", drive + L"\\..\\..\\127.0.0.1\\share"},
        // other variables, relative paths
        {L"%APPDATA%\\..\\Local", L""},
        {L"%USERPROFILE%\\%USERNAME%", L""},
        {L"%TEMP%\\Local", L""},
        {L"Local\\relative", L""},
        {L"%SystemDrive%", L""},                        // C: alone is no full path
        {L"%SystemDrive%\\Local\\%USERPROFILE%", L""},  // C:\Local\C:\...
        // another machine, a device, a drive that is not there
        {L"\\\\127.0.0.1\\share\\Local", L""},            // a share
        {L"\\\\127.0.0.1@8080\\DavWWWRoot\\Local", L""},  // WebDAV
        {L"\\\\127.0.0.1@SSL\\share\\Local", L""},
        {L"\\\\?\\UNC\\127.0.0.1\\share\\Local", L""},
        {L"\\\\?\\C:\\allusers\\Local", L""},  // a \\?\ path, even to a local drive
        {L"\\\\.\\C:\\allusers\\Local", L""},  // a device path
        {L"\\??\\C:\\allusers\\Local", L""},
        {noDrive + L"\\Local", L""},
        {huge, L"", L"Local AppData is longer than 32767 characters"},
    };
    for (const Case& c : cases) {
        const std::string name = th::Narrow(c.value.substr(0, 60));
        if (c.value.empty())
            RegDeleteTreeW(hive.get(), L"Software\\Microsoft");
        else
            REQUIRE(SetLocalAppData(hive.get(), c.value));
        const CliRun check = RunCli(L"/allusers /check");
        const std::vector<std::wstring> block = Split(check.out).User(kSidOn);
        if (!c.local.empty()) {
            CHECK_MESSAGE(check.exitCode == 0, (name + ": " + Joined(check.err)));
            CHECK_MESSAGE(block == CheckBlock(kSidOn, kOnFolder, c.local + kStore, false, false, false),
                          (name + ": " + Joined(block)));
            continue;
        }
        const std::wstring why = c.why.empty() ? L"Local AppData is \"" + c.value + L"\"" : c.why;
        const std::wstring cannot = L"the local application data folder cannot be told (" + why + L"): ";
        // /check: the key alone, the user counted as one that cannot be checked
        CHECK_MESSAGE(check.exitCode == 1, name);
        CHECK_MESSAGE(
            (block == std::vector<std::wstring>{Header(kSidOn, kOnFolder), KeyLine(kSidOn) + L" does not exist"}),
            (name + ": " + Joined(check.out)));
        CHECK_MESSAGE(Contains(check.err, cannot + L"the folders cannot be checked"),
                      (name + ": " + Joined(check.err)));
        CHECK_MESSAGE(Contains(check.out, L", cannot be checked: 1"), name);
        // /B fails for that user
        const CliRun run = RunCli(L"/allusers /B");
        CHECK_MESSAGE(run.exitCode == 1, name);
        CHECK_MESSAGE(Contains(run.err, cannot + L"nothing was renamed"), (name + ": " + Joined(run.err)));
        CHECK_MESSAGE(Contains(run.out, L", failed: 1"), (name + ": " + Joined(run.out)));
        // nothing of that path was looked at: no output line names it
        const std::wstring named = c.value.substr(0, 40);
        for (const CliRun* r : {&check, &run})
            for (const std::wstring& line : r->out)
                CHECK_MESSAGE(line.find(named) == std::wstring::npos, (name + ": " + th::Narrow(line.substr(0, 120))));
    }
    RemoveTree(kRoot);
}

TEST_CASE("a registry link on the way to a user's VORN or User Shell Folders: nothing is followed, that user fails" *
          doctest::test_suite("allusers"))
{
    RemoveTree(kRoot);
    REQUIRE(th::MakeDir(kRoot));
    const std::wstring backups = std::wstring(kRoot) + L"\\backups";
    // the decoy: a key outside every user's hive, with a VORN and User Shell Folders of its own
    constexpr wchar_t kDecoy[] = L"Software\\CleanupVORNDecoy";
    const std::wstring decoyFolder = std::wstring(kRoot) + L"\\decoy";
    struct Decoy {
        UniqueKey key;
        Decoy(const wchar_t* path, const std::wstring& folder)
        {
            RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path, KEY_WOW64_64KEY, 0);
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                            key.put(), nullptr);
            if (key) {  // a Software of its own
                regfx::CreateKey(key.get(), L"Software\\VORN\\Settings\\Deep");
                SetLocalAppData(key.get(), folder);
            }
        }
        ~Decoy()
        {
            key.reset();
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\CleanupVORNDecoy");  // the 32-bit view: nothing
            UniqueKey machine;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, machine.put()) ==
                ERROR_SUCCESS)
                RegDeleteTreeW(machine.get(), L"CleanupVORNDecoy");
        }
    } decoy(kDecoy, decoyFolder);
    REQUIRE(decoy.key.get());
    const std::wstring decoyNative = regfx::NativePath(decoy.key.get());
    REQUIRE(!decoyNative.empty());
    REQUIRE(MakeFolder(decoyFolder + kStore, "decoy"));
    const regfx::Snapshot decoyBefore = regfx::Take(decoy.key.get());
    const ListedProfile on(kSidOn, kOnFolder);
    REQUIRE(on.ok());
    const std::wstring software = L"Registry key \"HKEY_USERS\\" + std::wstring(kSidOn) + L"\\Software\"";

    SUBCASE("Software is a link")
    {
        const LoadedHive hive(kSidOn);
        const LinkKey link(hive.get(), L"Software", decoyNative + L"\\Software");
        REQUIRE(link.ok);
        // /A with a backup: neither the decoy's VORN nor a backup of it
        const CliRun run = RunCli(L"/allusers /A /backup:" + backups + L"\\");
        CHECK_EQ(run.exitCode, 1L);
        CHECK_MESSAGE(
            (Split(run.out).User(kSidOn) == std::vector<std::wstring>{Header(kSidOn, kOnFolder), L"", KeyLine(kSidOn),
                                                                      L"could not be removed",
                                                                      software + L" is a link: nothing was touched"}),
            Joined(run.out));
        CHECK(Contains(run.out, L", failed: 1"));
        CHECK(regfx::Take(decoy.key.get()) == decoyBefore);
        std::wstring own = L"VORN-" + FileNamePart(AccountName(kSidOn)) + L"-";
        for (const std::wstring& file : FilesIn(backups)) CHECK_MESSAGE(file.rfind(own, 0) != 0, th::Narrow(file));

        // /check: neither the key nor the folders can be told
        const CliRun check = RunCli(L"/allusers /check");
        CHECK_EQ(check.exitCode, 1L);
        CHECK_MESSAGE((Split(check.out).User(kSidOn) ==
                       std::vector<std::wstring>{Header(kSidOn, kOnFolder), KeyLine(kSidOn) + L" cannot be checked"}),
                      Joined(check.out));
        CHECK_MESSAGE(Contains(check.err, software + L" is a link: nothing was touched"), Joined(check.err));
        CHECK_MESSAGE(Contains(check.err, L"the local application data folder cannot be told (registry key "
                                          L"\"HKEY_USERS\\" +
                                              std::wstring(kSidOn) +
                                              L"\\Software\" is a link): the folders cannot be "
                                              L"checked"),
                      Joined(check.err));
        CHECK(Contains(check.out, L", cannot be checked: 1"));

        // /B: the decoy's Local AppData is not used
        const CliRun rename = RunCli(L"/allusers /B");
        CHECK_EQ(rename.exitCode, 1L);
        CHECK(IsDir(decoyFolder + kStore));
        CHECK(!IsDir(decoyFolder + kStore + L"bak"));
    }
    SUBCASE("Software is a link to a key without VORN: /restore writes nothing through it")
    {
        const LoadedHive hive(kSidOn);
        REQUIRE(th::Status(RegDeleteTreeW(decoy.key.get(), L"Software"), L"RegDeleteTreeW"));
        const regfx::Snapshot decoyEmpty = regfx::Take(decoy.key.get());
        const LinkKey link(hive.get(), L"Software", decoyNative + L"\\Software");
        REQUIRE(link.ok);
        REQUIRE(th::MakeDir(backups));
        const std::wstring file = backups + L"\\VORN-on-20991231-235959.reg";
        const std::wstring text = L"Windows Registry Editor Version 5.00\r\n; User on, " + std::wstring(kSidOn) +
                                  L"\r\n\r\n[HKEY_CURRENT_USER\\Software\\VORN\\Deep]\r\n\"v\"=\"x\"\r\n";
        REQUIRE(WriteUtf16(file, text));
        const CliRun run = RunCli(L"/allusers /restore:" + backups + L"\\");
        CHECK_EQ(run.exitCode, 1L);
        CHECK_MESSAGE(Contains(run.err, L"the registry key \"HKEY_USERS\\" + std::wstring(kSidOn) +
                                            L"\\Software\\VORN\" could not be restored from \"" + file + L"\""),
                      Joined(run.err));
        CHECK(regfx::Take(decoy.key.get()) == decoyEmpty);
    }
    SUBCASE("a key on the way to User Shell Folders is a link, or User Shell Folders itself")
    {
        const std::wstring shellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
        // each key on the way, linked to the decoy's key of the same path
        std::vector<std::wstring> links;
        for (size_t end = 0; end != std::wstring::npos;) {
            end = shellFolders.find(L'\\', end + 1);
            links.push_back(shellFolders.substr(0, end));
        }
        for (const std::wstring& link : links) {
            CAPTURE(th::Narrow(link));
            const LoadedHive hive(kSidOn);
            const bool software = link == L"Software";  // then VORN lies behind the link too
            REQUIRE((software || regfx::CreateKey(hive.get(), L"Software\\VORN")));
            const LinkKey linked(hive.get(), link, decoyNative + L"\\" + link);
            REQUIRE(linked.ok);
            REQUIRE(MakeFolder(kOnFolder + L"\\AppData\\Local" + kStore, "on"));
            const CliRun run = RunCli(L"/allusers /A /B");
            CHECK_EQ(run.exitCode, 1L);
            CHECK_MESSAGE(Contains(run.err, L"the local application data folder cannot be told (registry key "
                                            L"\"HKEY_USERS\\" +
                                                std::wstring(kSidOn) + L"\\" + link +
                                                L"\" is a link): nothing was renamed"),
                          Joined(run.err));
            // the key below a real Software is removed; neither the decoy's folder nor the default one is renamed
            CHECK(regfx::Exists(HKEY_USERS, std::wstring(kSidOn) + L"\\Software\\VORN") == software);
            CHECK(IsDir(decoyFolder + kStore));
            CHECK(IsDir(kOnFolder + L"\\AppData\\Local" + kStore));
            CHECK(regfx::Take(decoy.key.get()) == decoyBefore);
            RemoveTree(kOnFolder);
        }
    }
    RemoveTree(kRoot);
}

TEST_CASE("a folder link in a user's profile: /allusers /B renames nothing through it, the others go on" *
          doctest::test_suite("allusers"))
{
    Machine m;
    REQUIRE(m.ok);
    // the user's VirtualStore a Unix symbolic link to a folder outside the profile that holds a VORN
    const std::wstring virtualStore = kOnFolder + L"\\AppData\\Local\\VirtualStore";
    const std::wstring outside = std::wstring(kRoot) + L"\\outside";
    REQUIRE(MakeFolder(outside + L"\\Program Files (x86)\\VORN", "outside"));
    RemoveTree(virtualStore);
    const UnixLink link(virtualStore, outside);
    REQUIRE(link.ok());
    REQUIRE(IsDir(m.onStore));  // reached through the link
    REQUIRE(MakeFolder(m.offStore, "off"));

    // /check follows no link either: the folder beyond it is not looked at
    const CliRun check = RunCli(L"/allusers /check");
    CHECK_EQ(check.exitCode, 1L);
    const std::vector<std::wstring> onBlock = Split(check.out).User(kSidOn);
    CHECK_MESSAGE((onBlock.size() == 4 && onBlock[2] == L"Directory \"" + m.onStore + L"\" cannot be checked" &&
                   onBlock[3] == L"Directory \"" + m.onStore + L"bak\" cannot be checked"),
                  Joined(check.out));
    CHECK_MESSAGE(Contains(check.err, L"Directory \"" + virtualStore + L"\" is a link: it was not followed"),
                  Joined(check.err));

    const CliRun run = RunCli(L"/allusers /B");
    CHECK_EQ(run.exitCode, 1L);
    const std::wstring refused = L"Directory \"" + virtualStore + L"\" is a link: nothing was renamed";
    const bool said = Contains(run.out, refused) || Contains(run.err, refused);
    CHECK_MESSAGE(said, Joined(run.out) << Joined(run.err));
    CHECK(IsDir(outside + L"\\Program Files (x86)\\VORN"));
    CHECK(!IsDir(outside + L"\\Program Files (x86)\\VORNbak"));
    // the logged-off user is renamed as ever
    CHECK(IsDir(m.offStore + L"bak"));
    CHECK(!IsDir(m.offStore));
    CHECK(Contains(run.out, L", failed: 1"));
}

// The lines of a user's folders outside their profile folder that are not theirs.
std::wstring NotTheirs(const std::wstring& dir, const wchar_t* outcome)
{
    return L"Directory \"" + dir + L"\" lies outside this user's profile folder and is not owned by this user: " +
           outcome;
}

TEST_CASE("a Local AppData that points into another profile: that user's /B and /undoB fail with a line, the other's "
          "folders stay, /check cannot check them" *
          doctest::test_suite("allusers"))
{
    RemoveTree(kRoot);
    REQUIRE(th::MakeDir(kRoot));
    // bob: listed, no hive of his own (nothing of his own pass touches his folders); his name starts with anna's
    const std::wstring anna = std::wstring(kRoot) + L"\\anna";
    const std::wstring bob = std::wstring(kRoot) + L"\\anna bob";
    const std::wstring bobStore = bob + L"\\AppData\\Local" + kStore;
    REQUIRE(MakeFolder(bobStore, "bob"));
    REQUIRE(th::MakeDir(anna));
    const ListedProfile annaListed(kSidOn, anna);
    const ListedProfile bobListed(kSidOff, bob);
    const LoadedHive hive(kSidOn);
    REQUIRE((annaListed.ok() && bobListed.ok() && hive.get()));
    const Tree bobBefore = Describe(bob);

    struct Case {
        std::wstring value;  // anna's Local AppData
        std::wstring store;  // as the lines name it
    };
    std::vector<Case> cases = {
        {bob + L"\\AppData\\Local", bobStore},
        {L"%USERPROFILE%\\..\\anna bob\\AppData\\Local", anna + L"\\..\\anna bob\\AppData\\Local" + kStore},
        {L"C:\\ALLUSERS\\ANNA BOB\\appdata\\local\\", L"C:\\ALLUSERS\\ANNA BOB\\appdata\\local" + std::wstring(kStore)},
        {L"%USERPROFILE% bob\\AppData\\Local", bobStore},  // anna's folder as the text's start, not as a folder
    };
    wchar_t shortName[MAX_PATH] = {};
    const DWORD n = GetShortPathNameW(bob.c_str(), shortName, MAX_PATH);
    if (n && n < MAX_PATH && bob != shortName)  // an 8.3 name of bob's folder
        cases.push_back(
            {std::wstring(shortName) + L"\\AppData\\Local", std::wstring(shortName) + L"\\AppData\\Local" + kStore});
    else
        MESSAGE("no short name for ", th::Narrow(bob));

    for (const Case& c : cases) {
        const std::string name = th::Narrow(c.value);
        REQUIRE(SetLocalAppData(hive.get(), c.value));
        // /check: anna's block names bob's folder as not checked, and anna counts as "cannot be checked"
        const CliRun check = RunCli(L"/allusers /check");
        CHECK_MESSAGE(check.exitCode == 1, name);
        CHECK_MESSAGE((Split(check.out).User(kSidOn) ==
                       std::vector<std::wstring>{Header(kSidOn, anna), KeyLine(kSidOn) + L" does not exist",
                                                 L"Directory \"" + c.store + L"\" cannot be checked",
                                                 L"Directory \"" + c.store + L"bak\" does not exist"}),
                      (name + ": " + Joined(check.out)));
        CHECK_MESSAGE(check.err == std::vector<std::wstring>{NotTheirs(c.store, L"it was not checked")},
                      (name + ": " + Joined(check.err)));
        CHECK_MESSAGE(Contains(check.out, L"something to clean: 0, nothing to clean: 2, cannot be checked: 1"),
                      (name + ": " + Joined(check.out)));

        // /B: bob's VORN stays
        const CliRun setAside = RunCli(L"/allusers /B");
        CHECK_MESSAGE(setAside.exitCode == 1, name);
        CHECK_MESSAGE((Split(setAside.out).User(kSidOn) ==
                       std::vector<std::wstring>{Header(kSidOn, anna), L"",
                                                 L"could not rename the directory or the directory does not exist.",
                                                 NotTheirs(c.store, L"nothing was renamed")}),
                      (name + ": " + Joined(setAside.out)));
        CHECK_MESSAGE(Contains(setAside.out, L"cleaned: 0, nothing to clean: 2, deferred: 0, failed: 1"),
                      (name + ": " + Joined(setAside.out)));
        CHECK_MESSAGE(Describe(bob) == bobBefore, name);

        // /undoB: bob's VORNbak stays
        REQUIRE(th::LastError(MoveFileW(bobStore.c_str(), (bobStore + L"bak").c_str()), L"MoveFileW"));
        const Tree setAsideBefore = Describe(bob);
        const CliRun undo = RunCli(L"/allusers /undoB");
        CHECK_MESSAGE(undo.exitCode == 1, name);
        CHECK_MESSAGE((Split(undo.out).User(kSidOn) ==
                       std::vector<std::wstring>{Header(kSidOn, anna), L"",
                                                 L"could not rename the directory or the directory does not exist.",
                                                 NotTheirs(c.store + L"bak", L"nothing was renamed")}),
                      (name + ": " + Joined(undo.out)));
        CHECK_MESSAGE(Describe(bob) == setAsideBefore, name);
        REQUIRE(th::LastError(MoveFileW((bobStore + L"bak").c_str(), bobStore.c_str()), L"MoveFileW"));
    }
    RemoveTree(kRoot);
}

TEST_CASE("a Local AppData outside the profile folder: used when its folder is that user's, as Wine shows owners" *
          doctest::test_suite("allusers"))
{
    // Wine shows every folder as the Wine user's: its own folders outside its profile pass, another user's do not.
    RemoveTree(kRoot);
    REQUIRE(th::MakeDir(kRoot));
    const std::wstring ownSid = OwnSid();
    const std::wstring ownFolder = ProfileFolder(ownSid);
    REQUIRE(!ownFolder.empty());
    const std::wstring ownLocal = std::wstring(kRoot) + L"\\own elsewhere";
    const std::wstring onLocal = std::wstring(kRoot) + L"\\on elsewhere";
    const std::wstring ownStore = ownLocal + kStore, onStore = onLocal + kStore;
    REQUIRE((MakeFolder(ownStore, "own") && MakeFolder(onStore, "on")));
    const ListedProfile own(ownSid, ownFolder);
    const ListedProfile on(kSidOn, kOnFolder);
    const LoadedHive hive(kSidOn);
    const ShellFolderOverride ownValue(L"Local AppData", ownLocal);
    REQUIRE((own.ok() && on.ok() && hive.get() && ownValue.ok() && SetLocalAppData(hive.get(), onLocal)));

    const CliRun check = RunCli(L"/allusers /check");
    const Blocks checked = Split(check.out);
    CHECK_MESSAGE(checked.User(ownSid) == CheckBlock(ownSid, ownFolder, ownStore, false, true, false),
                  Joined(check.out));
    const std::vector<std::wstring> onBlock = {Header(kSidOn, kOnFolder), KeyLine(kSidOn) + L" does not exist",
                                               L"Directory \"" + onStore + L"\" cannot be checked",
                                               L"Directory \"" + onStore + L"bak\" does not exist"};
    CHECK_MESSAGE(checked.User(kSidOn) == onBlock, Joined(check.out));
    CHECK(check.err == std::vector<std::wstring>{NotTheirs(onStore, L"it was not checked")});

    const CliRun setAside = RunCli(L"/allusers /B");
    CHECK_EQ(setAside.exitCode, 1L);
    CHECK(Split(setAside.out).User(ownSid) ==
          std::vector<std::wstring>{Header(ownSid, ownFolder), L"", ownStore, L"is renamed to ..\\VORNbak"});
    CHECK((!IsDir(ownStore) && IsDir(ownStore + L"bak")));
    CHECK((IsDir(onStore) && !IsDir(onStore + L"bak")));
    const CliRun undo = RunCli(L"/allusers /undoB");
    CHECK(Split(undo.out).User(ownSid) ==
          std::vector<std::wstring>{Header(ownSid, ownFolder), L"", ownStore + L"bak", L"is renamed to ...VORN"});
    CHECK((IsDir(ownStore) && !IsDir(ownStore + L"bak")));
    RemoveTree(kRoot);
}

TEST_CASE("a hive that cannot be loaded fails that user's /A with the system's reason; the others go on" *
          doctest::test_suite("allusers"))
{
    RemoveTree(kRoot);
    REQUIRE(th::MakeDir(kRoot));
    const std::wstring folder = std::wstring(kRoot) + L"\\broken";
    REQUIRE(th::MakeDir(folder));
    REQUIRE(WriteWholeFile(folder + L"\\NTUSER.DAT", "not a registry hive\r\n"));
    const ListedProfile broken(kSidBroken, folder);
    const ListedProfile on(kSidOn, kOnFolder);
    const LoadedHive hive(kSidOn);
    REQUIRE((broken.ok() && on.ok() && regfx::CreateKey(hive.get(), L"Software\\VORN")));

    // the system's reason, as the system gives it to this test for the same file
    REQUIRE(EnablePrivilege(SE_RESTORE_NAME));
    const std::wstring file = folder + L"\\NTUSER.DAT";
    const LSTATUS refused = RegLoadKeyW(HKEY_USERS, L"CleanupVORNTestsBroken", file.c_str());
    if (refused == ERROR_SUCCESS) RegUnLoadKeyW(HKEY_USERS, L"CleanupVORNTestsBroken");
    REQUIRE(refused != ERROR_SUCCESS);

    const CliRun run = RunCli(L"/allusers /A");
    CHECK_EQ(run.exitCode, 1L);
    CHECK(run.err == std::vector<std::wstring>{L"the registry hive \"" + file + L"\" cannot be loaded (" +
                                               SystemMessage(static_cast<DWORD>(refused)) +
                                               L"): nothing of this user's was touched"});
    const Blocks blocks = Split(run.out);
    CHECK((blocks.users.count(kSidBroken) && blocks.users.at(kSidBroken).size() == 1));
    CHECK(!regfx::Exists(HKEY_USERS, std::wstring(kSidOn) + L"\\Software\\VORN"));
    CHECK(Contains(run.out, L", failed: 1"));
    CHECK(UsersKeys(L"CleanupVORN-").empty());
    RemoveTree(kRoot);
}

TEST_CASE("a backup that cannot be written keeps that user's key; the others are cleaned" *
          doctest::test_suite("allusers"))
{
    Machine m;
    REQUIRE(m.ok);
    const std::wstring backups = std::wstring(kRoot) + L"\\backups";
    // a value name the .reg format cannot carry
    UniqueKey vorn;
    REQUIRE(th::Status(
        RegOpenKeyExW(HKEY_USERS, (std::wstring(kSidOn) + L"\\Software\\VORN").c_str(), 0, KEY_SET_VALUE, vorn.put()),
        L"RegOpenKeyExW"));
    const DWORD one = 1;
    REQUIRE(th::Status(
        RegSetValueExW(vorn.get(), L"line\nbreak", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
        L"RegSetValueExW"));
    vorn.reset();

    const CliRun run = RunCli(L"/allusers /A /backup:" + backups + L"\\");
    CHECK_EQ(run.exitCode, 1L);
    CHECK_MESSAGE((run.err.size() == 1 && run.err[0].rfind(L"the backup could not be written (", 0) == 0 &&
                   run.err[0].find(L"): the registry key \"HKEY_USERS\\" + std::wstring(kSidOn) +
                                   L"\\Software\\VORN\" is kept") != std::wstring::npos),
                  Joined(run.err));
    CHECK(regfx::Exists(HKEY_USERS, std::wstring(kSidOn) + L"\\Software\\VORN"));
    CHECK(!regfx::Exists(HKEY_CURRENT_USER, L"Software\\VORN"));
    CHECK(Contains(run.out, L", failed: 1"));
    CHECK_EQ(FilesIn(backups).size(), size_t{2});  // the Wine user's and the logged-off user's
    CHECK(UsersKeys(L"CleanupVORN-").empty());
}

TEST_CASE("a temporary hive left by a run that ended is unloaded; one of a process still running is kept" *
          doctest::test_suite("allusers"))
{
    RemoveTree(kRoot);
    REQUIRE(th::MakeDir(kRoot));
    const std::wstring file = std::wstring(kRoot) + L"\\left.dat";
    REQUIRE(SaveHive(file, [](HKEY root) { return regfx::CreateKey(root, L"Software\\VORN"); }));
    REQUIRE(EnablePrivilege(SE_RESTORE_NAME));

    // the name of a process that ended, and of one that runs (this one)
    std::wstring ended;
    {
        const ProgramCopy gone(StandIn(), std::wstring(kRoot) + L"\\gone", L"gone.exe", true);
        REQUIRE(gone.ok());
        const UniqueKernelObject process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, gone.Pid()));
        ended = L"CleanupVORN-" + std::to_wstring(gone.Pid()) + L"-" + th::ProcessStart(process.get()) + L"-1";
    }
    const std::wstring running =
        L"CleanupVORN-" + std::to_wstring(GetCurrentProcessId()) + L"-" + th::ProcessStart(GetCurrentProcess()) + L"-7";
    REQUIRE(th::Status(RegLoadKeyW(HKEY_USERS, ended.c_str(), file.c_str()), L"RegLoadKeyW"));
    REQUIRE(th::Status(RegLoadKeyW(HKEY_USERS, running.c_str(), file.c_str()), L"RegLoadKeyW"));

    const CliRun run = RunCli(L"/allusers /check");
    CHECK_MESSAGE(
        Contains(run.out, L"Unloaded \"HKEY_USERS\\" + ended + L"\", left loaded by an earlier run that has ended"),
        Joined(run.out));
    CHECK(UsersKeys(L"CleanupVORN-") == std::vector<std::wstring>{running});
    RegUnLoadKeyW(HKEY_USERS, running.c_str());
    CHECK(UsersKeys(L"CleanupVORN-").empty());
    RemoveTree(kRoot);
}

TEST_CASE("VORN running as one user defers that user; the others are cleaned; exit 4" * doctest::test_suite("allusers"))
{
    Machine m;
    REQUIRE(m.ok);
    const ProgramCopy vorn(StandIn(), ProgramFilesX86() + L"\\VORN", L"VORN.exe", true);
    REQUIRE(vorn.ok());
    const regfx::Snapshot ownBefore = regfx::Take(HKEY_CURRENT_USER);
    const Tree storeBefore = Describe(m.ownStore);

    const CliRun run = RunCli(L"/allusers /A /B /backup:" + std::wstring(kRoot) + L"\\backups\\");
    CHECK_MESSAGE(run.exitCode == 4, Joined(run.err));
    const Blocks blocks = Split(run.out);
    REQUIRE_MESSAGE(blocks.ok, Joined(run.out));
    CHECK(blocks.User(m.ownSid) ==
          std::vector<std::wstring>{Header(m.ownSid, m.ownFolder),
                                    L"VORN is running: \"" + vorn.Path() + L"\" (process " +
                                        std::to_wstring(vorn.Pid()) +
                                        L"); nothing of this user's was touched. Run it again when VORN has ended."});
    CHECK(regfx::Take(HKEY_CURRENT_USER) == ownBefore);
    CHECK(Describe(m.ownStore) == storeBefore);
    CHECK(!IsDir(m.ownStore + L"bak"));
    CHECK(!regfx::Exists(HKEY_USERS, std::wstring(kSidOn) + L"\\Software\\VORN"));
    CHECK((!IsDir(m.onStore) && !IsDir(m.offStore)));
    CHECK(Contains(run.out, L", deferred: 1, failed: 0"));
    // no backup of the deferred user's key
    std::wstring own = L"VORN-" + NameOf(m.ownSid) + L"-";
    std::replace(own.begin(), own.end(), L'\\', L'_');
    for (const std::wstring& file : FilesIn(std::wstring(kRoot) + L"\\backups"))
        CHECK_MESSAGE(file.rfind(own, 0) != 0, th::Narrow(file));
    CHECK_EQ(FilesIn(std::wstring(kRoot) + L"\\backups").size(), size_t{2});

    // /check keeps its exit code and names the process in that user's block
    const CliRun check = RunCli(L"/allusers /check");
    CHECK_EQ(check.exitCode, 1L);
    const Blocks checked = Split(check.out);
    const std::vector<std::wstring> ownBlock = checked.User(m.ownSid);
    CHECK_MESSAGE((ownBlock.size() == 5 && ownBlock.back() == L"VORN is running: \"" + vorn.Path() + L"\" (process " +
                                                                  std::to_wstring(vorn.Pid()) + L")"),
                  Joined(ownBlock));
}

TEST_CASE("a program started from a share: no run for every user or for one opens its path" *
          doctest::test_suite("traced"))
{
    // this process's standard error, where Wine writes the traces of the runs it starts (tests/traced.sh)
    wchar_t traceFile[MAX_PATH] = {};
    const DWORD traceSize = GetEnvironmentVariableW(L"CLEANUP_TRACE", traceFile, MAX_PATH);
    REQUIRE_MESSAGE((traceSize > 0 && traceSize < MAX_PATH), "run by tests/traced.sh");
    const std::wstring trace = WindowsPath(traceFile);
    Machine m;
    REQUIRE(m.ok);
    // Wine maps \\evilhost\share to the prefix's dosdevices\unc\evilhost\share
    wchar_t prefix[MAX_PATH] = {};
    const DWORD size = GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH);
    REQUIRE((size > 0 && size < MAX_PATH));
    const std::wstring share = WindowsPath(std::wstring(prefix) + L"/dosdevices/unc/evilhost/share");
    RemoveTree(share);
    REQUIRE(SHCreateDirectoryExW(nullptr, share.c_str(), nullptr) == ERROR_SUCCESS);
    {
        const ProgramCopy remote(StandIn(), L"\\\\evilhost\\share\\watched", L"sleeper.exe", true);
        REQUIRE(remote.ok());
        REQUIRE(IsDir(share + L"\\watched"));
        const th::ScopedEnvironment traced(L"WINEDEBUG", L"+file");

        for (const std::wstring args : {L"/allusers /check", L"/check"}) {
            const std::string name = th::Narrow(args);
            const size_t before = ReadWholeFile(trace).size();
            const CliRun run = RunCli(args);
            const std::string lines = ReadWholeFile(trace).substr(before);
            CHECK_MESSAGE(run.exitCode == 1, name);
            CHECK_MESSAGE(!Contains(run.out, L"is running"), name << ": " << Joined(run.out));
            // the run's file calls are traced: among them, the product's folder is looked up
            CHECK_MESSAGE(lines.find("trace:file:") != std::string::npos, name);
            CHECK_MESSAGE(lines.find("Program Files (x86)\\\\VORN") != std::string::npos, name);
            std::string lower = lines;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
            const size_t at = lower.find("evilhost");
            CHECK_MESSAGE(
                at == std::string::npos,
                name << ": " << lines.substr(lines.rfind('\n', at) + 1, lines.find('\n', at) - lines.rfind('\n', at)));
        }
    }
    RemoveTree(share);
}

TEST_CASE("long passes: the hive privileges stay disabled while a backup is written, a logged-on user's key and a "
          "logged-off user's hive are cleaned and a backup is restored; VORN started meanwhile defers the user it runs "
          "for" *
          doctest::test_suite("allusers"))
{
    RemoveTree(kRoot);
    REQUIRE(th::MakeDir(kRoot));
    const std::wstring backups = std::wstring(kRoot) + L"\\backups";
    // listed before the Wine user (ProfileList is enumerated by name): a logged-on user with a key of thousands
    // of subkeys, and a logged-off one whose NTUSER.DAT holds as many
    constexpr wchar_t kSidSlow[] = L"S-1-5-21-0-0-0-0-1106";
    constexpr wchar_t kSidSlowOff[] = L"S-1-5-21-0-0-0-0-1107";
    const std::wstring ownSid = OwnSid();
    REQUIRE(CompareStringOrdinal(kSidSlow, -1, ownSid.c_str(), -1, TRUE) == CSTR_LESS_THAN);
    const std::wstring ownFolder = ProfileFolder(ownSid);
    const std::wstring slowFolder = std::wstring(kRoot) + L"\\slow", offFolder = std::wstring(kRoot) + L"\\slow off";
    REQUIRE(th::MakeDir(offFolder));
    REQUIRE(SaveHive(offFolder + L"\\NTUSER.DAT", MakeManyKeys));
    const ListedProfile own(ownSid, ownFolder);
    const ListedProfile slow(kSidSlow, slowFolder);
    const ListedProfile slowOff(kSidSlowOff, offFolder);
    const LoadedHive slowHive(kSidSlow);
    REQUIRE((own.ok() && slow.ok() && slowOff.ok() && slowHive.get()));
    REQUIRE(MakeManyKeys(slowHive.get()));
    REQUIRE(regfx::CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\Settings"));

    // VORN, started while the run is held in the logged-on user's deletion, defers the Wine user, whose block
    // comes later
    std::unique_ptr<ProgramCopy> vorn;
    PrivilegeWatch cleaning(slowHive.get(), backups, [&vorn] {
        vorn = std::make_unique<ProgramCopy>(StandIn(), ProgramFilesX86() + L"\\VORN", L"VORN.exe", true);
    });
    const CliRun run = RunCli(L"/allusers /A /backup:" + backups + L"\\", {}, Handles::pipes, {},
                              {.prepare = [&](HANDLE p) { return cleaning.Start(p); }});
    cleaning.Wait();
    REQUIRE(vorn);
    REQUIRE(vorn->ok());
    CHECK_MESSAGE(run.exitCode == 4, Joined(run.out) << Joined(run.err));
    const Blocks blocks = Split(run.out);
    REQUIRE_MESSAGE(blocks.ok, Joined(run.out));
    const std::vector<std::wstring> slowBlock = blocks.User(kSidSlow);
    CHECK_MESSAGE((slowBlock.size() == 5 && slowBlock[0] == Header(kSidSlow, slowFolder) &&
                   slowBlock[1].rfind(KeyLine(kSidSlow) + L" saved to \"" + backups + L"\\", 0) == 0 &&
                   slowBlock[3] == KeyLine(kSidSlow) && slowBlock[4] == L"is removed."),
                  Joined(slowBlock));
    CHECK(blocks.User(ownSid) ==
          std::vector<std::wstring>{Header(ownSid, ownFolder),
                                    L"VORN is running: \"" + vorn->Path() + L"\" (process " +
                                        std::to_wstring(vorn->Pid()) +
                                        L"); nothing of this user's was touched. Run it again when VORN has ended."});
    CHECK(regfx::Exists(HKEY_CURRENT_USER, L"Software\\VORN\\Settings"));
    vorn.reset();

    // the logged-on user's backup put back
    PrivilegeWatch restoring(slowHive.get(), backups, nullptr);
    const CliRun restore = RunCli(L"/allusers /restore:" + backups + L"\\", {}, Handles::pipes, {},
                                  {.prepare = [&](HANDLE p) { return restoring.Start(p); }});
    restoring.Wait();
    CHECK_MESSAGE(Contains(restore.out, KeyLine(kSidSlow) + L" restored from \"" + backups + L"\\"),
                  Joined(restore.out) << Joined(restore.err));
    UniqueKey restored;
    CHECK(RegOpenKeyExW(slowHive.get(), L"Software\\VORN", 0, KEY_READ, restored.put()) == ERROR_SUCCESS);
    CHECK_EQ(SubkeyCount(restored.get()), kManyKeys);

    // at each step: both privileges held, neither enabled
    for (int step = 0; step < kSteps; ++step) {
        const PrivilegeWatch& watch = step == kRestoreWritten ? restoring : cleaning;
        CAPTURE(kStepNames[step]);
        REQUIRE_MESSAGE(watch.samples[step] > 0, "the step ended before it could be watched");
        CHECK_MESSAGE(watch.notHeld[step] == 0, watch.notHeld[step] << " of " << watch.samples[step]);
        CHECK_MESSAGE(watch.enabled[step] == 0,
                      watch.enabled[step] << " of " << watch.samples[step] << " samples with them enabled");
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VORN");
    RemoveTree(kRoot);
}

TEST_CASE("without the rights to load other users' hives: exit 5, one line, nothing touched" *
          doctest::test_suite("allusers"))
{
    Machine m;
    REQUIRE(m.ok);
    const std::wstring log = std::wstring(kRoot) + L"\\run.log";
    const regfx::Snapshot ownBefore = regfx::Take(HKEY_CURRENT_USER);
    const regfx::Snapshot onBefore = regfx::Take(HKEY_USERS);
    auto withoutPrivileges = [](HANDLE process) {
        UniqueKernelObject token;
        if (!OpenProcessToken(process, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put())) return false;
        struct {
            DWORD count;
            LUID_AND_ATTRIBUTES privileges[2];
        } removed{2, {}};
        const wchar_t* const names[2] = {SE_BACKUP_NAME, SE_RESTORE_NAME};
        for (int i = 0; i < 2; ++i) {
            if (!LookupPrivilegeValueW(nullptr, names[i], &removed.privileges[i].Luid)) return false;
            removed.privileges[i].Attributes = SE_PRIVILEGE_REMOVED;
        }
        return AdjustTokenPrivileges(token.get(), FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&removed), 0, nullptr,
                                     nullptr) &&
               GetLastError() == ERROR_SUCCESS;
    };
    const CliRun run = RunCli(L"/allusers /A /B /backup:" + std::wstring(kRoot) + L"\\backups\\ /log:" + log, {},
                              Handles::pipes, {}, {.prepare = withoutPrivileges});
    CHECK_EQ(run.exitCode, 5L);
    CHECK(run.out.empty());
    // the privileges were removed from the token, so enabling them assigns none
    const std::wstring refused =
        L"CleanupVORN: /allusers needs SYSTEM or an elevated administrator: the rights to load other users' "
        L"registry hives (SeBackupPrivilege, SeRestorePrivilege) cannot be enabled (" +
        SystemMessage(ERROR_NOT_ALL_ASSIGNED) + L"); nothing was touched";
    CHECK(run.err == std::vector<std::wstring>{refused});
    CHECK(regfx::Take(HKEY_CURRENT_USER) == ownBefore);
    CHECK(regfx::Take(HKEY_USERS) == onBefore);
    for (const std::wstring& store : {m.ownStore, m.onStore, m.offStore})
        CHECK_MESSAGE((IsDir(store) && !IsDir(store + L"bak")), th::Narrow(store));
    CHECK(!IsDir(std::wstring(kRoot) + L"\\backups"));
    const std::vector<std::wstring> logged = SplitLines(FromUtf8(ReadWholeFile(log)));
    CHECK_MESSAGE((logged.size() == 3 && logged[1] == refused && logged[2] == L"==== exit code 5"), Joined(logged));

    // the same program with its rights: it acts
    CHECK_EQ(RunCli(L"/allusers /B").exitCode, 0L);
    CHECK(!IsDir(m.onStore));
}

TEST_CASE("line breaks in a profile folder and in Local AppData are escaped in the output and the log" *
          doctest::test_suite("allusers"))
{
    RemoveTree(kRoot);
    REQUIRE(th::MakeDir(kRoot));
    const std::wstring log = std::wstring(kRoot) + L"\\run.log";
    const ListedProfile broken(kSidBroken, L"C:\\allusers\\x\r\nUser injected (S-1-5-21-9), profile folder \"C:\\\"");
    const ListedProfile on(kSidOn, kOnFolder);
    const LoadedHive hive(kSidOn);
    REQUIRE((broken.ok() && on.ok() && SetLocalAppData(hive.get(), L"C:\\allusers\\a\nb\tc\x2028")));

    const CliRun run = RunCli(L"/allusers /check /log:" + log);
    const Blocks blocks = Split(run.out);
    REQUIRE_MESSAGE(blocks.ok, Joined(run.out));
    CHECK_FALSE(blocks.users.count(L"S-1-5-21-9"));
    // no such folder can exist: that user cannot be checked, and the error line is escaped too
    const std::wstring folder = L"C:\\allusers\\x\\x0d\\x0aUser injected (S-1-5-21-9), profile folder \"C:\\\"";
    const std::wstring brokenHeader =
        L"User " + NameOf(kSidBroken) + L" (" + kSidBroken + L"), profile folder \"" + folder + L"\"";
    const std::wstring hiveError = L"the registry hive \"" + folder + L"\\NTUSER.DAT\" cannot be loaded (";
    CHECK(blocks.User(kSidBroken) == std::vector<std::wstring>{brokenHeader});
    CHECK_MESSAGE((run.err.size() == 1 && run.err[0].rfind(hiveError, 0) == 0), Joined(run.err));
    const std::wstring store = L"C:\\allusers\\a\\x0ab\\x09c\\u2028" + std::wstring(kStore);
    const std::vector<std::wstring> onBlock = {Header(kSidOn, kOnFolder), KeyLine(kSidOn) + L" does not exist",
                                               L"Directory \"" + store + L"\" cannot be checked",
                                               L"Directory \"" + store + L"bak\" cannot be checked"};
    CHECK(blocks.User(kSidOn) == onBlock);
    // the log: the same lines, none broken up; the error where it happened
    const std::vector<std::wstring> logged = LogWithoutTimes(log);
    REQUIRE_MESSAGE(logged.size() > 2, Joined(logged));
    CHECK_EQ(logged.front(), L"==== \"" + ProgramPath() + L"\" /allusers /check /log:" + log);
    CHECK_EQ(logged.back(), L"==== exit code " + std::to_wstring(run.exitCode));
    const Blocks inLog = Split(std::vector<std::wstring>(logged.begin() + 1, logged.end() - 1));
    CHECK_MESSAGE(inLog.ok, Joined(logged));
    CHECK(inLog.User(kSidOn) == onBlock);
    const std::vector<std::wstring> brokenInLog = inLog.User(kSidBroken);
    CHECK_MESSAGE(
        (brokenInLog.size() == 2 && brokenInLog[0] == brokenHeader && brokenInLog[1].rfind(hiveError, 0) == 0),
        Joined(logged));
    CHECK_FALSE(inLog.users.count(L"S-1-5-21-9"));
    RemoveTree(kRoot);
}

TEST_CASE("people's SIDs, control characters escaped, account names in file names" * doctest::test_suite("cli-parse"))
{
    struct SidCase {
        const wchar_t* text;
        bool person;
    };
    const SidCase sids[] = {
        {L"S-1-5-21-1004336348-1177238915-682003330-1001", true},
        {L"S-1-12-1-3510590567-1318330467-2713010836-1953066390", true},
        {L"S-1-5-21-1-2-3-500", true},
        {L"S-1-5-18", false},
        {L"S-1-5-19", false},
        {L"S-1-5-20", false},
        {L"S-1-5-21-1004336348-1177238915-682003330-1001.bak", false},
        {L"S-1-5-21-1004336348-1177238915-682003330-1001_Classes", false},
        {L"S-1-5-21-", false},
        {L"S-1-5-21-1--2", false},
        {L"S-1-5-21-1-2-", false},
        {L"s-1-5-21-1-2-3", false},
        {L"S-1-12-2-1-2", false},
        {L".DEFAULT", false},
        {L"", false},
    };
    for (const SidCase& c : sids) CHECK_MESSAGE(IsPersonSid(c.text) == c.person, "person: " << th::Narrow(c.text));

    struct TextCase {
        std::wstring text;
        std::wstring escaped;
    };
    const TextCase texts[] = {
        {L"C:\\Users\\\u00e4 \u65e5\u672c", L"C:\\Users\\\u00e4 \u65e5\u672c"},
        {L"a\r\nb", L"a\\x0d\\x0ab"},
        {L"\t\x1b[31m", L"\\x09\\x1b[31m"},
        {std::wstring(L"nul\0end", 7), L"nul\\x00end"},
        {L"\x7f\x85\x9f\xa0", L"\\x7f\\x85\\x9f\xa0"},
        {L"\x2028\x2029", L"\\u2028\\u2029"},
    };
    for (const TextCase& c : texts) CHECK_EQ(Escaped(c.text), c.escaped);

    CHECK_EQ(FileNamePart(L"CONTOSO\\anna"), L"CONTOSO_anna");
    CHECK_EQ(FileNamePart(L"a/b:c*d?e\"f<g>h|i\nj"), L"a_b_c_d_e_f_g_h_i_j");
    CHECK_EQ(FileNamePart(L"S-1-5-21-1-2-3-1001"), L"S-1-5-21-1-2-3-1001");
}

TEST_CASE("/allusers /restore: each user's newest backup that names their SID, into their own hive" *
          doctest::test_suite("restore"))
{
    Machine m;
    REQUIRE(m.ok);
    const std::wstring backups = std::wstring(kRoot) + L"\\backups";
    const backupfx::Values ownBefore = backupfx::ReadTree(HKEY_CURRENT_USER, L"Software\\VORN");
    const backupfx::Values onBefore = backupfx::ReadTree(HKEY_USERS, std::wstring(kSidOn) + L"\\Software\\VORN");
    REQUIRE(!onBefore.empty());

    const CliRun backup = RunCli(L"/allusers /A /backup:" + backups + L"\\");
    REQUIRE_MESSAGE(backup.exitCode == 0, Joined(backup.err));
    std::map<std::wstring, std::wstring> saved;  // SID -> backup file
    for (const auto& entry : Split(backup.out).users) {
        const std::wstring& sid = entry.first;
        for (const std::wstring& line : entry.second)
            if (line.rfind(KeyLine(sid) + L" saved to \"", 0) == 0)
                saved[sid] = line.substr(KeyLine(sid).size() + 11, line.size() - KeyLine(sid).size() - 12);
    }
    REQUIRE_EQ(saved.size(), size_t{3});
    // Wine wrote nothing back to the logged-off user's NTUSER.DAT: a new one without the key
    REQUIRE(th::RemoveFile(kOffFolder + L"\\NTUSER.DAT"));
    REQUIRE(SaveHive(kOffFolder + L"\\NTUSER.DAT", [](HKEY) { return th::Step(); }));
    // newer files that name the logged-on user's account but another SID, or none
    const std::wstring onFile = saved[kSidOn];
    const std::wstring lead = onFile.substr(0, onFile.size() - std::wstring(L"YYYYMMDD-HHMMSS.reg").size());
    const std::wstring decoy = L"Windows Registry Editor Version 5.00\r\n; User " + AccountName(kSidOn) +
                               L", S-1-5-21-9-9-9-9\r\n\r\n[HKEY_CURRENT_USER\\Software\\VORN]\r\n\"decoy\"=\"x\"\r\n";
    REQUIRE(WriteUtf16(lead + L"20991231-235959.reg", decoy));
    const std::wstring plain = L"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\VORN]\r\n";
    REQUIRE(WriteUtf16(lead + L"20991231-235959-2.reg", plain));

    const CliRun run = RunCli(L"/allusers /restore:" + backups + L"\\");
    CHECK_MESSAGE(run.exitCode == 0, Joined(run.err));
    CHECK_MESSAGE(run.err.empty(), Joined(run.err));
    const Blocks blocks = Split(run.out);
    REQUIRE_MESSAGE(blocks.ok, Joined(run.out));
    for (const std::wstring& sid : {m.ownSid, std::wstring(kSidOn), std::wstring(kSidOff)}) {
        const std::wstring folder = sid == m.ownSid ? m.ownFolder : sid == kSidOn ? kOnFolder : kOffFolder;
        CHECK(blocks.User(sid) ==
              std::vector<std::wstring>{Header(sid, folder), KeyLine(sid) + L" restored from \"" + saved[sid] + L"\""});
    }
    CHECK(blocks.User(kSidGone) ==
          std::vector<std::wstring>{Header(kSidGone, L"C:\\allusers\\gone"),
                                    L"No registry hive (NTUSER.DAT) in the profile folder: nothing to restore here."});
    const size_t users = blocks.users.size();
    CHECK_EQ(blocks.summary, L"Users: " + std::to_wstring(users) + L", restored: 3, nothing to restore: " +
                                 std::to_wstring(users - 3) + L", deferred: 0, failed: 0");
    backupfx::CheckSameTree(ownBefore, backupfx::ReadTree(HKEY_CURRENT_USER, L"Software\\VORN"), "own");
    backupfx::CheckSameTree(onBefore, backupfx::ReadTree(HKEY_USERS, std::wstring(kSidOn) + L"\\Software\\VORN"),
                            "logged on");
    // in each hive what a key made there normally gets: this process, the run's account, writes in it
    backupfx::CheckAsMadeThere(HKEY_CURRENT_USER, L"Software\\VORN");
    backupfx::CheckAsMadeThere(HKEY_USERS, std::wstring(kSidOn) + L"\\Software\\VORN");
    CHECK(UsersKeys(L"CleanupVORN-").empty());

    // again: the keys exist now (the logged-off user's only on Windows), and one user has no backup left
    REQUIRE(th::RemoveFile(saved[kSidOff]));
    const CliRun again = RunCli(L"/allusers /restore:" + backups + L"\\");
    CHECK_EQ(again.exitCode, 1L);
    CHECK_MESSAGE(Contains(again.err, L"\"HKEY_USERS\\" + std::wstring(kSidOn) + L"\\Software\\VORN\" exists"),
                  Joined(again.err));
    const Blocks second = Split(again.out);
    CHECK(second.User(kSidOff) ==
          std::vector<std::wstring>{Header(kSidOff, kOffFolder),
                                    L"No backup in \"" + backups + L"\" names this user's SID: nothing to restore."});
    CHECK(Contains(again.out, L", failed: 2"));
    backupfx::CheckSameTree(onBefore, backupfx::ReadTree(HKEY_USERS, std::wstring(kSidOn) + L"\\Software\\VORN"),
                            "logged on, untouched");
}

TEST_CASE("/allusers /restore with little memory: a huge value fails its user alone, very many top-level keys are "
          "restored, and the user after them too, with the summary and the log's last line" *
          doctest::test_suite("restore"))
{
    Machine m;
    REQUIRE(m.ok);
    REQUIRE_MESSAGE(th::Args().size() > 3, "the memory probe's path");
    const std::wstring probe = WindowsPath(th::Args()[3]);
    const std::wstring backups = std::wstring(kRoot) + L"\\backups", log = std::wstring(kRoot) + L"\\restore.log";
    REQUIRE(th::MakeDir(backups));
    // no key yet: the own user's and the logged-on user's removed, the logged-off user's hive without one
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VORN");
    RegDeleteTreeW(HKEY_USERS, (std::wstring(kSidOn) + L"\\Software\\VORN").c_str());
    REQUIRE(th::RemoveFile(kOffFolder + L"\\NTUSER.DAT"));
    REQUIRE(SaveHive(kOffFolder + L"\\NTUSER.DAT", [](HKEY) { return th::Step(); }));

    const auto backup = [&](const std::wstring& sid, const std::wstring& sections) {
        const std::wstring file = backups + L"\\VORN-" + sid + L"-20250101-000000.reg";
        return WriteUtf16(file, UserBackup(sid, sections)) ? file : L"";
    };
    // the own user's: a string of 2,097,152 characters, 4 MiB and its closing NUL
    const std::wstring huge = backup(m.ownSid, L"\"big\"=\"" + std::wstring(2097152, L'x') + L"\"\r\n");
    // the logged-on user's: 120,000 top-level keys of long names, whose names alone take more than the
    // memory left (a run that kept every first name part would end there)
    constexpr unsigned kKeys = 120000;
    std::wstring sections;
    sections.reserve(kKeys * 300);
    for (unsigned i = 0; i < kKeys; ++i)
        sections +=
            L"[HKEY_CURRENT_USER\\Software\\VORN\\" + std::wstring(245, L'k') + std::to_wstring(100000 + i) + L"]\r\n";
    const std::wstring many = backup(kSidOn, sections);
    sections = {};
    const std::wstring good = backup(kSidOff, L"\"kept\"=dword:00000001\r\n");
    REQUIRE((!huge.empty() && !many.empty() && !good.empty()));

    const CliRun run = [&] {
        // a heap of 48 MB: room for the bounded line and the writers, not for every first name part
        const th::ScopedEnvironment little(L"CLEANUP_PROBE_FREE_MB", L"48");
        // 120,000 keys take minutes when 32-bit Wine runs through qemu on a busy machine
        return RunCli(L"/allusers /restore:" + backups + L"\\ /log:" + log, {}, Handles::pipes, probe,
                      {.limitMs = 240000});
    }();
    CHECK_EQ(run.exitCode, 1L);
    CHECK_MESSAGE(run.err == std::vector<std::wstring>{L"CleanupVORN: the backup \"" + huge +
                                                       L"\" is refused (line 5: a value larger than 4194304 bytes): "
                                                       L"nothing was restored"},
                  Joined(run.err));
    const Blocks blocks = Split(run.out);
    REQUIRE_MESSAGE(blocks.ok, Joined(run.out));
    CHECK(blocks.User(m.ownSid) == std::vector<std::wstring>{Header(m.ownSid, m.ownFolder)});
    CHECK(blocks.User(kSidOn) ==
          std::vector<std::wstring>{Header(kSidOn, kOnFolder), KeyLine(kSidOn) + L" restored from \"" + many + L"\""});
    CHECK(blocks.User(kSidOff) == std::vector<std::wstring>{Header(kSidOff, kOffFolder),
                                                            KeyLine(kSidOff) + L" restored from \"" + good + L"\""});
    CHECK_EQ(blocks.summary, L"Users: 4, restored: 2, nothing to restore: 1, deferred: 0, failed: 1");
    // the users in this order: the one restored last comes after both large files
    const auto at = [&](const std::wstring& line) { return std::find(run.out.begin(), run.out.end(), line); };
    CHECK((at(Header(m.ownSid, m.ownFolder)) < at(Header(kSidOff, kOffFolder)) &&
           at(Header(kSidOn, kOnFolder)) < at(Header(kSidOff, kOffFolder))));
    UniqueKey restored;
    CHECK(RegOpenKeyExW(HKEY_USERS, (std::wstring(kSidOn) + L"\\Software\\VORN").c_str(), 0, KEY_READ,
                        restored.put()) == ERROR_SUCCESS);
    CHECK_EQ(SubkeyCount(restored.get()), DWORD{kKeys});
    CHECK(!regfx::Exists(HKEY_CURRENT_USER, L"Software\\VORN"));
    CHECK(UsersKeys(L"CleanupVORN-").empty());
    const std::vector<std::wstring> logged = SplitLines(FromUtf8(ReadWholeFile(log)));
    CHECK((logged.size() > 2 && logged[logged.size() - 2] == blocks.summary && logged.back() == L"==== exit code 1"));
}

TEST_CASE("/allusers /restore from a folder that is missing, a link or changeable by others: exit 2, one line that "
          "says why, nothing touched" *
          doctest::test_suite("restore"))
{
    Machine m;
    REQUIRE(m.ok);
    const std::wstring backups = std::wstring(kRoot) + L"\\backups";
    const CliRun backup = RunCli(L"/allusers /A /backup:" + backups + L"\\");
    REQUIRE_MESSAGE(backup.exitCode == 0, Joined(backup.err));
    const std::wstring linked = std::wstring(kRoot) + L"\\linked";
    const UnixLink link(linked, backups);
    REQUIRE(link.ok());
    // Wine shows a folder of mode 777 as one that Everyone may delete, rename and write
    const std::wstring open = std::wstring(kRoot) + L"\\open";
    REQUIRE(CreateDirectoryW(open.c_str(), nullptr));
    const std::wstring one = th::First(FilesIn(backups));  // a backup there too
    REQUIRE(CopyFileW((backups + L"\\" + one).c_str(), (open + L"\\" + one).c_str(), TRUE));
    REQUIRE(SetUnixMode(open, "777"));
    const regfx::Snapshot ownBefore = regfx::Take(HKEY_CURRENT_USER);
    const regfx::Snapshot usersBefore = regfx::Take(HKEY_USERS);

    struct Case {
        const char* what;
        std::wstring folder;
        std::wstring why;        // in the line's reason
        std::wstring line = {};  // else the whole line
    };
    const Case cases[] = {
        {"missing", std::wstring(kRoot) + L"\\missing", L""},
        {"a link to the folder of the backups", linked, L"is a link"},
        {"changeable by Everyone", open, L"",
         L"CleanupVORN: \"" + open +
             L"\" can be changed by Everyone: choose a folder that only administrators can change; nothing was "
             L"touched"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const CliRun run = RunCli(L"/allusers /restore:" + c.folder + L"\\");
        CHECK_EQ(run.exitCode, 2L);
        CHECK_MESSAGE(run.out.empty(), Joined(run.out));
        const std::wstring lead = L"CleanupVORN: the folder \"" + c.folder + L"\" cannot be opened (";
        const std::wstring tail = L"); nothing was touched";
        const bool one = run.err.size() == 1;
        if (!c.line.empty()) {
            CHECK(run.err == std::vector<std::wstring>{c.line});
            continue;
        }
        CHECK_MESSAGE((one && run.err[0].rfind(lead, 0) == 0 && run.err[0].size() > lead.size() + tail.size() &&
                       run.err[0].compare(run.err[0].size() - tail.size(), tail.size(), tail) == 0 &&
                       run.err[0].find(c.why) != std::wstring::npos),
                      Joined(run.err));
    }
    CHECK(regfx::Take(HKEY_CURRENT_USER) == ownBefore);
    CHECK(regfx::Take(HKEY_USERS) == usersBefore);
    CHECK(UsersKeys(L"CleanupVORN-").empty());
}

TEST_CASE("/allusers /restore: the newest of a user's backups by stamp and number, not by name; a file that is a link "
          "or that others can write is passed over, with a line" *
          doctest::test_suite("restore"))
{
    RemoveTree(kRoot);
    const std::wstring backups = std::wstring(kRoot) + L"\\backups";
    REQUIRE(SHCreateDirectoryExW(nullptr, backups.c_str(), nullptr) == ERROR_SUCCESS);
    const ListedProfile on(kSidOn, kOnFolder);
    const LoadedHive hive(kSidOn);
    REQUIRE((on.ok() && hive.get()));
    const std::wstring lead = backups + L"\\VORN-" + FileNamePart(AccountName(kSidOn)) + L"-";
    const std::wstring elsewhere = std::wstring(kRoot) + L"\\elsewhere.reg";
    const auto value = [](const wchar_t* text) {
        return UserBackup(kSidOn, L"\"from\"=\"" + std::wstring(text) + L"\"\r\n");
    };
    REQUIRE(WriteUtf16(elsewhere, value(L"behind a link")));

    struct Round {
        const char* what;
        std::wstring file;    // added to the folder
        std::wstring text;    // its content; "": a link to `elsewhere`
        std::wstring mode;    // its Unix mode when not empty
        std::wstring newest;  // the file restored then
        const wchar_t* from;  // its value
    };
    const Round rounds[] = {
        {"one backup", lead + L"20250101-000000.reg", value(L"plain"), L"", lead + L"20250101-000000.reg", L"plain"},
        {"-2 after the plain name", lead + L"20250101-000000-2.reg", value(L"two"), L"",
         lead + L"20250101-000000-2.reg", L"two"},
        // -10 sorts before -2 by name
        {"-10 after -2", lead + L"20250101-000000-10.reg", value(L"ten"), L"", lead + L"20250101-000000-10.reg",
         L"ten"},
        {"a later stamp", lead + L"20250101-000001.reg", value(L"later"), L"", lead + L"20250101-000001.reg", L"later"},
        {"a newer file that is a link", lead + L"20250101-000002.reg", L"", L"", lead + L"20250101-000001.reg",
         L"later"},
        {"a newer file that others can write", lead + L"20250101-000003.reg", value(L"open"), L"666",
         lead + L"20250101-000001.reg", L"later"},
    };
    std::vector<std::unique_ptr<UnixLink>> links;
    std::set<std::wstring> passed;  // the lines of the files passed over so far, each once for every user
    for (const Round& r : rounds) {
        CAPTURE(r.what);
        if (r.text.empty()) {
            links.push_back(std::make_unique<UnixLink>(r.file, elsewhere));
            REQUIRE(links.back()->ok());
        } else {
            REQUIRE(WriteUtf16(r.file, r.text));
        }
        if (!r.mode.empty()) REQUIRE(SetUnixMode(r.file, th::Narrow(r.mode)));
        if (r.newest != r.file) passed.insert(L"CleanupVORN: the backup \"" + r.file + L"\" is passed over (");
        RegDeleteTreeW(hive.get(), L"Software\\VORN");
        const CliRun run = RunCli(L"/allusers /restore:" + backups + L"\\");
        std::set<std::wstring> said;
        for (const std::wstring& line : run.err) said.insert(line.substr(0, line.find(L"\" is passed over (") + 18));
        CHECK_MESSAGE((said == passed && run.err.size() == 2 * passed.size()), Joined(run.err));
        CHECK(Split(run.out).User(kSidOn) ==
              std::vector<std::wstring>{Header(kSidOn, kOnFolder),
                                        KeyLine(kSidOn) + L" restored from \"" + r.newest + L"\""});
        wchar_t from[32] = {};
        DWORD size = sizeof from;
        CHECK_EQ(RegGetValueW(hive.get(), L"Software\\VORN", L"from", RRF_RT_REG_SZ, nullptr, from, &size),
                 ERROR_SUCCESS);
        CHECK_EQ(std::wstring(from), std::wstring(r.from));
    }
    links.clear();
    RemoveTree(kRoot);
}
