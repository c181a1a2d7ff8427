#include "cli.h"

#include "account.h"
#include "actions.h"
#include "output.h"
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
    L"  3  runs as LocalSystem, LocalService or NetworkService; nothing was touched",
    L"  4  " PRODUCT L" is running (/A, /B, /undoB); nothing was touched; run again later",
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
                                 {L"check", &Command::check}};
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
    return {};
}

// /check: 0 when neither the key nor the folder exists.
int Check(Output& out)
{
    UniqueKey key;
    const bool keyExists = RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, REG_OPTION_OPEN_LINK, KEY_READ, key.put()) !=
                           ERROR_FILE_NOT_FOUND;
    out.Line(Cat({kSettingsKeyLine, keyExists ? L" exists" : L" does not exist"}));

    const VirtualStore store = LocateVirtualStore();
    if (!store.found) {
        out.Problem(L"the local application data folder is unknown: the folders cannot be checked");
        return kExitFailed;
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
    return keyExists || folderExists ? kExitFailed : kExitDone;
}

// The backup's file: the one named, or for a folder (named with a trailing
// backslash, or existing) the first of a numbered series of new files in it,
// VORN-YYYYMMDD-HHMMSS.reg after the run's start.
std::wstring BackupFile(const std::wstring& name, const SYSTEMTIME& t, bool& numbered)
{
    const DWORD attributes = GetFileAttributesW(name.c_str());
    numbered = name.back() == L'\\' || (attributes != INVALID_FILE_ATTRIBUTES && attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (!numbered) return name;
    return Cat({name, name.back() == L'\\' ? L"" : L"\\", PRODUCT, L"-", Padded(t.wYear, 4), Padded(t.wMonth, 2),
                Padded(t.wDay, 2), L"-", Padded(t.wHour, 2), Padded(t.wMinute, 2), Padded(t.wSecond, 2), L".reg"});
}

// The backup for /A, of the tree that /A then deletes: watched from before it
// is read until the deletion starts. A change meanwhile means another try,
// from the start (a file already written is removed first); after
// kBackupTries the backup fails and the key is kept. `watch` stays armed for
// the deletion that follows.
constexpr int kBackupTries = 3;

ExportResult BackupUnchanged(const std::wstring& file, bool numbered, TreeWatch& watch, std::wstring& written,
                             std::wstring& error)
{
    BackupOptions options;
    options.watch = &watch;
    for (int attempt = 0; attempt < kBackupTries; ++attempt) {
        if (const DWORD code = watch.Start(HKEY_CURRENT_USER, kSettingsKey)) {
            if (code == ERROR_FILE_NOT_FOUND) return ExportResult::keyAbsent;
            error = Cat({L"cannot watch ", kSettingsKeyShown, L" for changes: ", SystemMessage(code)});
            return ExportResult::failed;
        }
        const ExportResult result = ExportRegistryTree(HKEY_CURRENT_USER, kSettingsKey, kSettingsKeyShown, file,
                                                       numbered, options, written, error);
        if (result == ExportResult::changed) continue;
        if (result != ExportResult::written || !watch.Changed()) return result;
        // changed after the file was renamed into place: it no longer holds what would be deleted
        if (!DeleteFileW(written.c_str())) {
            error = Cat({kSettingsKeyShown, L" changed after it was saved, and \"", written, L"\" cannot be removed: ",
                         SystemMessage(GetLastError())});
            return ExportResult::failed;
        }
    }
    error = Cat({kSettingsKeyShown, L" changed while it was saved, ", Decimal(kBackupTries), L" times"});
    return ExportResult::failed;
}

// /A, after its backup when one is asked for; false when the key is still there.
bool RemoveSettingsWithBackup(const Command& command, const SYSTEMTIME& started, Output& out)
{
    TreeWatch watch;  // until the key is deleted
    if (!command.backupFile.empty()) {
        bool numbered = false;
        const std::wstring file = BackupFile(command.backupFile, started, numbered);
        std::wstring written, error;
        const ExportResult backup = BackupUnchanged(file, numbered, watch, written, error);
        if (backup == ExportResult::failed) {
            out.Problem(Cat({L"the backup could not be written (", error, L"): the registry key \"", kSettingsKeyShown,
                             L"\" is kept"}));
            return false;
        }
        if (backup == ExportResult::written) out.Line(Cat({kSettingsKeyLine, L" saved to \"", written, L"\""}));
        // a change while that line was written: the file stays, as it says, and so does the key
        if (backup == ExportResult::written && watch.Changed()) {
            out.Problem(Cat({L"the registry key \"", kSettingsKeyShown, L"\" changed after it was saved to \"", written,
                             L"\": it is kept"}));
            return false;
        }
    }
    const bool removed = RemoveSettings();
    for (const std::wstring& line : SettingsLines(removed)) out.Line(line);
    return removed;
}

bool Rename(RenameResult (*action)(const VirtualStore&), ReportLines (*lines)(const VirtualStore&, RenameResult),
            const VirtualStore& store, Output& out)
{
    const RenameResult result = action(store);
    for (const std::wstring& line : lines(store, result)) out.Line(line);
    if (!store.found) out.Problem(L"the local application data folder is unknown: nothing was renamed");
    return result == RenameResult::renamed || result == RenameResult::sourceMissing;
}

int Act(const Command& command, const SYSTEMTIME& started, Output& out)
{
    bool ok = true;
    if (command.removeSettings) ok &= RemoveSettingsWithBackup(command, started, out);
    if (command.setAside || command.restore) {
        const VirtualStore store = LocateVirtualStore();
        if (command.setAside) ok &= Rename(SetAsideFolder, SetAsideLines, store, out);
        if (command.restore) ok &= Rename(RestoreFolder, RestoreLines, store, out);
    }
    return ok ? kExitDone : kExitFailed;
}

// With the product running the actions touch nothing; /check says so after its lines.
int CheckOrAct(const Command& command, const SYSTEMTIME& started, Output& out)
{
    const RunningProduct product = FindRunningProduct();
    if (!product.unknown.empty())
        out.Problem(Cat({kProgram, L": cannot tell whether " PRODUCT L" is running (", product.unknown, L")"}));
    const std::wstring running =
        Cat({PRODUCT, L" is running: \"", product.path, L"\" (process ", Decimal(product.pid), L")"});
    if (command.check) {
        const int code = Check(out);
        if (product.running) out.Line(running);
        return code;
    }
    if (product.running) {
        out.Problem(
            Cat({kProgram, L": ", running, L"; nothing was touched. Run it again when " PRODUCT L" has ended."}));
        return kExitRunning;
    }
    return Act(command, started, out);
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

// Service accounts: the registry and folders are no person's, so nothing is done.
int RefuseServiceAccount(Output& out)
{
    out.Problem(
        Cat({kProgram, L": runs as a service account (LocalSystem, LocalService or NetworkService), whose registry and "
                       L"folders belong to no person; nothing was touched. Run it in the user's context."}));
    return kExitServiceAccount;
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
    const int code = RunsAsServiceAccount() ? RefuseServiceAccount(out) : CheckOrAct(command, started, out);
    return EndLog(log, command.logFile, EndOutput(code, out), out);
}
