// Every user of the machine (/allusers): each profile's hive loaded where
// needed, one user's pass in it, and the tally that sums up.
#include "everyuser.h"

#include "account.h"
#include "campaign.h"
#include "files.h"
#include "hive.h"
#include "profiles.h"
#include "regimport.h"
#include "running.h"
#include "safefolder.h"
#include "text.h"
#include "trust.h"
#include "userpass.h"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace {

// How the users of an /allusers run fared.
struct Tally {
    unsigned users = 0, cleaned = 0, nothing = 0, deferred = 0, failed = 0;
    unsigned toClean = 0, unknown = 0;  // /check
    unsigned marked = 0;                // cleaned in the campaign, before or now
};

// The place of a backup's name, VORN-<user>-YYYYMMDD-HHMMSS[-N].reg, among
// the others: "YYYYMMDDHHMMSS" and N, 4 digits; "" for any other name.
std::wstring BackupOrder(const wchar_t* file)
{
    static constexpr wchar_t kLead[] = PRODUCT L"-", kExtension[] = L".reg";
    constexpr size_t kLeadLength = std::size(kLead) - 1, kExtensionLength = std::size(kExtension) - 1;
    constexpr int kLeadCount = kLeadLength, kExtensionCount = kExtensionLength;
    constexpr size_t kStamp = 15;  // YYYYMMDD-HHMMSS
    std::wstring_view name(file);
    if (name.size() < kLeadLength + 2 + kStamp + kExtensionLength ||
        CompareStringOrdinal(file, kLeadCount, kLead, kLeadCount, TRUE) != CSTR_EQUAL ||
        CompareStringOrdinal(file + name.size() - kExtensionLength, kExtensionCount, kExtension, kExtensionCount,
                             TRUE) != CSTR_EQUAL)
        return {};
    name.remove_suffix(kExtensionLength);
    auto digits = [](std::wstring_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
    };
    std::wstring number = L"0001";
    const size_t dash = name.rfind(L'-');
    const std::wstring_view last = name.substr(dash + 1);
    if (dash != std::wstring_view::npos && last.size() <= 4 && digits(last) && last[0] != L'0' && last != L"1") {
        number = Padded(wcstoul(std::wstring(last).c_str(), nullptr, 10), 4);
        name = name.substr(0, dash);
    }
    if (name.size() < kLeadLength + 2 + kStamp) return {};
    const std::wstring_view stamp = name.substr(name.size() - kStamp);
    if (name[name.size() - kStamp - 1] != L'-' || stamp[8] != L'-' || !digits(stamp.substr(0, 8)) ||
        !digits(stamp.substr(9)))
        return {};
    return Cat({stamp.substr(0, 8), stamp.substr(9), number});
}

// A backup newer than the one restored that could not be opened safely (a
// link, a second name, others may change it), and why.
struct PassedOver {
    std::wstring order, file;
    DWORD error;
};

// The newest backup in the folder open as `folder` (`path`) whose comment
// names the user `sid`, listed through that handle and each opened relative
// to it: `newest` gets it open, and its full name is returned; "" when there
// is none, or the folder cannot be read (then `error` says why). `passed`
// gets the files newer than it that could not be opened.
std::wstring NewestBackupOf(HANDLE folder, const std::wstring& path, const std::wstring& sid, UniqueFile& newest,
                            DWORD& error, std::vector<PassedOver>& passed)
{
    error = NO_ERROR;
    std::wstring newestPath, newestOrder;
    alignas(8) BYTE buffer[16384];
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;; kind = FileFullDirectoryInfo) {
        if (!GetFileInformationByHandleEx(folder, kind, buffer, sizeof buffer)) {
            if (GetLastError() != ERROR_NO_MORE_FILES) error = GetLastError();
            break;
        }
        for (const BYTE* at = buffer;;) {
            const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
            const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            const std::wstring order = BackupOrder(name.c_str());
            if (!order.empty() && order > newestOrder && !(entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                std::wstring full = Cat({path, path.back() == L'\\' ? L"" : L"\\", name});
                UniqueFile file = OpenBackupIn(folder, full, CheckTrustedHandle);
                if (!file) passed.push_back({order, full, GetLastError()});
                if (file && BackupNamesUser(file.get(), sid)) {
                    newest = std::move(file);
                    newestPath = std::move(full);
                    newestOrder = order;
                }
            }
            if (!entry->NextEntryOffset) break;
            at += entry->NextEntryOffset;
        }
    }
    if (error) newest.reset();
    // every file newer than the one chosen was tried, whatever the listing's order
    passed.erase(std::remove_if(passed.begin(), passed.end(),
                                [&newestOrder](const PassedOver& p) { return p.order <= newestOrder; }),
                 passed.end());
    return error ? std::wstring() : newestPath;
}

// /restore for one user: the newest backup that names them, into their hive.
Outcome RestoreUser(HANDLE folder, const std::wstring& path, const UserState& user, Output& out)
{
    DWORD error = NO_ERROR;
    UniqueFile opened;
    std::vector<PassedOver> passed;
    const std::wstring file = NewestBackupOf(folder, path, user.sid, opened, error, passed);
    for (const PassedOver& p : passed)
        out.Problem(Cat({kProgram, L": the backup \"", p.file, L"\" is passed over (", SystemMessage(p.error), L")"}));
    Outcome outcome;
    if (error) {
        out.Problem(Cat({kProgram, L": the folder \"", path, L"\" cannot be read (", SystemMessage(error),
                         L"): nothing was restored"}));
        outcome.failed = true;
    } else if (file.empty()) {
        out.Line(Cat({L"No backup in \"", path, L"\" names this user's SID: nothing to restore."}));
    } else {
        outcome = RestoreSettings(user, file, out, opened.get());
    }
    return outcome;
}

// The folders that a run for every user keeps open.
struct Folder {
    HANDLE backup = nullptr;   // a privileged run's backup folder
    HANDLE restore = nullptr;  // /restore's folder, listable
    std::wstring restorePath;
};

// /restore's folder, opened once without following links and checked as the
// backup folder is, then open for listing; NO_ERROR, or why not.
DWORD OpenRestoreFolder(const std::wstring& path, UniqueFile& folder)
{
    UniqueFile walked;
    if (const DWORD error = OpenFolderNoLinks(path, L"", walked, CheckTrustedHandle)) return error;
    // the same folder again, not its path: for listing
    folder.reset(ReOpenFile(walked.get(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_BACKUP_SEMANTICS));
    return folder ? NO_ERROR : GetLastError();
}

// Closes the hive, unloading it when it was loaded for the run; false, with
// a line, when it stays loaded.
bool Unloaded(UserHive& hive, Output& out)
{
    const DWORD error = hive.Unload();
    if (error)
        out.Problem(
            Cat({L"the registry hive \"", hive.File(), L"\" could not be unloaded (", SystemMessage(error), L")"}));
    return !error;
}

// One user's block after its first line: the same lines as for the current
// user, naming this user's key and folders. In a campaign (`campaign`'s
// version not empty) the user's mark is read first, VORN running or not: a
// user cleaned in it is left alone, and one cleaned now is marked.
void CleanUser(const Command& command, const SYSTEMTIME& started, const Profile& profile,
               const RunningProducts& running, const Folder& folders, const Campaign& campaign, Output& out,
               Tally& tally)
{
    const ProductProcess* vorn = running.For(profile.sid);
    const bool inCampaign = !campaign.version.empty();
    UserHive hive;
    auto readable = [](UserHive::Status status) {
        return status == UserHive::Status::loaded || status == UserHive::Status::mounted;
    };
    UserHive::Status status = inCampaign ? hive.Open(profile.sid, profile.folder) : UserHive::Status::absent;
    if (inCampaign && readable(status) && IsMarked(hive.Root(), campaign.version)) {
        out.Line(Cat({L"Already cleaned in this campaign (", campaign.version, L"): nothing touched."}));
        ++tally.marked;
        ++(Unloaded(hive, out) ? tally.nothing : command.check ? tally.unknown : tally.failed);
        return;
    }
    if (vorn && !command.check) {
        out.Line(Cat({RunningLine(vorn->path, vorn->pid), vorn->user.empty() ? L", as a user that cannot be read" : L"",
                      L"; nothing of this user's was touched. Run it again when " PRODUCT L" has ended."}));
        ++(Unloaded(hive, out) ? tally.deferred : tally.failed);  // a campaign's hive, opened for the mark
        return;
    }
    if (!inCampaign) status = hive.Open(profile.sid, profile.folder);
    if (status == UserHive::Status::absent) {
        out.Line(command.restoreFile.empty()
                     ? L"No registry hive (NTUSER.DAT) in the profile folder: nothing to clean here."
                     : L"No registry hive (NTUSER.DAT) in the profile folder: nothing to restore here.");
        ++tally.nothing;
        return;
    }
    if (status == UserHive::Status::failed) {
        const std::wstring where = hive.File().empty() ? Cat({L"HKEY_USERS\\", profile.sid}) : hive.File();
        out.Problem(Cat({L"the registry hive \"", where, L"\" cannot be loaded (", hive.Error(),
                         L"): nothing of this user's was ", command.check ? L"checked" : L"touched"}));
        ++(command.check ? tally.unknown : tally.failed);
        return;
    }
    UserState user;
    user.root = hive.Root();
    user.keyShown = Cat({L"HKEY_USERS\\", profile.sid, L"\\", kSettingsKey});
    user.sid = profile.sid;
    user.name = profile.name;
    user.backupFolder = folders.backup;
    if (command.setAside || command.restore || command.check)
        user.store =
            LocateUserVirtualStore(hive.Root(), Cat({L"HKEY_USERS\\", profile.sid}), profile.folder, user.storeUnknown);

    bool failed = false, changed = false;
    if (command.check) {
        const CheckState state = Check(user, out);
        if (vorn) out.Line(RunningLine(vorn->path, vorn->pid));
        ++(state == CheckState::somethingToClean ? tally.toClean
           : state == CheckState::unknown        ? tally.unknown
                                                 : tally.nothing);
    } else {
        const Outcome outcome = command.restoreFile.empty()
                                    ? Act(command, started, user, out)
                                    : RestoreUser(folders.restore, folders.restorePath, user, out);
        failed = outcome.failed;
        changed = outcome.changed;
    }
    // the mark goes into the hive before it is unloaded
    if (inCampaign && !command.check && !failed) {
        if (const DWORD error = Mark(hive.Root(), campaign.version)) {
            out.Problem(MarkFailure(Cat({L"HKEY_USERS\\", profile.sid}), campaign.version, error));
            failed = true;
        } else {
            out.Line(L"");
            out.Line(Cat({L"Marked as cleaned in campaign ", campaign.version, L": not cleaned again at logon."}));
            ++tally.marked;
        }
    }
    if (!Unloaded(hive, out)) failed = true;
    if (!command.check) ++(failed ? tally.failed : changed ? tally.cleaned : tally.nothing);
}

// A campaign run registers the campaign, or finds it registered with the
// same actions (and version, when named) and continues it; kExitDone, or the
// exit code, with a line, when it cannot. A version named must be higher
// than `last`, the highest this machine registered, unless it continues.
int StartCampaign(const Command& command, const SYSTEMTIME& started, const std::wstring& last, Campaign& campaign,
                  Output& out)
{
    const std::wstring actions = CampaignActions(command);
    const std::wstring& named = command.campaignVersion;
    const bool registered = !campaign.version.empty();
    const bool sameVersion = registered && !named.empty() && CompareVersions(named, campaign.version) == 0;
    if (sameVersion && campaign.actions != actions) {
        out.Problem(Cat({kProgram, L": the campaign ", campaign.version, L" is registered with the actions ",
                         campaign.actions, L": name another version for other actions; no user was touched"}));
        return kExitUsage;
    }
    const bool same = registered && campaign.actions == actions && (named.empty() || sameVersion);
    // the highest version registered, the component's own included
    const std::wstring& highest = CompareVersions(campaign.version, last) > 0 ? campaign.version : last;
    if (!same && !named.empty() && !highest.empty() && CompareVersions(named, highest) <= 0) {
        out.Problem(Cat({kProgram, L": the campaign ", highest,
                         L" was registered on this machine: name a higher version; no user was touched"}));
        return kExitUsage;
    }
    Campaign next{same ? campaign.version : !named.empty() ? named : NextVersion(started, highest), actions, {}};
    next.stubPath = StubPathFor(OwnProgram(), actions, next.version);
    if (next.stubPath.size() > kMaxStubPath) {
        out.Problem(Cat({kProgram, L": the command to run at logon would be ",
                         Decimal(static_cast<unsigned long>(next.stubPath.size())), L" characters long, more than ",
                         Decimal(static_cast<unsigned long>(kMaxStubPath)),
                         L": keep the program in a folder with a shorter path; no user was touched"}));
        return kExitUsage;
    }
    if (same) out.Line(Cat({L"Campaign ", next.version, L" continues"}));
    if (!same || next.stubPath != campaign.stubPath) {
        if (const DWORD error = RegisterCampaign(next)) {
            out.Problem(Cat({kProgram, L": the campaign cannot be registered in \"HKEY_LOCAL_MACHINE\\", kComponents,
                             L"\\", kComponentName, L"\" (", SystemMessage(error), L"); no user was touched"}));
            return kExitFailed;
        }
        out.Line(Cat({L"Registered for the next logon of every user not cleaned now: ", next.stubPath}));
    }
    campaign = next;
    return kExitDone;
}

// /nextlogon:off: the component goes; users' marks stay, as Windows leaves them.
int EndCampaign(Output& out)
{
    Campaign campaign;
    DWORD error = ReadCampaign(campaign);
    if (!error) error = RemoveCampaign();
    if (error) {
        out.Problem(Cat({kProgram, L": the campaign cannot be ended (", SystemMessage(error), L")"}));
        return kExitFailed;
    }
    if (!campaign.version.empty())
        out.Line(Cat({L"Campaign ", campaign.version,
                      L" ended: users not cleaned in it are no longer cleaned at their next logon."}));
    if (campaign.halfRegistered) out.Line(L"Removed a campaign left half registered by a run that was stopped.");
    if (campaign.version.empty() && !campaign.halfRegistered) out.Line(L"No campaign is registered: nothing to end.");
    return kExitDone;
}

std::wstring CampaignLine(const Campaign& campaign, const Tally& t)
{
    return Cat({L"Campaign: ", campaign.version, L", actions ", campaign.actions, L"; cleaned: ", Decimal(t.marked),
                L", waiting for their next logon: ", Decimal(t.users - t.marked)});
}

std::wstring Summary(const Command& command, const Tally& t)
{
    wchar_t line[200];
    const int n =
        command.check
            ? wsprintfW(line, L"Users: %u, something to clean: %u, nothing to clean: %u, cannot be checked: %u",
                        t.users, t.toClean, t.nothing, t.unknown)
        : command.restoreFile.empty()
            ? wsprintfW(line, L"Users: %u, cleaned: %u, nothing to clean: %u, deferred: %u, failed: %u", t.users,
                        t.cleaned, t.nothing, t.deferred, t.failed)
            : wsprintfW(line, L"Users: %u, restored: %u, nothing to restore: %u, deferred: %u, failed: %u", t.users,
                        t.cleaned, t.nothing, t.deferred, t.failed);
    return std::wstring(line, static_cast<size_t>(n));
}

}  // namespace

// Every user of the machine, one block each, and a line that sums up.
int RunAllUsers(const Command& command, const SYSTEMTIME& started, Output& out)
{
    if (command.nextLogonOff) return EndCampaign(out);
    // /restore reads its folder through one handle, opened before anything is touched
    Folder folders;
    UniqueFile restoreFolder;
    if (!command.restoreFile.empty()) {
        folders.restorePath = command.restoreFile;
        while (folders.restorePath.size() > 3 && folders.restorePath.back() == L'\\') folders.restorePath.pop_back();
        if (const DWORD error = OpenRestoreFolder(folders.restorePath, restoreFolder)) {
            out.Problem(Cat({kProgram, L": the folder \"", folders.restorePath, L"\" cannot be opened (",
                             SystemMessage(error), L"); nothing was touched"}));
            return kExitUsage;
        }
        folders.restore = restoreFolder.get();
    }
    const StaleHives stale = UnloadStaleHives();
    for (const std::wstring& name : stale.unloaded)
        out.Line(Cat({L"Unloaded \"HKEY_USERS\\", name, L"\", left loaded by an earlier run that has ended"}));
    for (const StaleHives::Kept& kept : stale.kept)
        out.Problem(Cat({kProgram, L": \"HKEY_USERS\\", kept.name, L"\", left loaded by an earlier run, stays loaded (",
                         kept.reason, L")"}));

    std::vector<Profile> profiles;
    std::wstring error;
    if (!ListProfiles(profiles, error)) {
        out.Problem(Cat({kProgram, L": the user profiles cannot be listed (", error, L"); nothing was touched"}));
        return kExitFailed;
    }
    // the campaign this run continues or starts, or that /check counts
    Campaign campaign;
    if (command.nextLogon || command.check) {
        std::wstring last;
        DWORD readError = ReadCampaign(campaign);
        if (!readError && command.nextLogon) readError = ReadLastVersion(last);
        if (readError) {
            out.Problem(Cat({kProgram, L": whether a campaign is registered cannot be told (",
                             RegistryErrorText(readError), command.nextLogon ? L"); no user was touched" : L")"}));
            if (command.nextLogon) return kExitFailed;
        }
        if (command.nextLogon)
            if (const int code = StartCampaign(command, started, last, campaign, out)) return code;
    }
    ProductWatch watch;
    RunningProducts running = watch.Look();
    WarnUnknown(running.unknown, out);
    bool warned = !running.unknown.empty();

    // A folder made for the backups: SYSTEM and the administrators only. It is
    // removed again at the end when it is still empty. A privileged run keeps
    // it open, reached without links, for every user's backup.
    NewFolders backupFolders;
    UniqueFile backupFolder;  // declared after `backupFolders`: closed before they are removed
    if (command.removeSettings && !command.backupFile.empty()) {
        const NewSecurity folderSecurity(kAdminsOnlyFolder);
        if (!RunsPrivileged())
            backupFolders.Make(command.backupFile, folderSecurity.Attributes());
        else if (backupFolders.MakeGuarded(command.backupFile, folderSecurity.Attributes(), CheckTrustedHandle,
                                           backupFolder))
            backupFolder.reset();  // each user's backup then says why
    }
    Tally tally;
    for (const Profile& profile : profiles) {
        if (tally.users++) {
            out.Line(L"");
            // a pass over many hives takes long enough for a user to start the product meanwhile
            running = watch.Look();
            if (!warned) WarnUnknown(running.unknown, out);
            warned = warned || !running.unknown.empty();
        }
        out.Line(Cat({L"User ", profile.name, L" (", profile.sid, L"), profile folder \"", profile.folder, L"\""}));
        folders.backup = backupFolder ? backupFolder.get() : nullptr;
        CleanUser(command, started, profile, running, folders, campaign, out, tally);
    }
    backupFolder.reset();
    for (const std::wstring& stays : backupFolders.Remove()) out.Problem(Cat({kProgram, L": ", stays}));
    out.Line(L"");
    out.Line(Summary(command, tally));
    if (!campaign.version.empty()) out.Line(CampaignLine(campaign, tally));
    if (command.check) return tally.toClean || tally.unknown ? kExitFailed : kExitDone;
    return tally.failed ? kExitFailed : tally.deferred ? kExitRunning : kExitDone;
}
