// /nextlogon: a campaign registered as an Active Setup component, users
// cleaned once and marked in their hives, and the run Windows starts at a
// user's logon. Wine runs no Active Setup at logon: the tests read what
// Windows would compare and run the registered command as Windows would.
#include "app.h"
#include "clirun.h"
#include "folderfixture.h"
#include "linkfixture.h"
#include "profilefixture.h"
#include "programcopy.h"
#include "support/places.h"
#include "support/step.h"
#include "regfixture.h"
#include "testing.h"

#include "campaign.h"
#include "support/scratch.h"
#include "text.h"

#include <shellapi.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace profx;

namespace {

constexpr wchar_t kSidOn[] = L"S-1-5-21-1111-2222-3333-1201";    // logged on
constexpr wchar_t kSidOff[] = L"S-1-5-21-1111-2222-3333-1202";   // logged off: NTUSER.DAT
constexpr wchar_t kSidGone[] = L"S-1-5-21-1111-2222-3333-1203";  // no hive on this machine
constexpr wchar_t kRoot[] = L"C:\\campaign";
const std::wstring kOnFolder = L"C:\\campaign\\on";
const std::wstring kOffFolder = L"C:\\campaign\\off";
const std::wstring kGoneFolder = L"C:\\campaign\\gone";
constexpr wchar_t kComponent[] = L"SOFTWARE\\Microsoft\\Active Setup\\Installed Components\\CleanupVORN";
constexpr wchar_t kMark[] = L"Software\\Microsoft\\Active Setup\\Installed Components\\CleanupVORN";
constexpr wchar_t kStore[] = L"\\VirtualStore\\Program Files (x86)\\VORN";

using Values = std::map<std::wstring, std::wstring>;

// The values of a key as text: a string as it is, a DWORD as "dword:N";
// none when the key does not exist.
Values ValuesOf(HKEY root, const std::wstring& path, REGSAM view = 0)
{
    Values values;
    UniqueKey key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | view, key.put()) != ERROR_SUCCESS) return values;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        BYTE data[4096];
        DWORD nameLength = 256, size = sizeof data, type = REG_NONE;
        if (RegEnumValueW(key.get(), i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
        if (type == REG_DWORD && size == sizeof(DWORD))
            values[name] = L"dword:" + std::to_wstring(*reinterpret_cast<const DWORD*>(data));
        else if (type == REG_SZ)
            values[name] = std::wstring(reinterpret_cast<const wchar_t*>(data),
                                        size >= sizeof(wchar_t) ? size / sizeof(wchar_t) - 1 : 0);
        else
            values[name] = L"type " + std::to_wstring(type);
    }
    return values;
}

Values Component()
{
    return ValuesOf(HKEY_LOCAL_MACHINE, kComponent, KEY_WOW64_64KEY);
}

bool IsWow64()
{
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

void RemoveComponent()
{
    for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        UniqueKey components;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Active Setup\\Installed Components", 0,
                          KEY_ALL_ACCESS | view, components.put()) == ERROR_SUCCESS) {
            RegDeleteTreeW(components.get(), L"CleanupVORN");
            RegDeleteTreeW(components.get(), L"CleanupVORN.new");
        }
        // the last version registered, kept beside
        UniqueKey software;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS | view, software.put()) == ERROR_SUCCESS)
            RegDeleteTreeW(software.get(), L"CleanupVORN");
    }
}

// The parts of an Active Setup version, compared as Windows compares them.
using Parts = std::array<unsigned long, 4>;
bool ParseParts(const std::wstring& text, Parts& parts)
{
    parts = {};
    return swscanf(text.c_str(), L"%lu,%lu,%lu,%lu", &parts[0], &parts[1], &parts[2], &parts[3]) == 4;
}
Parts PartsOf(const SYSTEMTIME& t)
{
    return {t.wYear, t.wMonth * 100UL + t.wDay, t.wHour * 100UL + t.wMinute, t.wSecond};
}

// The program under test, copied where a campaign may register it: a folder
// of Program Files (x86) that, like every folder above it, only
// administrators may change. The build tree may lie anywhere (below /tmp, in
// a folder others may write), where the program rightly refuses to be run at
// every user's logon.
const ProgramCopy& Program()
{
    static const ProgramCopy copy(ProgramPath(), ProgramFilesX86() + L"\\CleanupVORN tests", L"CleanupVORN.exe", false);
    return copy;
}

// The program under test, from its copy, with `arguments`.
CliRun Run(const std::wstring& arguments)
{
    return RunCli(arguments, {}, Handles::pipes, Program().Path());
}

// The VORN tree a user keeps, as the product writes it anew in normal use.
th::Step WriteSettings(HKEY root)
{
    return regfx::CreateKey(root, L"Software\\VORN\\Settings");
}

th::Step WriteMark(HKEY root, const std::wstring& version)
{
    UniqueKey key;
    const std::wstring shown = regfx::Named(root, kMark);
    auto set = [&](const wchar_t* name) {
        return th::Status(RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                                         static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t))),
                          L"RegSetValueExW " + shown + L" " + name);
    };
    if (auto made = th::Status(RegCreateKeyExW(root, kMark, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr),
                               L"RegCreateKeyExW " + shown);
        !made)
        return made;
    th::Step written = set(L"Version");
    written &= set(L"Cleaned");
    return written;
}

// The machine of the cases: the Wine user (logged on, HKEY_CURRENT_USER), a
// logged-on user, a logged-off user, and one whose profile is not here
// (a profile container not attached, a roaming profile); every user with a
// VORN key, the logged-on ones with a VirtualStore folder too.
// Wine writes no hive loaded with RegLoadKeyW back to its file (Windows does
// when it is unloaded): the logged-off user's NTUSER.DAT is made anew where a
// case needs it in another state, and the mark a run writes into it is read
// while the run keeps it loaded (the last case).
class Machine {
public:
    Machine()
    {
        RemoveComponent();
        RemoveTree(kRoot);
        CreateDirectoryW(kRoot, nullptr);
        CreateDirectoryW(kOffFolder.c_str(), nullptr);
        ok = Program().ok();
        ok &= on_.ok();
        ok &= off_.ok();
        ok &= gone_.ok();
        ok &= onHive_.made();
        if (!ok) return;
        ok = WriteSettings(HKEY_CURRENT_USER);
        ok &= WriteSettings(onHive_.get());
        ok &= MakeFolder(ownStore, "own");
        ok &= MakeFolder(onStore, "on");
        ok &= MakeOffHive(L"");
    }
    ~Machine()
    {
        RemoveComponent();
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VORN");
        RegDeleteTreeW(HKEY_CURRENT_USER, kMark);
        RemoveTree(ownStore);
        RemoveTree(ownStore + L"bak");
        RemoveTree(LocalAppData() + L"\\CleanupVORN");
        RemoveTree(kRoot);
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    HKEY OnHive() const { return onHive_.get(); }
    // The logged-off user's hive with the VORN key, and marked in `version` unless it is "".
    static th::Step MakeOffHive(const std::wstring& version)
    {
        const std::wstring file = kOffFolder + L"\\NTUSER.DAT";
        DeleteFileW(file.c_str());
        return SaveHive(file, [&](HKEY root) {
            th::Step made = WriteSettings(root);
            if (!version.empty()) made &= WriteMark(root, version);
            return made;
        });
    }
    // Every user with the VORN key again, as after using the product; the
    // logged-off user's hive marked in `version` unless it is "".
    th::Step WriteAllSettings(const std::wstring& version) const
    {
        th::Step written = WriteSettings(HKEY_CURRENT_USER);
        written &= WriteSettings(onHive_.get());
        written &= MakeOffHive(version);
        return written;
    }
    // Who of the logged-on users has the VORN key: own, on.
    std::array<bool, 2> Settings() const
    {
        return {regfx::Exists(HKEY_CURRENT_USER, L"Software\\VORN"), regfx::Exists(onHive_.get(), L"Software\\VORN")};
    }
    // Their marks.
    std::array<Values, 2> Marks() const { return {ValuesOf(HKEY_CURRENT_USER, kMark), ValuesOf(onHive_.get(), kMark)}; }

    std::wstring ownSid = OwnSid();
    std::wstring ownStore = VirtualStorePaths().dir;
    std::wstring onStore = kOnFolder + L"\\AppData\\Local" + kStore;
    th::Step ok;

private:
    ListedProfile on_{kSidOn, kOnFolder};
    ListedProfile off_{kSidOff, kOffFolder};
    ListedProfile gone_{kSidGone, kGoneFolder};
    LoadedHive onHive_{kSidOn};
};

Values MarkOf(const std::wstring& version)
{
    return {{L"Version", version}, {L"Cleaned", version}};
}

// The lines of a user's block, from "User ... (<sid>)" to the next blank line before a "User" line.
std::vector<std::wstring> BlockOf(const std::vector<std::wstring>& out, const std::wstring& sid)
{
    std::vector<std::wstring> block;
    bool in = false;
    for (const std::wstring& line : out) {
        if (line.rfind(L"Users: ", 0) == 0) break;
        if (line.rfind(L"User ", 0) == 0) in = line.find(L" (" + sid + L")") != std::wstring::npos;
        if (in) block.push_back(line);
    }
    while (!block.empty() && block.back().empty()) block.pop_back();
    return block;
}

const std::wstring kRegistered = L"Registered for the next logon of every user not cleaned now: ";

// The StubPath of the registration line of `out`, or "".
std::wstring RegisteredStub(const std::vector<std::wstring>& out)
{
    for (const std::wstring& line : out)
        if (line.rfind(kRegistered, 0) == 0) return line.substr(kRegistered.size());
    return {};
}

std::vector<std::wstring> Argv(const std::wstring& commandLine)
{
    std::vector<std::wstring> args;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine.c_str(), &argc);
    if (!argv) return args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    LocalFree(static_cast<HLOCAL>(argv));
    return args;
}

bool SamePath(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

TEST_CASE("a campaign: registered once in the 64-bit view, each user cleaned once and marked, the rest at logon" *
          doctest::test_suite("campaign"))
{
    Machine m;
    REQUIRE(m.ok);
    const std::wstring log = std::wstring(kRoot) + L"\\run.log";
    const std::wstring args = L"/allusers /A /B /backup:" + std::wstring(kRoot) + L"\\backups\\ /nextlogon /log:" + log;

    SYSTEMTIME before, after;
    GetLocalTime(&before);
    const CliRun run = Run(args);
    GetLocalTime(&after);
    CHECK_MESSAGE(run.exitCode == 0, Joined(run.err));
    CHECK_MESSAGE(run.err.empty(), Joined(run.err));

    // the component: exactly these values, in the 64-bit view only
    const Values component = Component();
    const std::wstring version = component.count(L"Version") ? component.at(L"Version") : L"";
    Parts parts;
    REQUIRE_MESSAGE(ParseParts(version, parts), th::Narrow(version));
    CHECK_MESSAGE((PartsOf(before) <= parts && parts <= PartsOf(after)), th::Narrow(version));
    const std::wstring stub = RegisteredStub(run.out);
    CHECK(component == Values{{L"", L"CleanupVORN"},
                              {L"Version", version},
                              {L"Actions", L"/A /B"},
                              {L"IsInstalled", L"dword:1"},
                              {L"StubPath", stub}});
    // with the list of a key made there normally: an administrator (this process) may change and delete it
    UniqueKey editable;
    CHECK(th::Status(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kComponent, 0, KEY_SET_VALUE | DELETE | KEY_WOW64_64KEY, editable.put()),
        L"RegOpenKeyExW(KEY_SET_VALUE | DELETE) of the component"));
    const std::wstring list = regfx::KeySddl(HKEY_LOCAL_MACHINE, kComponent, KEY_WOW64_64KEY);
    CHECK(!list.empty());
    CHECK_EQ(th::Narrow(list), th::Narrow(regfx::NewKeySddl(HKEY_LOCAL_MACHINE, kComponent, KEY_WOW64_64KEY)));
    // nothing else of the run's beside it: neither the registration being written nor the key whose list it read
    CHECK(regfx::SubkeysStarting(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Active Setup\\Installed Components",
                                 L"CleanupVORN.", KEY_WOW64_64KEY)
              .empty());
    const std::vector<std::wstring> argv = Argv(stub);
    REQUIRE_MESSAGE(argv.size() == 4, th::Narrow(stub));
    CHECK_MESSAGE(SamePath(argv[0], Program().Path()), th::Narrow(argv[0]));
    CHECK(std::vector<std::wstring>(argv.begin() + 1, argv.end()) ==
          std::vector<std::wstring>{L"/A", L"/B", L"/logon:" + version});
    CHECK_MESSAGE(stub.rfind(L"\"" + argv[0] + L"\" ", 0) == 0, "the program quoted: " << th::Narrow(stub));
    if (IsWow64())
        CHECK(ValuesOf(HKEY_LOCAL_MACHINE, kComponent, KEY_WOW64_32KEY).empty());
    else
        MESSAGE("a 32-bit prefix: one registry view, nothing to tell apart");

    // each user with a hive here cleaned and marked; the one without waits for their logon
    const std::wstring marked = L"Marked as cleaned in campaign " + version + L": not cleaned again at logon.";
    for (const std::wstring& sid : {m.ownSid, std::wstring(kSidOn), std::wstring(kSidOff)})
        CHECK_MESSAGE(th::Last(BlockOf(run.out, sid)) == marked, Joined(BlockOf(run.out, sid)));
    CHECK(m.Settings() == std::array<bool, 2>{false, false});
    CHECK(m.Marks() == std::array<Values, 2>{MarkOf(version), MarkOf(version)});
    CHECK(BlockOf(run.out, kSidGone) ==
          std::vector<std::wstring>{L"User " + std::wstring(kSidGone) + L" (" + kSidGone + L"), profile folder \"" +
                                        kGoneFolder + L"\"",
                                    L"No registry hive (NTUSER.DAT) in the profile folder: nothing to clean here."});
    REQUIRE(run.out.size() > 2);
    CHECK(run.out[run.out.size() - 2] == L"Users: 4, cleaned: 3, nothing to clean: 1, deferred: 0, failed: 0");
    CHECK(run.out.back() == L"Campaign: " + version + L", actions /A /B; cleaned: 3, waiting for their next logon: 1");
    const std::vector<std::wstring> logged = LogWithoutTimes(log);
    CHECK_MESSAGE((logged.size() == run.out.size() + 2 && logged.back() == L"==== exit code 0" &&
                   std::vector<std::wstring>(logged.begin() + 1, logged.end() - 1) == run.out),
                  Joined(logged));

    // VORN writes its key anew; the same command again (a retry, a schedule) cleans nobody
    REQUIRE(m.WriteAllSettings(version));
    const CliRun again = Run(args);
    CHECK_MESSAGE(again.exitCode == 0, Joined(again.err));
    CHECK_MESSAGE((!again.out.empty() && again.out.front() == L"Campaign " + version + L" continues"),
                  Joined(again.out));
    CHECK(RegisteredStub(again.out).empty());
    const std::wstring already = L"Already cleaned in this campaign (" + version + L"): nothing touched.";
    for (const std::wstring& sid : {m.ownSid, std::wstring(kSidOn), std::wstring(kSidOff)})
        CHECK_MESSAGE(th::Last(BlockOf(again.out, sid)) == already, Joined(BlockOf(again.out, sid)));
    CHECK(m.Settings() == std::array<bool, 2>{true, true});
    CHECK(Component() == component);
    CHECK(th::Last(again.out) ==
          L"Campaign: " + version + L", actions /A /B; cleaned: 3, waiting for their next logon: 1");

    // /check: marked users are done, whatever VORN wrote since
    const CliRun check = Run(L"/allusers /check");
    CHECK_MESSAGE(check.exitCode == 0, Joined(check.out));
    REQUIRE(check.out.size() > 2);
    CHECK(check.out[check.out.size() - 2] ==
          L"Users: 4, something to clean: 0, nothing to clean: 4, cannot be checked: 0");
    CHECK(check.out.back() ==
          L"Campaign: " + version + L", actions /A /B; cleaned: 3, waiting for their next logon: 1");

    // one user not marked (their mark removed): that user alone is cleaned
    REQUIRE(RegDeleteTreeW(m.OnHive(), kMark) == ERROR_SUCCESS);
    const CliRun one = Run(args);
    CHECK_MESSAGE(one.exitCode == 0, Joined(one.err));
    CHECK(m.Settings() == std::array<bool, 2>{true, false});
    CHECK(th::Last(BlockOf(one.out, kSidOn)) == marked);

    // other actions: a new campaign, a higher version, everyone once more
    REQUIRE(m.WriteAllSettings(L""));
    const CliRun other = Run(L"/allusers /A /nextlogon");
    CHECK_MESSAGE(other.exitCode == 0, Joined(other.err));
    const std::wstring second = Component()[L"Version"];
    Parts secondParts;
    REQUIRE(ParseParts(second, secondParts));
    CHECK_MESSAGE(secondParts > parts, th::Narrow(second) << " after " << th::Narrow(version));
    CHECK(Component()[L"Actions"] == L"/A");
    CHECK(Argv(Component()[L"StubPath"]) == std::vector<std::wstring>{argv[0], L"/A", L"/logon:" + second});
    CHECK(m.Settings() == std::array<bool, 2>{false, false});
    CHECK(m.Marks() == std::array<Values, 2>{MarkOf(second), MarkOf(second)});
    CHECK(th::Last(BlockOf(other.out, kSidOff)) ==
          L"Marked as cleaned in campaign " + second + L": not cleaned again at logon.");

    // /nextlogon:off: the component goes, the marks stay; a later campaign is higher again and cleans everyone
    const CliRun off = Run(L"/allusers /nextlogon:off /log:" + log);
    CHECK_MESSAGE(off.exitCode == 0, Joined(off.err));
    CHECK(off.out == std::vector<std::wstring>{L"Campaign " + second +
                                               L" ended: users not cleaned in it are no longer cleaned at their next "
                                               L"logon."});
    CHECK(Component().empty());
    CHECK(m.Marks() == std::array<Values, 2>{MarkOf(second), MarkOf(second)});
    const CliRun offAgain = Run(L"/allusers /nextlogon:off");
    CHECK(offAgain.out == std::vector<std::wstring>{L"No campaign is registered: nothing to end."});
    const CliRun checkOff = Run(L"/allusers /check");
    CHECK_MESSAGE(!Contains(checkOff.out, L"Campaign"), Joined(checkOff.out));

    REQUIRE(m.WriteAllSettings(L""));
    const CliRun third = Run(L"/allusers /A /nextlogon");
    CHECK_MESSAGE(third.exitCode == 0, Joined(third.err));
    Parts thirdParts;
    REQUIRE(ParseParts(Component()[L"Version"], thirdParts));
    CHECK(thirdParts > secondParts);
    CHECK(m.Settings() == std::array<bool, 2>{false, false});
}

TEST_CASE("a campaign named by its version: the same on every machine, so a user marked elsewhere is done here" *
          doctest::test_suite("campaign"))
{
    Machine m;
    REQUIRE(m.ok);
    // the logged-off user's hive roamed here from a machine of the same campaign
    REQUIRE(Machine::MakeOffHive(L"2026,1218,1"));
    const CliRun run = Run(L"/allusers /A /B /nextlogon:2026,1218,1");
    CHECK_MESSAGE(run.exitCode == 0, Joined(run.err));
    const Values component = Component();
    CHECK((component.count(L"Version") && component.at(L"Version") == L"2026,1218,1"));
    CHECK(Argv(component.count(L"StubPath") ? component.at(L"StubPath") : L"") ==
          std::vector<std::wstring>{Program().Path(), L"/A", L"/B", L"/logon:2026,1218,1"});
    CHECK(th::Last(BlockOf(run.out, kSidOff)) == L"Already cleaned in this campaign (2026,1218,1): nothing touched.");
    CHECK(m.Marks() == std::array<Values, 2>{MarkOf(L"2026,1218,1"), MarkOf(L"2026,1218,1")});
    CHECK(th::Last(run.out) == L"Campaign: 2026,1218,1, actions /A /B; cleaned: 3, waiting for their next logon: 1");

    // the same version for other actions would leave the users marked in it uncleaned: refused
    const CliRun other = Run(L"/allusers /A /nextlogon:2026,1218,1");
    CHECK_EQ(other.exitCode, 2L);
    CHECK(other.err == std::vector<std::wstring>{L"CleanupVORN: the campaign 2026,1218,1 is registered with the "
                                                 L"actions /A /B: name another version for other actions; no user "
                                                 L"was touched"});
    CHECK(Component() == component);
    // another version: a new campaign
    REQUIRE(m.WriteAllSettings(L"2026,1218,1"));
    const CliRun next = Run(L"/allusers /A /nextlogon:2026,1218,2");
    CHECK_MESSAGE(next.exitCode == 0, Joined(next.err));
    CHECK(Component()[L"Version"] == L"2026,1218,2");
    CHECK(m.Settings() == std::array<bool, 2>{false, false});
}

TEST_CASE("a version named is compared as Windows compares it: equal continues, higher registers, lower is refused" *
          doctest::test_suite("campaign"))
{
    Machine m;
    REQUIRE(m.ok);
    enum class Outcome {
        continues,
        registered,
        refused
    };
    struct Row {
        std::wstring args;  // after /allusers, with 2026,1218,1 registered for /A /B
        Outcome outcome;
        std::wstring version;  // registered afterwards
        std::wstring err = {};
    };
    const std::wstring higherLine =
        L"CleanupVORN: the campaign 2026,1218,1 was registered on this machine: name a higher version; no user was "
        L"touched";
    const Row rows[] = {
        {L"/A /B /nextlogon:2026,1218,1", Outcome::continues, L"2026,1218,1"},
        {L"/A /B /nextlogon:2026,1218,1,0", Outcome::continues, L"2026,1218,1"},
        {L"/A /B /nextlogon:2026,01218,01", Outcome::continues, L"2026,1218,1"},
        {L"/A /B /nextlogon:1", Outcome::refused, L"2026,1218,1", higherLine},
        {L"/A /B /nextlogon:2026,1218,0,65535", Outcome::refused, L"2026,1218,1", higherLine},
        {L"/A /nextlogon:2026,1218,1,0", Outcome::refused, L"2026,1218,1",
         L"CleanupVORN: the campaign 2026,1218,1 is registered with the actions /A /B: name another version for other "
         L"actions; no user was touched"},
        {L"/A /B /nextlogon:2026,1218,1,1", Outcome::registered, L"2026,1218,1,1"},
        {L"/A /nextlogon:2026,01218,02", Outcome::registered, L"2026,1218,2"},
    };
    for (const Row& row : rows) {
        const std::string shown = th::Narrow(row.args);
        RemoveComponent();
        const CliRun first = Run(L"/allusers /A /B /nextlogon:2026,1218,1");
        REQUIRE_MESSAGE(first.exitCode == 0, shown << ": " << Joined(first.err));
        const CliRun run = Run(L"/allusers " + row.args);
        const Values component = Component();
        CHECK_MESSAGE(th::Value(component, std::wstring(L"Version")) == row.version, shown);
        switch (row.outcome) {
        case Outcome::continues:
            CHECK_MESSAGE(run.exitCode == 0, shown << ": " << Joined(run.err));
            CHECK_MESSAGE(th::First(run.out) == L"Campaign 2026,1218,1 continues", shown << ": " << Joined(run.out));
            CHECK_MESSAGE(RegisteredStub(run.out).empty(), shown);
            break;
        case Outcome::registered:
            CHECK_MESSAGE(run.exitCode == 0, shown << ": " << Joined(run.err));
            CHECK_MESSAGE(th::Last(Argv(th::Value(component, std::wstring(L"StubPath")))) == L"/logon:" + row.version,
                          shown);
            CHECK_MESSAGE(RegisteredStub(run.out) == th::Value(component, std::wstring(L"StubPath")),
                          shown << ": " << Joined(run.out));
            break;
        case Outcome::refused:
            CHECK_MESSAGE((run.exitCode == 2 && run.out.empty() && run.err == std::vector<std::wstring>{row.err}),
                          shown << ": " << run.exitCode << " " << Joined(run.err));
            break;
        }
    }
}

TEST_CASE("the last version registered outlasts /nextlogon:off: a campaign after it is higher still" *
          doctest::test_suite("campaign"))
{
    Machine m;
    REQUIRE(m.ok);
    const CliRun first = Run(L"/allusers /A /nextlogon:3000");
    REQUIRE_MESSAGE(first.exitCode == 0, Joined(first.err));
    const CliRun off = Run(L"/allusers /nextlogon:off");
    REQUIRE_MESSAGE(off.exitCode == 0, Joined(off.err));
    REQUIRE(Component().empty());

    // the same version, or a lower one, named again: refused, naming the last
    const std::wstring line =
        L"CleanupVORN: the campaign 3000 was registered on this machine: name a higher version; no user was touched";
    for (const wchar_t* named : {L"3000", L"3000,0,0,0", L"2999,1231"}) {
        const CliRun run = Run(std::wstring(L"/allusers /A /nextlogon:") + named);
        CHECK_MESSAGE((run.exitCode == 2 && run.err == std::vector<std::wstring>{line}),
                      th::Narrow(named) << ": " << run.exitCode << " " << Joined(run.err));
        CHECK(Component().empty());
    }
    // from the clock (today is below 3000): one above the last
    const CliRun next = Run(L"/allusers /A /nextlogon");
    CHECK_MESSAGE(next.exitCode == 0, Joined(next.err));
    CHECK(th::Value(Component(), std::wstring(L"Version")) == L"3000,0,0,1");
}

TEST_CASE("a user's mark compared as Windows compares versions: equal or higher is done, lower is cleaned" *
          doctest::test_suite("campaign"))
{
    Machine m;
    REQUIRE(m.ok);
    struct Case {
        std::wstring mark;
        bool done;
    };
    const Case cases[] = {{L"2026,1218,1", true}, {L"2026,1218,1,0", true}, {L"2026,01218,1", true},
                          {L"2026,1218,2", true}, {L"3000", true},          {L"2026,1218,0,9", false},
                          {L"1", false},          {L"not a version", false}};
    const std::wstring already = L"Already cleaned in this campaign (2026,1218,1): nothing touched.";
    const std::wstring marked = L"Marked as cleaned in campaign 2026,1218,1: not cleaned again at logon.";
    for (const Case& c : cases) {
        const std::string shown = th::Narrow(c.mark);
        RemoveComponent();
        REQUIRE(m.WriteAllSettings(L""));
        REQUIRE(WriteMark(m.OnHive(), c.mark));
        REQUIRE(WriteMark(HKEY_CURRENT_USER, c.mark));
        // the run at the Wine user's logon, then the campaign's run for the logged-on user
        const CliRun logon = Run(L"/A /logon:2026,1218,1");
        CHECK_MESSAGE(logon.exitCode == 0, shown << ": " << Joined(logon.err));
        CHECK_MESSAGE((logon.out == std::vector<std::wstring>{already}) == c.done, shown << ": " << Joined(logon.out));
        const CliRun run = Run(L"/allusers /A /nextlogon:2026,1218,1");
        CHECK_MESSAGE(run.exitCode == 0, shown << ": " << Joined(run.err));
        CHECK_MESSAGE(th::Last(BlockOf(run.out, kSidOn)) == (c.done ? already : marked),
                      shown << ": " << Joined(BlockOf(run.out, kSidOn)));
        const Values mark = c.done ? MarkOf(c.mark) : MarkOf(L"2026,1218,1");
        CHECK_MESSAGE((m.Settings() == std::array<bool, 2>{c.done, c.done}), shown);
        CHECK_MESSAGE((m.Marks() == std::array<Values, 2>{mark, mark}), shown);
    }
}

TEST_CASE("the longest command a campaign registers reads back whole: no new campaign on every run" *
          doctest::test_suite("campaign"))
{
    // Wine starts no program from a path longer than MAX_PATH, so the refusal of a longer one cannot be run here:
    // what the limit promises is read back through the registry as a run registers it
    Machine m;
    REQUIRE(m.ok);
    const std::wstring head = L"\"" + ProgramFilesX86() + L"\\";
    const std::wstring tail = L"\\CleanupVORN.exe\" /A /logon:2026,1218,1";
    REQUIRE(head.size() + tail.size() < kMaxStubPath);
    const Campaign longest{L"2026,1218,1", L"/A",
                           head + std::wstring(kMaxStubPath - head.size() - tail.size(), L'd') + tail};
    REQUIRE(longest.stubPath.size() == 1023);
    CHECK(RegisterCampaign(longest) == NO_ERROR);
    Campaign read;
    CHECK(ReadCampaign(read) == NO_ERROR);
    CHECK(read.stubPath == longest.stubPath);
    CHECK(read.version == L"2026,1218,1");
    CHECK(!read.halfRegistered);
}

TEST_CASE("a campaign marks no user it did not finish: VORN running, a hive that fails, a mark behind a link" *
          doctest::test_suite("campaign"))
{
    Machine m;
    REQUIRE(m.ok);
    // the logged-off user's hive cannot be loaded
    REQUIRE(WriteWholeFile(kOffFolder + L"\\NTUSER.DAT", "not a registry hive\r\n"));
    // the logged-on user put a registry link where the mark goes, to a key of the machine's
    constexpr wchar_t kTarget[] = L"Software\\CleanupVORNCampaignTarget";
    UniqueKey target;
    REQUIRE(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTarget, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, target.put(),
                            nullptr) == ERROR_SUCCESS);
    // removed in this order: the link as a link, then its target
    struct Cleanup {
        HKEY hive;
        ~Cleanup()
        {
            regfx::DeleteLink(hive, L"Software\\Microsoft\\Active Setup");
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\CleanupVORNCampaignTarget");
        }
    } cleanup{m.OnHive()};
    REQUIRE(regfx::CreateKey(m.OnHive(), L"Software\\Microsoft", false));
    REQUIRE(regfx::CreateLink(m.OnHive(), L"Software\\Microsoft\\Active Setup", regfx::NativePath(target.get())));
    // VORN runs as the Wine user
    const ProgramCopy vorn(StandIn(), ProgramFilesX86() + L"\\VORN", L"VORN.exe", true);
    REQUIRE(vorn.ok());

    const CliRun run = Run(L"/allusers /A /B /nextlogon");
    CHECK_MESSAGE(run.exitCode == 1, Joined(run.err));  // a user failed; one deferred
    const std::wstring version = Component()[L"Version"];
    REQUIRE(IsSetupVersion(version));
    // deferred: nothing touched, no mark
    CHECK(regfx::Exists(HKEY_CURRENT_USER, L"Software\\VORN"));
    CHECK(ValuesOf(HKEY_CURRENT_USER, kMark).empty());
    // cleaned, but the mark would go through the link: not written, that user fails with a line
    CHECK(!regfx::Exists(m.OnHive(), L"Software\\VORN"));
    CHECK(!regfx::Exists(target.get(), L"Installed Components"));
    const std::wstring linkLine = L"the mark of campaign " + version + L" cannot be written in \"HKEY_USERS\\" +
                                  kSidOn + L"\\" + kMark +
                                  L"\" (a key on the way is a registry link): this user would be cleaned again at "
                                  L"their next logon";
    CHECK_MESSAGE(Contains(run.err, linkLine), Joined(run.err));
    // the hive that fails: no mark (there is nowhere to put one)
    CHECK_MESSAGE(Contains(run.err, L"the registry hive \"" + kOffFolder + L"\\NTUSER.DAT\" cannot be loaded ("),
                  Joined(run.err));
    REQUIRE(run.out.size() > 2);
    CHECK(run.out[run.out.size() - 2] == L"Users: 4, cleaned: 0, nothing to clean: 1, deferred: 1, failed: 2");
    CHECK(run.out.back() == L"Campaign: " + version + L", actions /A /B; cleaned: 0, waiting for their next logon: 4");
}

TEST_CASE("a campaign marks no user whose actions failed: the others are marked, the run fails" *
          doctest::test_suite("campaign"))
{
    Machine m;
    REQUIRE(m.ok);
    // the logged-on user's VirtualStore holds VORN and VORNbak: /B cannot set VORN aside
    REQUIRE(MakeFolder(m.onStore + L"bak", "onbak"));
    const CliRun run = Run(L"/allusers /A /B /nextlogon");
    CHECK_MESSAGE(run.exitCode == 1, Joined(run.out));
    const std::wstring version = Component()[L"Version"];
    REQUIRE(IsSetupVersion(version));

    const std::vector<std::wstring> on = BlockOf(run.out, kSidOn);
    CHECK_MESSAGE(th::Last(on) == L"could not rename the directory or the directory does not exist.", Joined(on));
    CHECK_MESSAGE(!Contains(on, L"Marked as cleaned"), Joined(on));
    CHECK((IsDir(m.onStore) && IsDir(m.onStore + L"bak")));
    // the others are cleaned and marked; that user alone is left for their next logon
    const std::wstring marked = L"Marked as cleaned in campaign " + version + L": not cleaned again at logon.";
    for (const std::wstring& sid : {m.ownSid, std::wstring(kSidOff)}) {
        const std::vector<std::wstring> block = BlockOf(run.out, sid);
        CHECK_MESSAGE(th::Last(block) == marked, Joined(block));
    }
    CHECK(m.Marks() == std::array<Values, 2>{MarkOf(version), Values{}});
    REQUIRE(run.out.size() > 2);
    CHECK(run.out[run.out.size() - 2] == L"Users: 4, cleaned: 2, nothing to clean: 1, deferred: 0, failed: 1");
    CHECK(run.out.back() == L"Campaign: " + version + L", actions /A /B; cleaned: 2, waiting for their next logon: 2");
}

TEST_CASE("a mark read through a registry link counts for nothing: that user is cleaned, by the campaign and at logon" *
          doctest::test_suite("campaign"))
{
    Machine m;
    REQUIRE(m.ok);
    const std::wstring version = L"2026,1218,1";
    // a key of the machine's with a mark of the campaign at the mark's place below it
    constexpr wchar_t kTarget[] = L"Software\\CleanupVORNMarkTarget";
    UniqueKey target;
    REQUIRE(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTarget, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, target.put(),
                            nullptr) == ERROR_SUCCESS);
    REQUIRE(WriteMark(target.get(), version));
    const std::wstring native = regfx::NativePath(target.get());
    const std::wstring activeSetup = L"Software\\Microsoft\\Active Setup";
    // removed in this order: the links as links, then their target
    struct Cleanup {
        HKEY hive;
        ~Cleanup()
        {
            regfx::DeleteLink(HKEY_CURRENT_USER, kMark);
            regfx::DeleteLink(hive, kMark);
            regfx::DeleteLink(hive, L"Software\\Microsoft\\Active Setup");
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\CleanupVORNMarkTarget");
        }
    } cleanup{m.OnHive()};

    // the run at the Wine user's logon: the mark's key is a link to that mark
    REQUIRE(regfx::CreateKey(HKEY_CURRENT_USER, L"Software\\Microsoft\\Active Setup\\Installed Components", false));
    REQUIRE(regfx::CreateLink(HKEY_CURRENT_USER, kMark, native + L"\\" + kMark));
    const CliRun logon = Run(L"/A /logon:" + version);
    CHECK_MESSAGE(logon.exitCode == 1, Joined(logon.out));
    CHECK_MESSAGE(!Contains(logon.out, L"Already cleaned"), Joined(logon.out));
    CHECK(!regfx::Exists(HKEY_CURRENT_USER, L"Software\\VORN"));
    CHECK_MESSAGE(Contains(logon.err, L"CleanupVORN: the mark of campaign " + version +
                                          L" cannot be written in \"HKEY_CURRENT_USER\\" + kMark +
                                          L"\" (a key on the way is a registry link)"),
                  Joined(logon.err));
    regfx::DeleteLink(HKEY_CURRENT_USER, kMark);

    // a run of the campaign: the logged-on user's hive links Active Setup, then the mark's key, to that mark
    for (const std::wstring& link : {activeSetup, std::wstring(kMark)}) {
        const std::string shown = th::Narrow(link);
        REQUIRE(m.WriteAllSettings(L""));
        REQUIRE(regfx::CreateKey(m.OnHive(), link.substr(0, link.rfind(L'\\')), false));
        REQUIRE(regfx::CreateLink(m.OnHive(), link, native + L"\\" + link));
        const CliRun run = Run(L"/allusers /A /nextlogon:" + version);
        // cleaned; its mark cannot be written through the link, so that user fails
        CHECK_MESSAGE(run.exitCode == 1, shown << ": " << Joined(run.out));
        CHECK_MESSAGE(!Contains(BlockOf(run.out, kSidOn), L"Already cleaned"), shown << ": " << Joined(run.out));
        CHECK_MESSAGE(!regfx::Exists(m.OnHive(), L"Software\\VORN"), shown);
        regfx::DeleteLink(m.OnHive(), link);
    }
    CHECK(ValuesOf(target.get(), kMark) == MarkOf(version));
}

TEST_CASE("the registered command run as Windows runs it at logon: cleans, backs up, logs and marks, once" *
          doctest::test_suite("campaign"))
{
    Machine m;
    REQUIRE(m.ok);
    // registered while the Wine user's product runs: that user is left for the logon
    std::wstring stub;
    {
        const ProgramCopy vorn(StandIn(), ProgramFilesX86() + L"\\VORN", L"VORN.exe", true);
        REQUIRE(vorn.ok());
        const CliRun run = Run(L"/allusers /A /B /nextlogon");
        CHECK_MESSAGE(run.exitCode == 4, Joined(run.out));
        stub = Component()[L"StubPath"];
    }
    const std::vector<std::wstring> argv = Argv(stub);
    REQUIRE_MESSAGE(argv.size() == 4, th::Narrow(stub));
    const std::wstring version = argv[3].substr(argv[3].find(L':') + 1);
    CHECK(ValuesOf(HKEY_CURRENT_USER, kMark).empty());
    const std::wstring folder = LocalAppData() + L"\\CleanupVORN";
    const std::wstring arguments = stub.substr(stub.find(L"\" ") + 2);

    // VORN running at logon (in another session of the same user): nothing touched, and no mark, also none that
    // Windows may have written before it ran the command
    {
        REQUIRE(regfx::CreateKey(HKEY_CURRENT_USER, kMark, false));
        const UniqueKey planted = [] {
            UniqueKey key;
            RegOpenKeyExW(HKEY_CURRENT_USER, kMark, 0, KEY_SET_VALUE, key.put());
            return key;
        }();
        REQUIRE(RegSetValueExW(planted.get(), L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                               static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS);
        const ProgramCopy vorn(StandIn(), ProgramFilesX86() + L"\\VORN", L"VORN.exe", true);
        REQUIRE(vorn.ok());
        const CliRun deferred = RunCli(arguments, {}, Handles::none, argv[0]);
        CHECK_EQ(deferred.exitCode, 4L);
        CHECK(regfx::Exists(HKEY_CURRENT_USER, L"Software\\VORN"));
        CHECK(ValuesOf(HKEY_CURRENT_USER, kMark).empty());
    }

    // the logon run: no console, the user's own backup folder and log
    const CliRun logon = RunCli(arguments, {}, Handles::none, argv[0]);
    CHECK_EQ(logon.exitCode, 0L);
    CHECK(!logon.windowSeen);
    CHECK(!regfx::Exists(HKEY_CURRENT_USER, L"Software\\VORN"));
    CHECK((!IsDir(m.ownStore) && IsDir(m.ownStore + L"bak")));
    CHECK(ValuesOf(HKEY_CURRENT_USER, kMark) == MarkOf(version));
    std::vector<std::wstring> backups;
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW((folder + L"\\Backups\\VORN-*.reg").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do backups.emplace_back(data.cFileName);
        while (FindNextFileW(find, &data));
        FindClose(find);
    }
    REQUIRE_EQ(backups.size(), size_t{1});
    const std::string backup = ReadWholeFile(folder + L"\\Backups\\" + backups[0]);
    const std::wstring text = backup.size() > 2 ? std::wstring(reinterpret_cast<const wchar_t*>(backup.data() + 2),
                                                               (backup.size() - 2) / sizeof(wchar_t))
                                                : L"";
    CHECK_MESSAGE(text.find(L"[HKEY_CURRENT_USER\\Software\\VORN\\Settings]") != std::wstring::npos, th::Narrow(text));
    const std::vector<std::wstring> logged = LogWithoutTimes(folder + L"\\CleanupVORN.log");
    CHECK_MESSAGE(Contains(logged, L"==== \"" + argv[0] + L"\" " + arguments), Joined(logged));
    CHECK_MESSAGE(Contains(logged, L"Marked as cleaned in campaign " + version + L"."), Joined(logged));
    CHECK_MESSAGE((!logged.empty() && logged.back() == L"==== exit code 0"), Joined(logged));

    // run again at this logon, or by hand: nothing more
    REQUIRE(WriteSettings(HKEY_CURRENT_USER));
    const CliRun twice = Run(arguments);
    CHECK_EQ(twice.exitCode, 0L);
    CHECK(twice.out ==
          std::vector<std::wstring>{L"Already cleaned in this campaign (" + version + L"): nothing touched."});
    CHECK(regfx::Exists(HKEY_CURRENT_USER, L"Software\\VORN"));

    // a later /allusers run of the campaign leaves that user alone
    const CliRun later = Run(L"/allusers /A /B /nextlogon");
    CHECK_EQ(later.exitCode, 0L);
    CHECK(regfx::Exists(HKEY_CURRENT_USER, L"Software\\VORN"));
    CHECK(th::Last(BlockOf(later.out, m.ownSid)) ==
          L"Already cleaned in this campaign (" + version + L"): nothing touched.");
}

TEST_CASE("a registration left half written by a run that ended counts for nothing and is replaced" *
          doctest::test_suite("campaign"))
{
    Machine m;
    REQUIRE(m.ok);
    const std::wstring components = L"SOFTWARE\\Microsoft\\Active Setup\\Installed Components\\";
    // as a run leaves them when it ends between its steps: the temporary key, and a component not yet installed
    auto leaveHalfWritten = [&](const std::vector<const wchar_t*>& names) {
        th::Step left;
        for (const wchar_t* name : names) {
            UniqueKey key;
            const std::wstring path = components + name;
            left &= th::Status(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                               KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, key.put(), nullptr),
                               L"RegCreateKeyExW " + path);
            const DWORD zero = 0;
            const std::wstring version = L"9999,1,1,1", stub = L"\"C:\\elsewhere.exe\" /A /logon:9999,1,1,1";
            RegSetValueExW(key.get(), L"IsInstalled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero);
            RegSetValueExW(key.get(), L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                           static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
            RegSetValueExW(key.get(), L"StubPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(stub.c_str()),
                           static_cast<DWORD>((stub.size() + 1) * sizeof(wchar_t)));
        }
        return left;
    };
    auto exists = [&](const wchar_t* name) {
        UniqueKey key;
        return RegOpenKeyExW(HKEY_LOCAL_MACHINE, (components + name).c_str(), 0, KEY_READ | KEY_WOW64_64KEY,
                             key.put()) == ERROR_SUCCESS;
    };

    // /nextlogon:off removes what was left, and says so: each key alone, and both
    const std::vector<std::vector<const wchar_t*>> leftovers = {
        {L"CleanupVORN.new"}, {L"CleanupVORN"}, {L"CleanupVORN.new", L"CleanupVORN"}};
    for (const auto& names : leftovers) {
        REQUIRE(leaveHalfWritten(names));
        const CliRun off = Run(L"/allusers /nextlogon:off");
        CHECK_MESSAGE(off.exitCode == 0, Joined(off.err));
        CHECK_MESSAGE(
            off.out == std::vector<std::wstring>{L"Removed a campaign left half registered by a run that was stopped."},
            names.size() << ": " << Joined(off.out));
        CHECK((!exists(L"CleanupVORN") && !exists(L"CleanupVORN.new")));
    }

    REQUIRE(leaveHalfWritten({L"CleanupVORN.new", L"CleanupVORN"}));
    const CliRun check = Run(L"/allusers /check");
    CHECK_MESSAGE(!Contains(check.out, L"Campaign"), Joined(check.out));

    const CliRun run = Run(L"/allusers /A /nextlogon");
    CHECK_MESSAGE(run.exitCode == 0, Joined(run.err));
    CHECK(!RegisteredStub(run.out).empty());
    const Values component = Component();
    CHECK((component.count(L"IsInstalled") && component.at(L"IsInstalled") == L"dword:1"));
    CHECK((component.count(L"StubPath") && component.at(L"StubPath") == RegisteredStub(run.out)));
    CHECK(ValuesOf(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Active Setup\\Installed Components\\CleanupVORN.new",
                   KEY_WOW64_64KEY)
              .empty());
    CHECK(m.Settings() == std::array<bool, 2>{false, false});
}

TEST_CASE("/nextlogon refused: exit 2, one line, nothing registered or touched" * doctest::test_suite("campaign"))
{
    Machine m;
    REQUIRE(m.ok);
    const regfx::Snapshot ownBefore = regfx::Take(HKEY_CURRENT_USER);
    const regfx::Snapshot usersBefore = regfx::Take(HKEY_USERS);
    // Wine shows a folder of mode 777 as one that Everyone may delete, rename and write
    const std::wstring open = std::wstring(kRoot) + L"\\open";
    const ProgramCopy copy(ProgramPath(), open, L"CleanupVORN.exe", false);
    REQUIRE(copy.ok());
    REQUIRE(SetUnixMode(open, "777"));
    const std::wstring usage = L" (see /? for usage)";
    struct Case {
        std::wstring args;
        std::wstring err;
        std::wstring program = {};  // the program under test's copy when empty
    };
    const Case cases[] = {
        {L"/A /nextlogon", L"CleanupVORN: \"/nextlogon\" goes only with /allusers and /A, /B or /undoB" + usage},
        {L"/allusers /nextlogon", L"CleanupVORN: \"/nextlogon\" goes only with /allusers and /A, /B or /undoB" + usage},
        {L"/allusers /check /nextlogon",
         L"CleanupVORN: \"/nextlogon\" goes only with /allusers and /A, /B or /undoB" + usage},
        {L"/allusers /restore:C:\\campaign\\ /nextlogon",
         L"CleanupVORN: \"/nextlogon\" goes only with /allusers and /A, /B or /undoB" + usage},
        {L"/nextlogon:off", L"CleanupVORN: \"/nextlogon:off\" goes only with /allusers, and with no action" + usage},
        {L"/allusers /A /nextlogon:off",
         L"CleanupVORN: \"/nextlogon:off\" goes only with /allusers, and with no action" + usage},
        {L"/allusers /A /nextlogon:on",
         L"CleanupVORN: the switch \"/nextlogon:on\" takes off or a campaign's version, as in /nextlogon:off or "
         L"/nextlogon:2026,1218,1" +
             usage},
        {L"/allusers /A /nextlogon:1,2,3,4,5",
         L"CleanupVORN: the switch \"/nextlogon:1,2,3,4,5\" takes off or a campaign's version, as in /nextlogon:off "
         L"or /nextlogon:2026,1218,1" +
             usage},
        {L"/allusers /nextlogon:2026,1218,1",
         L"CleanupVORN: \"/nextlogon:2026,1218,1\" goes only with /allusers and /A, /B or /undoB" + usage},
        {L"/allusers /A /nextlogon /nextlogon", L"CleanupVORN: the switch \"/nextlogon\" is given twice" + usage},
        {L"/A /logon:1,2,3,4,5",
         L"CleanupVORN: the switch \"/logon:1,2,3,4,5\" needs a campaign's version, as in /logon:2026,1218,930,5" +
             usage},
        {L"/A /logon:65536",
         L"CleanupVORN: the switch \"/logon:65536\" needs a campaign's version, as in /logon:2026,1218,930,5" + usage},
        {L"/A /logon",
         L"CleanupVORN: the switch \"/logon\" needs a campaign's version, as in /logon:2026,1218,930,5" + usage},
        {L"/logon:1", L"CleanupVORN: \"/logon:1\" goes only with /A, /B or /undoB: its backup and log are the user's "
                      L"own" +
                          usage},
        {L"/allusers /A /logon:1", L"CleanupVORN: \"/logon:1\" goes only with /A, /B or /undoB: its backup and log are "
                                   L"the user's own" +
                                       usage},
        {L"/A /logon:1 /log:C:\\campaign\\x.log",
         L"CleanupVORN: \"/logon:1\" goes only with /A, /B or /undoB: its backup and log are the user's own" + usage},
        {L"/allusers /A /nextlogon",
         L"CleanupVORN: \"" + open +
             L"\" can be changed by Everyone: every user's logon would run it; keep the program where only "
             L"administrators can change it and its folders; nothing was touched",
         copy.Path()},
    };
    for (const Case& c : cases) {
        const CliRun run = RunCli(c.args, {}, Handles::pipes, c.program.empty() ? Program().Path() : c.program);
        CHECK_MESSAGE((run.exitCode == 2 && run.out.empty() && run.err == std::vector<std::wstring>{c.err}),
                      th::Narrow(c.args) << ": " << run.exitCode << " " << Joined(run.err));
    }
    CHECK(Component().empty());
    CHECK(regfx::Take(HKEY_CURRENT_USER) == ownBefore);
    CHECK(regfx::Take(HKEY_USERS) == usersBefore);
    CHECK((IsDir(m.ownStore) && IsDir(m.onStore)));

    // the same copy where only its owner may change it is registered
    REQUIRE(SetUnixMode(open, "755"));
    const CliRun trusted = RunCli(L"/allusers /B /nextlogon", {}, Handles::pipes, copy.Path());
    CHECK_MESSAGE(trusted.exitCode == 0, Joined(trusted.err));
    CHECK(Argv(Component()[L"StubPath"]) ==
          std::vector<std::wstring>{copy.Path(), L"/B", L"/logon:" + Component()[L"Version"]});
}

TEST_CASE("campaign versions: Active Setup's form, from the time, always above the last" *
          doctest::test_suite("cli-parse"))
{
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 12;
    t.wDay = 18;
    t.wHour = 9;
    t.wMinute = 30;
    t.wSecond = 5;
    struct Case {
        const wchar_t* last;
        const wchar_t* next;
    };
    const Case cases[] = {
        {L"", L"2026,1218,930,5"},                     // none before
        {L"2026,1217,2359,59", L"2026,1218,930,5"},    // an earlier one
        {L"2026,1218,930,5", L"2026,1218,930,6"},      // the same second
        {L"2027,101,0,0", L"2027,101,0,1"},            // the clock went back
        {L"2026,1218,930,65535", L"2026,1218,931,0"},  // carried
        {L"3000", L"3000,0,0,1"},                      // fewer parts
        {L"not a version", L"2026,1218,930,5"},        // none that counts
    };
    for (const Case& c : cases) CHECK_MESSAGE(NextVersion(t, c.last) == c.next, th::Narrow(c.last));

    struct Form {
        const wchar_t* text;
        bool valid;
    };
    const Form forms[] = {{L"1", true},
                          {L"2026,1218,930,5", true},
                          {L"65535,0,0,65535", true},
                          {L"", false},
                          {L"1,2,3,4,5", false},
                          {L"65536", false},
                          {L"1,,2", false},
                          {L"1,2,", false},
                          {L",1", false},
                          {L"1.2", false},
                          {L"-1", false},
                          {L"000001", false}};
    for (const Form& f : forms) CHECK_MESSAGE(IsSetupVersion(f.text) == f.valid, th::Narrow(f.text));

    // as Windows compares them: part by part, missing parts as 0; written without leading zeros
    struct Order {
        const wchar_t* a;
        const wchar_t* b;
        int sign;
    };
    const Order orders[] = {{L"2026,1218,1", L"2026,1218,1,0", 0},
                            {L"2026,01218,01", L"2026,1218,1", 0},
                            {L"1", L"2026,1218,1", -1},
                            {L"2026,1218,1", L"2026,1218,0,65535", 1},
                            {L"2026,1218,10", L"2026,1218,9", 1},
                            {L"2026,1218,1", L"2026,1218,1,1", -1},
                            {L"3000", L"2999,1231,2359,59", 1}};
    for (const Order& o : orders) {
        const int sign = CompareVersions(o.a, o.b);
        CHECK_MESSAGE((sign > 0) - (sign < 0) == o.sign, th::Narrow(o.a) << " to " << th::Narrow(o.b));
        const int back = CompareVersions(o.b, o.a);
        CHECK_MESSAGE((back > 0) - (back < 0) == -o.sign, th::Narrow(o.b) << " to " << th::Narrow(o.a));
    }
    struct Written {
        const wchar_t* given;
        const wchar_t* written;
    };
    const Written written[] = {{L"2026,01218,01", L"2026,1218,1"},
                               {L"00000,0", L"0,0"},
                               {L"2026,1218,930,5", L"2026,1218,930,5"},
                               {L"1.2", L""}};
    for (const Written& w : written) CHECK_MESSAGE(VersionForm(w.given) == w.written, th::Narrow(w.given));
    CHECK(NextVersion(t, L"2026,1218,931") == L"2026,1218,931,1");  // a missing part counts as 0
}

TEST_CASE("a logged-off user's mark goes into their hive before it is unloaded" * doctest::test_suite("campaign"))
{
    // the unload probe keeps the hives it loads: what the run wrote there before unloading them can be read
    REQUIRE(th::Args().size() > 2);
    const ProgramCopy probe(WindowsPath(th::Args()[2]), ProgramFilesX86() + L"\\CleanupVORN probe", L"unload_probe.exe",
                            false);
    REQUIRE(probe.ok());
    Machine m;
    REQUIRE(m.ok);
    struct Unload {
        ~Unload()
        {
            for (const std::wstring& name : UsersKeys(L"CleanupVORN-")) RegUnLoadKeyW(HKEY_USERS, name.c_str());
        }
    } unload;
    const CliRun run = RunCli(L"/allusers /A /nextlogon", {}, Handles::pipes, probe.Path());
    CHECK_MESSAGE(run.exitCode == 1, Joined(run.err));  // the hive stays loaded: that user fails
    const std::wstring version = Component()[L"Version"];
    REQUIRE(IsSetupVersion(version));
    CHECK(th::Last(BlockOf(run.out, kSidOff)) ==
          L"Marked as cleaned in campaign " + version + L": not cleaned again at logon.");
    const std::vector<std::wstring> left = UsersKeys(L"CleanupVORN-");
    REQUIRE_EQ(left.size(), size_t{1});
    CHECK(ValuesOf(HKEY_USERS, left[0] + L"\\" + kMark) == MarkOf(version));
    CHECK(!regfx::Exists(HKEY_USERS, left[0] + L"\\Software\\VORN"));
}
