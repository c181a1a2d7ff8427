#include "cli.h"

#include "account.h"
#include "actions.h"
#include "output.h"
#include "regexport.h"
#include "runlog.h"
#include "text.h"

#include <windows.h>
#include <shellapi.h>

namespace {

constexpr wchar_t kProgram[] = L"CleanupVORN";

const wchar_t* const kUsage[] = {
    L"Usage: CleanupVORN [/A [/backup:<file>]] [/B | /undoB] [/log:<file>]",
    L"       CleanupVORN /check [/log:<file>]",
    L"",
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the product name is joined in on purpose
    L"Cleans away what " PRODUCT L" keeps for the user who runs it. Without switches the window opens.",
    L"",
    L"  /A               delete HKEY_CURRENT_USER\\Software\\" PRODUCT L" with everything beneath it",
    L"  /backup:<file>   with /A: first save that key to <file>, a new .reg file for reg import",
    L"  /B               rename %LOCALAPPDATA%\\VirtualStore\\Program Files (x86)\\" PRODUCT L" to " PRODUCT L"bak",
    L"  /undoB           rename " PRODUCT L"bak back to " PRODUCT,
    L"  /check           change nothing; tell whether the key and both folders exist",
    L"  /log:<file>      append this run to <file> (UTF-8)",
    L"  /?               this text",
    L"",
    L"Actions run in the order /A, /B, /undoB, each even when an earlier one failed.",
    L"Run it in the context of the user whose settings are to be cleaned.",
    L"",
    L"Exit codes:",
    L"  0  every action done or nothing to do; /check: nothing to clean",
    L"  1  an action failed (or the backup could not be written); /check: something to clean",
    L"  2  the command line is wrong, or the log file cannot be opened; nothing was touched",
    L"  3  runs as LocalSystem, LocalService or NetworkService; nothing was touched",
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
    const std::wstring value = arg.substr(colon + 1);
    if (value.empty()) return Error({L"the file name of ", Shown(arg), L" is empty"});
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

// /A, after its backup when one is asked for; false when the key is still there.
bool RemoveSettingsWithBackup(const Command& command, Output& out)
{
    if (!command.backupFile.empty()) {
        std::wstring error;
        const ExportResult backup =
            ExportRegistryTree(HKEY_CURRENT_USER, kSettingsKey, kSettingsKeyShown, command.backupFile, error);
        if (backup == ExportResult::failed) {
            out.Problem(Cat({L"the backup could not be written (", error, L"): the ", kSettingsKeyLine, L" is kept"}));
            return false;
        }
        if (backup == ExportResult::written)
            out.Line(Cat({kSettingsKeyLine, L" saved to \"", command.backupFile, L"\""}));
    }
    const bool removed = RemoveSettings();
    for (const std::wstring& line : SettingsLines(removed)) out.Line(line);
    return removed;
}

bool Rename(RenameResult (*action)(const VirtualStore&), ReportLines (*lines)(const VirtualStore&, bool),
            const VirtualStore& store, Output& out)
{
    const RenameResult result = action(store);
    for (const std::wstring& line : lines(store, result == RenameResult::renamed)) out.Line(line);
    if (!store.found) out.Problem(L"the local application data folder is unknown: nothing was renamed");
    return result != RenameResult::failed;
}

int Act(const Command& command, Output& out)
{
    bool ok = true;
    if (command.removeSettings) ok &= RemoveSettingsWithBackup(command, out);
    if (command.setAside || command.restore) {
        const VirtualStore store = LocateVirtualStore();
        if (command.setAside) ok &= Rename(SetAsideFolder, SetAsideLines, store, out);
        if (command.restore) ok &= Rename(RestoreFolder, RestoreLines, store, out);
    }
    return ok ? kExitDone : kExitFailed;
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
        return kExitDone;
    }
    if (!parsed.error.empty()) {
        out.Problem(parsed.error);
        return kExitUsage;
    }
    if (RunsAsServiceAccount()) {
        out.Problem(Cat(
            {kProgram, L": runs as a service account (LocalSystem, LocalService or NetworkService), whose registry and "
                       L"folders belong to no person; nothing was touched. Run it in the user's context."}));
        return kExitServiceAccount;
    }
    RunLog log;
    if (!command.logFile.empty()) {
        if (!log.Open(command.logFile)) {
            out.Problem(Cat({kProgram, L": the log file \"", command.logFile, L"\" cannot be opened (",
                             SystemMessage(GetLastError()), L")"}));
            return kExitUsage;
        }
        log.Begin(commandLine);
        out.LogTo(&log);
    }
    const int code = command.check ? Check(out) : Act(command, out);
    log.End(code);
    return code;
}
