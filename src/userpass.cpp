// One user's pass: /check, or the actions with the backup that is watched
// until the deletion.
#include "userpass.h"

#include "actions.h"
#include "files.h"
#include "profiles.h"
#include "regexport.h"
#include "regimport.h"
#include "account.h"
#include "running.h"
#include "safefolder.h"
#include "text.h"
#include "trust.h"
#include "treewatch.h"

namespace {

UserState CurrentUser(const Command& command)
{
    UserState user;
    if (command.setAside || command.restore || command.check) user.store = LocateVirtualStore();
    return user;
}

// VORN below `software` (from OpenSettingsParent), or it cannot be told not to be.
bool KeyExists(HKEY software)
{
    UniqueKey key;
    return RegOpenKeyExW(software, kSettingsName, REG_OPTION_OPEN_LINK, KEY_READ, key.put()) != ERROR_FILE_NOT_FOUND;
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

ExportResult BackupUnchanged(const UserState& user, HKEY software, const std::wstring& file, bool numbered,
                             BackupOptions options, TreeWatch& watch, std::wstring& written, std::wstring& error)
{
    options.watch = &watch;
    UniqueFile kept;  // a privileged run's file written, open for its removal
    options.writtenFile = &kept;
    for (int attempt = 0; attempt < kBackupTries; ++attempt) {
        if (const DWORD code = watch.Start(software, kSettingsName)) {
            if (code == ERROR_FILE_NOT_FOUND) return ExportResult::keyAbsent;
            error = Cat({L"cannot watch ", user.keyShown, L" for changes: ", SystemMessage(code)});
            return ExportResult::failed;
        }
        const ExportResult result =
            ExportRegistryTree(software, kSettingsName, kSettingsKeyShown, file, numbered, options, written, error);
        if (result == ExportResult::changed) continue;
        if (result != ExportResult::written || !watch.Changed()) return result;
        // changed after the file was renamed into place: it no longer holds what would be deleted
        // (through its handle, where it still is, when it was kept open; else by its name)
        const DWORD why = kept                           ? RemoveWhereItIs(kept, written)
                          : DeleteFileW(written.c_str()) ? NO_ERROR
                                                         : GetLastError();
        kept.reset();
        if (why) {
            error = Cat({user.keyShown, L" changed after it was saved, and \"", written, L"\" cannot be removed: ",
                         SystemMessage(why)});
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
    // Software opened once, not through a link: the backup and the deletion below it stay in this user's hive.
    UniqueKey software;
    const DWORD opened = OpenSettingsParent(user.root, software);
    if (opened != NO_ERROR && opened != ERROR_FILE_NOT_FOUND) {
        if (opened != kErrorLinkOnTheWay && !command.backupFile.empty()) {
            out.Problem(Cat({L"the backup could not be written (cannot watch ", user.keyShown, L" for changes: ",
                             SystemMessage(opened), L"): the registry key \"", user.keyShown, L"\" is kept"}));
        } else {
            for (const std::wstring& line : SettingsLines(false, user.keyShown)) out.Line(line);
            if (opened == kErrorLinkOnTheWay) out.Line(SettingsParentLinkLine(user.keyShown));
        }
        outcome.failed = true;
        return;
    }
    if (opened == ERROR_FILE_NOT_FOUND) {  // nor VORN below it
        for (const std::wstring& line : SettingsLines(true, user.keyShown)) out.Line(line);
        return;
    }
    const bool existed = KeyExists(software.get());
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
            options.folder = user.backupFolder;
            options.check = CheckTrustedHandle;
        }
        ExportResult backup = ExportResult::failed;
        if (!user.sid.empty() && !options.security)
            error = Cat({L"no access list can be made for ", user.sid});
        else
            backup = BackupUnchanged(user, software.get(), file, numbered, options, watch, written, error);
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
    const bool removed = RemoveSettingsBelow(software.get());
    for (const std::wstring& line : SettingsLines(removed, user.keyShown)) out.Line(line);
    outcome.failed |= !removed;
    outcome.changed |= existed && removed;
}

// Another user's folders outside their own profile folder: used only when
// that user owns them, as shown on the open folder.
bool OutsideProfile(const UserState& user)
{
    return !user.sid.empty() && !LiesBelow(user.store.dir, user.store.guardRoot);
}

// The owner check of such a folder, its result kept in `refused`.
struct OwnerCheck {
    const UserState& user;
    DWORD& refused;

    EntryCheck Entry() const { return OutsideProfile(user) ? EntryCheck{&Run, this} : EntryCheck{}; }

private:
    static DWORD Run(HANDLE opened, const void* self)
    {
        const auto& c = *static_cast<const OwnerCheck*>(self);
        return c.refused = CheckOwnedBy(opened, c.user.sid);
    }
};

// `Directory "<dir>" lies outside this user's profile folder and ...`
std::wstring NotTheirsLine(const std::wstring& dir, DWORD refused)
{
    return Cat({L"Directory \"", dir, L"\" lies outside this user's profile folder and ",
                refused == kErrorNotOwner ? L"is not owned by this user"
                                          : Cat({L"its owner cannot be read (", SystemMessage(refused), L")"})});
}

// [ B ] (`setAside`) or undo [ B ]; another user's folder outside their profile
// folder is renamed only when it passes the owner check on its open handle.
void Rename(bool setAside, const UserState& user, Output& out, Outcome& outcome)
{
    const VirtualStore& store = user.store;
    const std::wstring from = setAside ? store.dir : store.SetAside();
    const std::wstring to = setAside ? store.SetAside() : store.dir;
    RenameResult result = RenameResult::failed;
    DWORD refused = NO_ERROR;
    if (store.found && OutsideProfile(user)) {
        const DWORD error =
            RenameNoLinks(from, to.substr(to.rfind(L'\\') + 1), store.guardRoot, OwnerCheck{user, refused}.Entry());
        result = error == NO_ERROR                                                ? RenameResult::renamed
                 : error == kErrorLinkOnTheWay                                    ? RenameResult::linkRefused
                 : error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? RenameResult::sourceMissing
                                                                                  : RenameResult::failed;
    } else {
        result = setAside ? SetAsideFolder(store) : RestoreFolder(store);
    }
    for (const std::wstring& line : setAside ? SetAsideLines(store, result) : RestoreLines(store, result))
        out.Line(line);
    if (refused) out.Line(Cat({NotTheirsLine(from, refused), L": nothing was renamed"}));
    if (!store.found)
        out.Problem(user.storeUnknown.empty() ? L"the local application data folder is unknown: nothing was renamed"
                                              : Cat({user.storeUnknown, L": nothing was renamed"}));
    outcome.failed |= result != RenameResult::renamed && result != RenameResult::sourceMissing;
    outcome.changed |= result == RenameResult::renamed;
}

enum class FolderState {
    exists,
    missing,
    unknown,  // cannot be told
    refused,  // a link on the way, or not the user's: `why` says so
};

// Whether a VirtualStore folder exists: by its path for the user's own
// unelevated run, else reached as the rename reaches it, following no link.
FolderState SeeFolder(const UserState& user, const std::wstring& dir, std::wstring& why)
{
    const VirtualStore& store = user.store;
    if (!store.guarded) {
        const bool exists = GetFileAttributesW(dir.c_str()) != INVALID_FILE_ATTRIBUTES;
        const DWORD error = GetLastError();
        return exists                                                           ? FolderState::exists
               : error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FolderState::missing
                                                                                : FolderState::unknown;
    }
    DWORD refused = NO_ERROR;
    const DWORD error = ProbeNoLinks(dir, store.guardRoot, OwnerCheck{user, refused}.Entry());
    if (error == NO_ERROR) return FolderState::exists;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return FolderState::missing;
    if (refused) {
        why = Cat({NotTheirsLine(dir, refused), L": it was not checked"});
        return FolderState::refused;
    }
    if (error != kErrorLinkOnTheWay) return FolderState::unknown;
    std::wstring link = FirstLinkOnTheWay(dir, store.guardRoot);
    why = Cat({L"Directory \"", link.empty() ? dir : link, L"\" is a link: it was not followed"});
    return FolderState::refused;
}

}  // namespace

// /check: the key's and both folders' state.
CheckState Check(const UserState& user, Output& out)
{
    UniqueKey software;
    const DWORD opened = OpenSettingsParent(user.root, software);
    const bool keyLink = opened == kErrorLinkOnTheWay;
    const bool keyExists = opened == NO_ERROR ? KeyExists(software.get()) : !keyLink && opened != ERROR_FILE_NOT_FOUND;
    out.Line(Cat({SettingsKeyLine(user.keyShown), keyLink     ? L" cannot be checked"
                                                  : keyExists ? L" exists"
                                                              : L" does not exist"}));
    if (keyLink) out.Problem(SettingsParentLinkLine(user.keyShown));

    const VirtualStore& store = user.store;
    if (!store.found) {
        out.Problem(user.storeUnknown.empty()
                        ? L"the local application data folder is unknown: the folders cannot be checked"
                        : Cat({user.storeUnknown, L": the folders cannot be checked"}));
        return keyExists ? CheckState::somethingToClean : CheckState::unknown;
    }
    bool folderExists = false, folderRefused = false;
    for (const std::wstring& dir : {store.dir, store.SetAside()}) {
        std::wstring why;
        const FolderState state = SeeFolder(user, dir, why);
        out.Line(Cat({L"Directory \"", dir, L"\"",
                      state == FolderState::exists    ? L" exists"
                      : state == FolderState::missing ? L" does not exist"
                                                      : L" cannot be checked"}));
        if (!why.empty()) out.Problem(why);
        if (dir != store.dir) continue;
        folderExists = state == FolderState::exists || state == FolderState::unknown;
        folderRefused = state == FolderState::refused;
    }
    return keyExists || folderExists  ? CheckState::somethingToClean
           : keyLink || folderRefused ? CheckState::unknown
                                      : CheckState::nothingToClean;
}

Outcome Act(const Command& command, const SYSTEMTIME& started, const UserState& user, Output& out)
{
    Outcome outcome;
    if (command.removeSettings) RemoveSettingsWithBackup(command, started, user, out, outcome);
    if (command.setAside) Rename(true, user, out, outcome);
    if (command.restore) Rename(false, user, out, outcome);
    if (!command.restoreFile.empty()) outcome = RestoreSettings(user, command.restoreFile, out);
    return outcome;
}

Outcome RestoreSettings(const UserState& user, const std::wstring& file, Output& out, HANDLE opened)
{
    Outcome outcome;
    outcome.failed = true;
    UniqueFile own;
    if (!opened) {
        own = OpenBackup(file, RunsPrivileged() || !user.sid.empty(), user.sid.empty() ? nullptr : CheckTrustedHandle);
        if (!own) {
            out.Problem(Cat({kProgram, L": the backup \"", file, L"\" cannot be opened (",
                             SystemMessage(GetLastError()), L"): nothing was restored"}));
            return outcome;
        }
        opened = own.get();
    }
    ImportReport report;
    const ImportResult result = ImportRegistryTree(user.root, kSettingsKey, opened, report);
    const std::wstring parent = user.keyShown.substr(0, user.keyShown.rfind(L'\\'));
    for (const std::wstring& stale : report.staleRemoved)
        out.Line(Cat({L"Removed \"", parent, L"\\", stale, L"\", left by an earlier /restore that has ended"}));
    switch (result) {
    case ImportResult::restored:
        out.Line(Cat({SettingsKeyLine(user.keyShown), L" restored from \"", file, L"\"",
                      report.linksLeftOut ? Cat({L" (", Decimal(report.linksLeftOut),
                                                 L" registry links named in the backup were left out)"})
                                          : std::wstring()}));
        outcome.failed = false;
        outcome.changed = true;
        break;
    case ImportResult::keyExists:
        out.Problem(Cat({kProgram, L": the registry key \"", user.keyShown, L"\" exists: nothing was restored from \"",
                         file, L"\". Run /A first if the backup should replace it."}));
        break;
    case ImportResult::refused:
        out.Problem(
            Cat({kProgram, L": the backup \"", file, L"\" is refused (", report.error, L"): nothing was restored"}));
        break;
    case ImportResult::failed:
        out.Problem(Cat({kProgram, L": the registry key \"", user.keyShown, L"\" could not be restored from \"", file,
                         L"\" (", report.error, L"): nothing was restored"}));
        break;
    }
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
