#include "cli.h"

#include "account.h"
#include "actions.h"
#include "files.h"
#include "hive.h"
#include "output.h"
#include "profiles.h"
#include "regexport.h"
#include "running.h"
#include "runlog.h"
#include "text.h"
#include "treewatch.h"

#include <windows.h>
#include <shellapi.h>

namespace {

constexpr wchar_t kProgram[] = L"CleanupVORN";

const wchar_t* const kUsage[] = {
    L"Usage: CleanupVORN [/A [/backup:<file> | /backup:<dir>\\]] [/B | /undoB] [/log:<file>]",
    L"       CleanupVORN /check [/log:<file>]",
    L"       CleanupVORN /allusers (/A [/backup:<dir>\\] [/B | /undoB] | /check) [/log:<file>]",
    L"",
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the product name is joined in on purpose
    L"Cleans away what " PRODUCT L" keeps for the user who runs it. Without switches the window opens.",
    L"",
    L"  /A               delete HKEY_CURRENT_USER\\Software\\" PRODUCT L" with everything beneath it",
    L"  /backup:<file>   with /A: first save that key to <file>, a new .reg file for reg import",
    L"  /backup:<dir>\\   with /A: first save it to a new file " PRODUCT L"-YYYYMMDD-HHMMSS.reg in <dir> (-2, -3...",
    L"                   when that name is taken); the \\ may be left out when <dir> exists; quoted, the",
    L"                   name ends in \\\\\", as in /backup:\"C:\\My Backups\\\\\"",
    L"  /B               rename %LOCALAPPDATA%\\VirtualStore\\Program Files (x86)\\" PRODUCT L" to " PRODUCT L"bak",
    L"  /undoB           rename " PRODUCT L"bak back to " PRODUCT,
    L"  /check           change nothing; tell whether the key and both folders exist",
    L"  /log:<file>      append this run to <file> (UTF-8)",
    L"  /allusers        the same for every user of the machine, each in that user's hive and folders;",
    L"                   as SYSTEM or an elevated administrator; a backup per user, " PRODUCT L"-<user>-...reg",
    L"  /?               this text",
    L"",
    L"Actions run in the order /A, /B, /undoB, each even when an earlier one failed.",
    L"Missing folders on the way to the backup or the log are made. When the log cannot take",
    L"its first line, nothing is done.",
    L"Run it in the context of the user whose settings are to be cleaned.",
    L"",
    L"Exit codes:",
    L"  0  every action done or nothing to do; /check: nothing to clean",
    L"  1  an action failed, the backup could not be written, or the log is incomplete;",
    L"     /check: something to clean",
    L"  2  the command line is wrong, or the log file cannot be opened or written; nothing was touched",
    L"  3  runs as LocalSystem (without /allusers), LocalService or NetworkService; nothing was touched",
    L"  4  " PRODUCT L" is running (/A, /B, /undoB); nothing was touched; run again later",
    L"     (/allusers: for some user, whose things were not touched, and no user failed)",
    L"  5  /allusers without the rights of SYSTEM or an elevated administrator; nothing was touched",
};

struct LocalTraits {
    static wchar_t** invalid() { return nullptr; }
    static void close(wchar_t** p) { LocalFree(static_cast<HLOCAL>(p)); }
};

std::wstring Lower(std::wstring text)
{
    CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

// An argument as a message shows it: quoted, and cut short when very long.
std::wstring Shown(const std::wstring& arg)
{
    constexpr size_t kMax = 100;
    const bool cut = arg.size() > kMax;
    return Cat({L"\"", std::wstring_view(arg).substr(0, kMax), cut ? L"..." : L"", L"\""});
}

bool FullPath(const std::wstring& name, std::wstring& full)
{
    const DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0) return false;
    full.assign(n, L'\0');
    const DWORD got = GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n) return false;
    full.resize(got);
    return true;
}

std::wstring Error(std::initializer_list<std::wstring_view> what)
{
    return Cat({kProgram, L": ", Cat(what), L" (see /? for usage)"});
}

// The lower-case name of a switch argument: "/Backup:x" -> "backup".
std::wstring SwitchName(const std::wstring& arg)
{
    const size_t colon = arg.find(L':');
    return Lower(arg.substr(1, colon == std::wstring::npos ? std::wstring::npos : colon - 1));
}

// The file name after the colon of `arg`; returns the error, or "". Windows'
// splitting turns "C:\dir\" into C:\dir": no file name can hold a quote, so
// a last one stands for that backslash, and one inside swallowed what followed.
std::wstring FileValue(const std::wstring& arg, size_t colon, std::wstring& value)
{
    value = arg.substr(colon + 1);
    if (!value.empty() && value.back() == L'"') value.back() = L'\\';
    if (value.empty()) return Error({L"the file name of ", Shown(arg), L" is empty"});
    if (value.find(L'"') != std::wstring::npos)
        return Error({L"the file name of ", Shown(arg),
                      L" holds a quote: a quoted name that ends in \\\" runs on into what follows; end it in "
                      L"\\\\\" instead"});
    return {};
}

// Reads one switch into `command`; returns the error, or "".
std::wstring ReadSwitch(const std::wstring& arg, Command& command)
{
    if (arg.size() < 2 || (arg[0] != L'/' && arg[0] != L'-')) return Error({L"unknown argument ", Shown(arg)});
    const size_t colon = arg.find(L':');
    const std::wstring name = SwitchName(arg);

    struct Flag {
        const wchar_t* name;
        bool Command::* field;
    };
    static const Flag flags[] = {{L"a", &Command::removeSettings},
                                 {L"b", &Command::setAside},
                                 {L"undob", &Command::restore},
                                 {L"check", &Command::check},
                                 {L"allusers", &Command::allUsers}};
    for (const Flag& flag : flags) {
        if (name != flag.name) continue;
        if (colon != std::wstring::npos) return Error({L"the switch ", Shown(arg), L" takes no value"});
        if (command.*flag.field) return Error({L"the switch ", Shown(arg), L" is given twice"});
        command.*flag.field = true;
        return {};
    }

    std::wstring Command::* file = name == L"backup" ? &Command::backupFile
                                   : name == L"log"  ? &Command::logFile
                                                     : nullptr;
    if (!file) return Error({L"unknown switch ", Shown(arg)});
    if (colon == std::wstring::npos)
        return Error({L"the switch ", Shown(arg), L" needs a file name, as in /", name, L":<file>"});
    if (!(command.*file).empty()) return Error({L"the switch ", Shown(arg), L" is given twice"});
    std::wstring value;
    if (const std::wstring error = FileValue(arg, colon, value); !error.empty()) return error;
    if (!FullPath(value, command.*file)) return Error({L"the file name of ", Shown(arg), L" cannot be used"});
    return {};
}

std::wstring CheckCombination(const Command& c, const std::vector<std::wstring>& args)
{
    auto named = [&](const wchar_t* name) {
        for (const std::wstring& arg : args)
            if (SwitchName(arg) == name) return Shown(arg);
        return Shown(Cat({L"/", name}));
    };
    const bool action = c.removeSettings || c.setAside || c.restore;
    if (c.setAside && c.restore) return Error({named(L"undob"), L" cannot go with ", named(L"b")});
    if (c.check && action) return Error({named(L"check"), L" changes nothing and cannot go with an action"});
    if (!c.backupFile.empty() && !c.removeSettings) return Error({named(L"backup"), L" goes only with /A"});
    if (!action && !c.check) return Error({L"nothing to do: give /A, /B, /undoB or /check"});
    if (c.allUsers && !c.backupFile.empty() && c.backupFile.back() != L'\\') {
        const DWORD attributes = GetFileAttributesW(c.backupFile.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return Error({named(L"backup"), L" must name a folder with ", named(L"allusers"),
                          L", as in /backup:<dir>\\: every user's backup is a file of its own"});
    }
    return {};
}

// Whose state one pass of the actions cleans: the current user's, or with
// /allusers one user's hive and folders.
struct UserState {
    HKEY root = HKEY_CURRENT_USER;
    std::wstring keyShown = kSettingsKeyShown;  // as the lines name the key
    VirtualStore store;                         // read when a folder action or /check needs it
    std::wstring storeUnknown;                  // why `store` cannot be told; "": the current user's words
    std::wstring sid;                           // "": the current user
    std::wstring name;                          // DOMAIN\name, or the SID
};

UserState CurrentUser(const Command& command)
{
    UserState user;
    if (command.setAside || command.restore || command.check) user.store = LocateVirtualStore();
    return user;
}

bool KeyExists(HKEY root)
{
    UniqueKey key;
    return RegOpenKeyExW(root, kSettingsKey, REG_OPTION_OPEN_LINK, KEY_READ, key.put()) != ERROR_FILE_NOT_FOUND;
}

enum class CheckState {
    nothingToClean,
    somethingToClean,
    unknown,  // the folders cannot be checked
};

// /check: the key's and both folders' state.
CheckState Check(const UserState& user, Output& out)
{
    const bool keyExists = KeyExists(user.root);
    out.Line(Cat({SettingsKeyLine(user.keyShown), keyExists ? L" exists" : L" does not exist"}));

    const VirtualStore& store = user.store;
    if (!store.found) {
        out.Problem(user.storeUnknown.empty()
                        ? L"the local application data folder is unknown: the folders cannot be checked"
                        : Cat({user.storeUnknown, L": the folders cannot be checked"}));
        return keyExists ? CheckState::somethingToClean : CheckState::unknown;
    }
    bool folderExists = false;
    for (const std::wstring& dir : {store.dir, store.SetAside()}) {
        const bool exists = GetFileAttributesW(dir.c_str()) != INVALID_FILE_ATTRIBUTES;
        const DWORD error = GetLastError();
        const bool unknown = !exists && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
        out.Line(Cat({L"Directory \"", dir, L"\"",
                      exists    ? L" exists"
                      : unknown ? L" cannot be checked"
                                : L" does not exist"}));
        if (dir == store.dir) folderExists = exists || unknown;
    }
    return keyExists || folderExists ? CheckState::somethingToClean : CheckState::nothingToClean;
}

// The backup's file: the one named, or for a folder (named with a trailing
// backslash, or existing) the first of a numbered series of new files in it,
// VORN-YYYYMMDD-HHMMSS.reg after the run's start (VORN-<user>-... for
// another user's).
std::wstring BackupFile(const std::wstring& name, const SYSTEMTIME& t, const std::wstring& user, bool& numbered)
{
    const DWORD attributes = GetFileAttributesW(name.c_str());
    numbered = name.back() == L'\\' || (attributes != INVALID_FILE_ATTRIBUTES && attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (!numbered) return name;
    return Cat({name, name.back() == L'\\' ? L"" : L"\\", PRODUCT, L"-", user, user.empty() ? L"" : L"-",
                Padded(t.wYear, 4), Padded(t.wMonth, 2), Padded(t.wDay, 2), L"-", Padded(t.wHour, 2),
                Padded(t.wMinute, 2), Padded(t.wSecond, 2), L".reg"});
}

// What the actions did for one user.
struct Outcome {
    bool failed = false;   // some action failed
    bool changed = false;  // the key was removed or a folder renamed
};

// Another user's backup: readable by that user, and by nobody else but
// SYSTEM and the administrators, whatever the folder grants.
std::wstring BackupSecurity(const std::wstring& sid)
{
    return Cat({L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;", sid, L")"});
}

// The backup for /A, of the tree that /A then deletes: watched from before it
// is read until the deletion starts. A change meanwhile means another try,
// from the start (a file already written is removed first); after
// kBackupTries the backup fails and the key is kept. `watch` stays armed for
// the deletion that follows.
constexpr int kBackupTries = 3;

ExportResult BackupUnchanged(const UserState& user, const std::wstring& file, bool numbered, BackupOptions options,
                             TreeWatch& watch, std::wstring& written, std::wstring& error)
{
    options.watch = &watch;
    for (int attempt = 0; attempt < kBackupTries; ++attempt) {
        if (const DWORD code = watch.Start(user.root, kSettingsKey)) {
            if (code == ERROR_FILE_NOT_FOUND) return ExportResult::keyAbsent;
            error = Cat({L"cannot watch ", user.keyShown, L" for changes: ", SystemMessage(code)});
            return ExportResult::failed;
        }
        const ExportResult result =
            ExportRegistryTree(user.root, kSettingsKey, kSettingsKeyShown, file, numbered, options, written, error);
        if (result == ExportResult::changed) continue;
        if (result != ExportResult::written || !watch.Changed()) return result;
        // changed after the file was renamed into place: it no longer holds what would be deleted
        if (!DeleteFileW(written.c_str())) {
            error = Cat({user.keyShown, L" changed after it was saved, and \"", written, L"\" cannot be removed: ",
                         SystemMessage(GetLastError())});
            return ExportResult::failed;
        }
    }
    error = Cat({user.keyShown, L" changed while it was saved, ", Decimal(kBackupTries), L" times"});
    return ExportResult::failed;
}

// /A, after its backup when one is asked for.
void RemoveSettingsWithBackup(const Command& command, const SYSTEMTIME& started, const UserState& user, Output& out,
                              Outcome& outcome)
{
    const bool existed = KeyExists(user.root);
    TreeWatch watch;  // until the key is deleted
    if (!command.backupFile.empty()) {
        bool numbered = false;
        const std::wstring file =
            BackupFile(command.backupFile, started, user.sid.empty() ? L"" : FileNamePart(user.name), numbered);
        std::wstring written, error;
        // another user's: a comment naming them, and an access list of its own
        const NewSecurity security(user.sid.empty() ? std::wstring() : BackupSecurity(user.sid));
        BackupOptions options;
        if (!user.sid.empty()) {
            options.comment = Escaped(Cat({L"User ", user.name, L", ", user.sid}));
            options.security = security.Attributes();
        }
        ExportResult backup = ExportResult::failed;
        if (!user.sid.empty() && !options.security)
            error = Cat({L"no access list can be made for ", user.sid});
        else
            backup = BackupUnchanged(user, file, numbered, options, watch, written, error);
        if (backup == ExportResult::failed) {
            out.Problem(Cat({L"the backup could not be written (", error, L"): the registry key \"", user.keyShown,
                             L"\" is kept"}));
            outcome.failed = true;
            return;
        }
        if (backup == ExportResult::written)
            out.Line(Cat({SettingsKeyLine(user.keyShown), L" saved to \"", written, L"\""}));
        // a change while that line was written: the file stays, as it says, and so does the key
        if (backup == ExportResult::written && watch.Changed()) {
            out.Problem(Cat({L"the registry key \"", user.keyShown, L"\" changed after it was saved to \"", written,
                             L"\": it is kept"}));
            outcome.failed = true;
            return;
        }
    }
    const bool removed = RemoveSettings(user.root);
    for (const std::wstring& line : SettingsLines(removed, user.keyShown)) out.Line(line);
    outcome.failed |= !removed;
    outcome.changed |= existed && removed;
}

void Rename(RenameResult (*action)(const VirtualStore&), ReportLines (*lines)(const VirtualStore&, RenameResult),
            const UserState& user, Output& out, Outcome& outcome)
{
    const RenameResult result = action(user.store);
    for (const std::wstring& line : lines(user.store, result)) out.Line(line);
    if (!user.store.found)
        out.Problem(user.storeUnknown.empty() ? L"the local application data folder is unknown: nothing was renamed"
                                              : Cat({user.storeUnknown, L": nothing was renamed"}));
    outcome.failed |= result != RenameResult::renamed && result != RenameResult::sourceMissing;
    outcome.changed |= result == RenameResult::renamed;
}

Outcome Act(const Command& command, const SYSTEMTIME& started, const UserState& user, Output& out)
{
    Outcome outcome;
    if (command.removeSettings) RemoveSettingsWithBackup(command, started, user, out, outcome);
    if (command.setAside) Rename(SetAsideFolder, SetAsideLines, user, out, outcome);
    if (command.restore) Rename(RestoreFolder, RestoreLines, user, out, outcome);
    return outcome;
}

std::wstring RunningLine(const std::wstring& path, unsigned long pid)
{
    return Cat({PRODUCT, L" is running: \"", path, L"\" (process ", Decimal(pid), L")"});
}

void WarnUnknown(const std::wstring& unknown, Output& out)
{
    if (!unknown.empty())
        out.Problem(Cat({kProgram, L": cannot tell whether " PRODUCT L" is running (", unknown, L")"}));
}

// With the product running the actions touch nothing; /check says so after its lines.
int CheckOrAct(const Command& command, const SYSTEMTIME& started, Output& out)
{
    const RunningProduct product = FindRunningProduct();
    WarnUnknown(product.unknown, out);
    const std::wstring running = RunningLine(product.path, product.pid);
    const UserState user = CurrentUser(command);
    if (command.check) {
        const CheckState state = Check(user, out);
        if (product.running) out.Line(running);
        return state == CheckState::nothingToClean ? kExitDone : kExitFailed;
    }
    if (product.running) {
        out.Problem(
            Cat({kProgram, L": ", running, L"; nothing was touched. Run it again when " PRODUCT L" has ended."}));
        return kExitRunning;
    }
    return Act(command, started, user, out).failed ? kExitFailed : kExitDone;
}

// --- /allusers ---------------------------------------------------------------

// How the users of an /allusers run fared.
struct Tally {
    unsigned users = 0, cleaned = 0, nothing = 0, deferred = 0, failed = 0;
    unsigned toClean = 0, unknown = 0;  // /check
};

// One user's block after its first line: the same lines as for the current
// user, naming this user's key and folders.
void CleanUser(const Command& command, const SYSTEMTIME& started, const Profile& profile,
               const RunningProducts& running, Output& out, Tally& tally)
{
    const ProductProcess* vorn = running.For(profile.sid);
    if (vorn && !command.check) {
        out.Line(Cat({RunningLine(vorn->path, vorn->pid), vorn->user.empty() ? L", as a user that cannot be read" : L"",
                      L"; nothing of this user's was touched. Run it again when " PRODUCT L" has ended."}));
        ++tally.deferred;
        return;
    }
    UserHive hive;
    const UserHive::Status status = hive.Open(profile.sid, profile.folder);
    if (status == UserHive::Status::absent) {
        out.Line(L"No registry hive (NTUSER.DAT) in the profile folder: nothing to clean here.");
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
    if (command.setAside || command.restore || command.check)
        user.store = LocateUserVirtualStore(hive.Root(), profile.folder, user.storeUnknown);

    bool failed = false, changed = false;
    if (command.check) {
        const CheckState state = Check(user, out);
        if (vorn) out.Line(RunningLine(vorn->path, vorn->pid));
        ++(state == CheckState::somethingToClean ? tally.toClean
           : state == CheckState::unknown        ? tally.unknown
                                                 : tally.nothing);
    } else {
        const Outcome outcome = Act(command, started, user, out);
        failed = outcome.failed;
        changed = outcome.changed;
    }
    if (const DWORD error = hive.Unload()) {
        out.Problem(
            Cat({L"the registry hive \"", hive.File(), L"\" could not be unloaded (", SystemMessage(error), L")"}));
        failed = true;
    }
    if (!command.check) ++(failed ? tally.failed : changed ? tally.cleaned : tally.nothing);
}

std::wstring Summary(const Command& command, const Tally& t)
{
    wchar_t line[200];
    const int n =
        command.check
            ? wsprintfW(line, L"Users: %u, something to clean: %u, nothing to clean: %u, cannot be checked: %u",
                        t.users, t.toClean, t.nothing, t.unknown)
            : wsprintfW(line, L"Users: %u, cleaned: %u, nothing to clean: %u, deferred: %u, failed: %u", t.users,
                        t.cleaned, t.nothing, t.deferred, t.failed);
    return std::wstring(line, static_cast<size_t>(n));
}

// Every user of the machine, one block each, and a line that sums up.
int RunAllUsers(const Command& command, const SYSTEMTIME& started, Output& out)
{
    const StaleHives stale = UnloadStaleHives();
    for (const std::wstring& name : stale.unloaded)
        out.Line(Cat({L"Unloaded \"HKEY_USERS\\", name, L"\", left loaded by an earlier run that has ended"}));
    for (const std::wstring& kept : stale.kept)
        out.Problem(Cat({kProgram, L": \"HKEY_USERS\\", kept, L"\", left loaded by an earlier run, stays loaded"}));

    std::vector<Profile> profiles;
    std::wstring error;
    if (!ListProfiles(profiles, error)) {
        out.Problem(Cat({kProgram, L": the user profiles cannot be listed (", error, L"); nothing was touched"}));
        return kExitFailed;
    }
    const RunningProducts running = FindRunningProducts();
    WarnUnknown(running.unknown, out);

    // A folder made for the backups: SYSTEM and the administrators only. It is
    // removed again at the end when it is still empty.
    NewFolders backupFolders;
    if (command.removeSettings && !command.backupFile.empty()) {
        const NewSecurity folderSecurity(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
        backupFolders.Make(command.backupFile, folderSecurity.Attributes());
    }
    Tally tally;
    for (const Profile& profile : profiles) {
        if (tally.users++) out.Line(L"");
        out.Line(Cat({L"User ", profile.name, L" (", profile.sid, L"), profile folder \"", profile.folder, L"\""}));
        CleanUser(command, started, profile, running, out, tally);
    }
    out.Line(L"");
    out.Line(Summary(command, tally));
    if (command.check) return tally.toClean || tally.unknown ? kExitFailed : kExitDone;
    return tally.failed ? kExitFailed : tally.deferred ? kExitRunning : kExitDone;
}

void ShowUsage(Output& out)
{
    if (out.Visible()) {
        for (const wchar_t* line : kUsage) out.Line(line);
        return;
    }
    std::wstring text;
    for (const wchar_t* line : kUsage) text.append(line).append(L"\n");
    MessageBoxW(nullptr, text.c_str(), kProgram, MB_OK | MB_ICONINFORMATION);
}

// Opens the log and writes its first line through to the disk; when it
// cannot, says why on standard error and returns false.
bool StartLog(RunLog& log, const std::wstring& file, const wchar_t* commandLine, const SYSTEMTIME& started, Output& out)
{
    const DWORD openError = log.Open(file);
    const DWORD error = openError ? openError : log.Begin(commandLine, started);
    if (!error) return true;
    out.Problem(
        Cat({kProgram, L": the log file \"", file, openError ? L"\" cannot be opened (" : L"\" cannot be written (",
             SystemMessage(error), L"); nothing was touched"}));
    return false;
}

// A line that standard output or standard error could not take is said once,
// on standard error where that still works and in the log; the run exits
// with at least 1.
int EndOutput(int code, Output& out)
{
    struct Stream {
        const wchar_t* name;
        DWORD failure;
    };
    // both read before either is said: a failure in saying it is not said again
    const Stream streams[] = {{L"output", out.OutputFailure()}, {L"error", out.ErrorFailure()}};
    bool failed = false;
    for (const Stream& stream : streams) {
        if (!stream.failure) continue;
        failed = true;
        out.Problem(Cat({kProgram, L": standard ", stream.name, L" is incomplete: a line could not be written (",
                         SystemMessage(stream.failure), L")"}));
    }
    return failed && code == kExitDone ? kExitFailed : code;
}

// Ends the log with the exit code: what was written reaches the disk first, so
// that the last line names the code the run really ends with. A log that could
// not be written whole is said once on standard error, and the run exits with
// at least 1.
int EndLog(RunLog& log, const std::wstring& file, int code, Output& out)
{
    if (!log.IsOpen()) return code;
    log.Flush();
    if (log.Failure() && code == kExitDone) code = kExitFailed;
    log.End(code);
    if (!log.Failure()) return code;
    out.LogTo(nullptr);
    out.Problem(Cat({kProgram, L": the log file \"", file, L"\" is incomplete: a line could not be written (",
                     SystemMessage(log.Failure()), L")"}));
    return code == kExitDone ? kExitFailed : code;
}

// Service accounts: the registry and folders are no person's, so nothing is
// done; LocalSystem may clean every user instead.
int RefuseServiceAccount(Output& out)
{
    out.Problem(RunsAsLocalSystem()
                    ? Cat({kProgram, L": runs as LocalSystem, whose registry and folders belong to no person; "
                                     L"nothing was touched. Run it in the user's context, or give /allusers to "
                                     L"clean every user of the machine."})
                    : Cat({kProgram, L": runs as a service account (LocalSystem, LocalService or NetworkService), "
                                     L"whose registry and folders belong to no person; nothing was touched. Run it "
                                     L"in the user's context."}));
    return kExitServiceAccount;
}

// Once the log is open: who runs it (3), the rights that /allusers needs (5),
// then the work.
int Run(const Command& command, const SYSTEMTIME& started, Output& out)
{
    if (RunsAsServiceAccount() && !(command.allUsers && RunsAsLocalSystem())) return RefuseServiceAccount(out);
    if (!command.allUsers) return CheckOrAct(command, started, out);
    out.EscapeControls();
    if (const DWORD error = EnableHivePrivileges()) {
        out.Problem(Cat({kProgram,
                         L": /allusers needs SYSTEM or an elevated administrator: the rights to load "
                         L"other users' registry hives (SeBackupPrivilege, SeRestorePrivilege) cannot be "
                         L"enabled (",
                         SystemMessage(error), L"); nothing was touched"}));
        return kExitNoRights;
    }
    return RunAllUsers(command, started, out);
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(const wchar_t* commandLine)
{
    std::vector<std::wstring> args;
    if (!commandLine || !*commandLine) return args;
    int argc = 0;
    const UniqueHandle<wchar_t**, LocalTraits> argv(CommandLineToArgvW(commandLine, &argc));
    if (!argv) return args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv.get()[i]);
    return args;
}

ParsedCommandLine ParseCommandLine(const wchar_t* commandLine)
{
    ParsedCommandLine parsed;
    std::vector<std::wstring> args = SplitCommandLine(commandLine);
    if (!args.empty()) args.erase(args.begin());  // the program itself
    parsed.hasArguments = !args.empty();
    for (const std::wstring& arg : args) {
        if (arg == L"/?" || arg == L"-?") {
            parsed.command = Command{};
            parsed.command.help = true;
            return parsed;
        }
    }
    for (const std::wstring& arg : args) {
        parsed.error = ReadSwitch(arg, parsed.command);
        if (!parsed.error.empty()) return parsed;
    }
    if (parsed.hasArguments) parsed.error = CheckCombination(parsed.command, args);
    return parsed;
}

int RunCommandLine(const ParsedCommandLine& parsed, const wchar_t* commandLine)
{
    Output out;
    const Command& command = parsed.command;
    if (command.help) {
        ShowUsage(out);
        return EndOutput(kExitDone, out);
    }
    if (!parsed.error.empty()) {
        out.Problem(parsed.error);
        return EndOutput(kExitUsage, out);
    }
    SYSTEMTIME started;
    GetLocalTime(&started);
    RunLog log;
    if (!command.logFile.empty()) {
        if (!StartLog(log, command.logFile, commandLine, started, out)) return EndOutput(kExitUsage, out);
        out.LogTo(&log);
    }
    const int code = Run(command, started, out);
    return EndLog(log, command.logFile, EndOutput(code, out), out);
}
