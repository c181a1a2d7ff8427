// Reading and checking the command line, and its usage text.
#include "commandline.h"

#include "campaign.h"
#include "output.h"
#include "targets.h"
#include "text.h"

#include <windows.h>
#include <shellapi.h>

namespace {

// Turns the command line into a Command or into one error text that points to /?. ParseCommandLine
// splits the text, looks for a help switch, has ReadSwitch take the arguments one by one, and lets
// CheckCombination judge them together at the end. It stops at the first error, which can leave
// the Command partly filled, so callers must look at the error before they use it. File names
// become full paths and versions their plain form while they are read. The disk is only asked
// whether a name is a folder; the usage text below goes to the output or, where none is visible,
// to a message box.
const wchar_t* const kUsage[] = {
    L"Usage: CleanupVORN [/A [/backup:<file> | /backup:<dir>\\]] [/B | /undoB] [/log:<file>]",
    L"       CleanupVORN /check [/log:<file>]",
    L"       CleanupVORN /allusers (/A [/backup:<dir>\\] [/B | /undoB] | /check) [/log:<file>]",
    L"       CleanupVORN [/allusers] /restore:<file> | /restore:<dir>\\ [/log:<file>]",
    L"       CleanupVORN /allusers /A [/backup:<dir>\\] [/B | /undoB] /nextlogon[:<version>] [/log:<file>]",
    L"       CleanupVORN /allusers /nextlogon:off [/log:<file>]",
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
    L"  /restore:<file>  put a backup of the key back; only while the key does not exist",
    L"                   (with /allusers: <dir>\\, each user's newest backup in it that names their SID)",
    L"  /log:<file>      append this run to <file> (UTF-8)",
    L"  /allusers        the same for every user of the machine, each in that user's hive and folders;",
    L"                   as SYSTEM or an elevated administrator; a backup per user, " PRODUCT L"-<user>-...reg",
    L"  /nextlogon       with /allusers and actions: a campaign that cleans every user once, now where",
    L"                   their hive is here, else at their next logon (Active Setup); users cleaned in it",
    L"                   are marked in their hive and left alone by later runs of the same command;",
    L"                   :<version> (as 2026,1218,1) names the campaign alike on every machine",
    L"  /nextlogon:off   with /allusers: end the campaign; users not yet cleaned are no longer cleaned",
    L"  /logon:<version> what a campaign runs at a user's logon: the actions for that user, with a backup and",
    L"                   a log in %LOCALAPPDATA%\\CleanupVORN, and the user marked in the campaign <version>",
    L"  /?               this text",
    L"",
    L"Actions run in the order /A, /B, /undoB, each even when an earlier one failed.",
    L"Missing folders on the way to the backup or the log are made. When the log cannot take",
    L"its first line, nothing is done.",
    L"Run it in the context of the user whose settings are to be cleaned.",
    L"",
    L"Exit codes:",
    L"  0  every action done or nothing to do; /check: nothing to clean",
    L"  1  an action failed, the backup could not be written or restored, or the log is incomplete;",
    L"     /check: something to clean",
    L"  2  the command line is wrong, or the log file cannot be opened or written; nothing was touched",
    L"  3  runs as LocalSystem (without /allusers), LocalService or NetworkService; nothing was touched",
    L"  4  " PRODUCT L" is running (/A, /B, /undoB, /restore); nothing was touched; run again later",
    L"     (/allusers: for some user, whose things were not touched, and no user failed)",
    L"  5  /allusers without the rights of SYSTEM or an elevated administrator; nothing was touched",
};

// CommandLineToArgvW hands back the pointers and their strings as one block, so a single LocalFree
// releases both.
struct LocalTraits {
    static wchar_t** invalid() { return nullptr; }
    static void close(wchar_t** p) { LocalFree(static_cast<HLOCAL>(p)); }
};

// Works on its own copy, so the caller's argument keeps its spelling for messages.
std::wstring Lower(std::wstring text)
{
    CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

// An argument as a message shows it: quoted, and cut short when very long.
std::wstring Shown(const std::wstring& arg)
{
    // An argument of 100 characters is shown whole; one of 101 loses its last character and gets
    // "..." instead.
    constexpr size_t kMax = 100;
    const bool cut = arg.size() > kMax;
    return Cat({L"\"", std::wstring_view(arg).substr(0, kMax), cut ? L"..." : L"", L"\""});
}

// A relative name is resolved against the current directory at this moment, so a later change of
// directory does not move the file.
bool FullPath(const std::wstring& name, std::wstring& full)
{
    // With no buffer the call returns the size needed, its NUL included; the second call returns
    // the length without it. For "C:\a" that is 5, then 4.
    const DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0) return false;
    full.assign(n, L'\0');
    const DWORD got = GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
    // A result of `n` or more means the name no longer fits, as when the current directory changed
    // between the two calls.
    if (got == 0 || got >= n) return false;
    full.resize(got);
    return true;
}

std::wstring Error(std::initializer_list<std::wstring_view> what)
{
    // The inner Cat's string lives until the whole expression ends, so the outer Cat can still
    // read it through a view.
    return Cat({kProgram, L": ", Cat(what), L" (see /? for usage)"});
}

// The lower-case name of a switch argument: "/Backup:x" -> "backup".
std::wstring SwitchName(const std::wstring& arg)
{
    // Only the first colon ends the name; later ones, as in "/log:C:\x.log", belong to the value.
    // In "/Backup:x" the colon is at 7, so 6 characters are taken from position 1. `arg` must not
    // be empty, or substr would throw; ReadSwitch sees to that.
    const size_t colon = arg.find(L':');
    return Lower(arg.substr(1, colon == std::wstring::npos ? std::wstring::npos : colon - 1));
}

// The file name after the colon of `arg`; returns the error, or "". Windows'
// splitting turns "C:\dir\" into C:\dir": no file name can hold a quote, so
// a last one stands for that backslash, and one inside swallowed what followed.
std::wstring FileValue(const std::wstring& arg, size_t colon, std::wstring& value)
{
    value = arg.substr(colon + 1);
    // /backup:"C:\My Backups\" arrives as /backup:C:\My Backups" and gets its backslash back here.
    // This must come before the search for quotes below, which would refuse it.
    if (!value.empty() && value.back() == L'"') value.back() = L'\\';
    if (value.empty()) return Error({L"the file name of ", Shown(arg), L" is empty"});
    // With /backup:"C:\My Backups\" /B the value is C:\My Backups" /B: the second switch has
    // become part of the name, so the run is refused instead of going on without /B.
    if (value.find(L'"') != std::wstring::npos)
        return Error({L"the file name of ", Shown(arg),
                      L" holds a quote: a quoted name that ends in \\\" runs on into what follows; end it in "
                      L"\\\\\" instead"});
    return {};
}

// Reads one switch into `command`; returns the error, or "".
std::wstring ReadSwitch(const std::wstring& arg, Command& command)
{
    // The length is tested first, so arg[0] exists and a lone "/" is refused as well.
    if (arg.size() < 2 || (arg[0] != L'/' && arg[0] != L'-')) return Error({L"unknown argument ", Shown(arg)});
    const size_t colon = arg.find(L':');
    const std::wstring name = SwitchName(arg);

    struct Flag {
        const wchar_t* name;
        bool Command::* field;
    };
    // The names are in lower case because SwitchName lowers what was typed: /A and -a are the same
    // switch.
    static const Flag flags[] = {{L"a", &Command::removeSettings},
                                 {L"b", &Command::setAside},
                                 {L"undob", &Command::restore},
                                 {L"check", &Command::check},
                                 {L"allusers", &Command::allUsers}};
    for (const Flag& flag : flags) {
        if (name != flag.name) continue;
        // The colon alone is enough to refuse it, so "/A:" is an error too.
        if (colon != std::wstring::npos) return Error({L"the switch ", Shown(arg), L" takes no value"});
        if (command.*flag.field) return Error({L"the switch ", Shown(arg), L" is given twice"});
        command.*flag.field = true;
        return {};
    }

    if (name == L"nextlogon") {
        // /nextlogon and /nextlogon:off share one name, so either of them makes a second one an
        // error.
        if (command.nextLogon || command.nextLogonOff) return Error({L"the switch ", Shown(arg), L" is given twice"});
        if (colon == std::wstring::npos) {
            // Without a value campaignVersion stays empty, which tells this form from one that
            // names its campaign.
            command.nextLogon = true;
            return {};
        }
        const std::wstring value = arg.substr(colon + 1);
        if (IsSetupVersion(value)) {
            command.nextLogon = true;
            // Kept in plain form, so 2026,01218,01 and 2026,1218,1 name the same campaign with the
            // same text.
            command.campaignVersion = VersionForm(value);
            return {};
        }
        // An empty value, as in "/nextlogon:", is neither a version nor off and ends here too.
        if (Lower(value) != L"off")
            return Error({L"the switch ", Shown(arg),
                          L" takes off or a campaign's version, as in /nextlogon:off or /nextlogon:2026,1218,1"});
        command.nextLogonOff = true;
        return {};
    }
    if (name == L"logon") {
        // A version once read is never empty, so the text itself shows that the switch was given.
        if (!command.logonVersion.empty()) return Error({L"the switch ", Shown(arg), L" is given twice"});
        // A missing colon gives an empty version, which is none, so it gets the same message as a
        // bad one.
        const std::wstring version = colon == std::wstring::npos ? std::wstring() : arg.substr(colon + 1);
        if (!IsSetupVersion(version))
            return Error({L"the switch ", Shown(arg), L" needs a campaign's version, as in /logon:2026,1218,930,5"});
        command.logonVersion = VersionForm(version);
        return {};
    }
    // Picks the field by a pointer to member, so the checks below serve the three file switches
    // alike; null means that no switch has this name.
    std::wstring Command::* file = name == L"backup"    ? &Command::backupFile
                                   : name == L"log"     ? &Command::logFile
                                   : name == L"restore" ? &Command::restoreFile
                                                        : nullptr;
    if (!file) return Error({L"unknown switch ", Shown(arg)});
    if (colon == std::wstring::npos)
        return Error({L"the switch ", Shown(arg), L" needs a file name, as in /", name, L":<file>"});
    // FileValue and FullPath let no empty name through, so a field that is not empty was filled by
    // an earlier switch.
    if (!(command.*file).empty()) return Error({L"the switch ", Shown(arg), L" is given twice"});
    std::wstring value;
    if (const std::wstring error = FileValue(arg, colon, value); !error.empty()) return error;
    if (!FullPath(value, command.*file)) return Error({L"the file name of ", Shown(arg), L" cannot be used"});
    return {};
}

std::wstring CheckCombination(const Command& c, const std::vector<std::wstring>& args)
{
    // Finds the argument as the user typed it, so a message shows "-BACKUP:x" and not a tidied
    // form. SwitchName can be used here without a length check, since ReadSwitch has accepted
    // these arguments.
    auto named = [&](const wchar_t* name) {
        for (const std::wstring& arg : args)
            if (SwitchName(arg) == name) return Shown(arg);
        // Reached when the switch is not among the arguments; the message then shows its plain
        // name.
        return Shown(Cat({L"/", name}));
    };
    const bool action = c.removeSettings || c.setAside || c.restore;
    if (c.setAside && c.restore) return Error({named(L"undob"), L" cannot go with ", named(L"b")});
    // The campaign needs actions to put into its logon command, and /check and /restore are none
    // of them.
    if (c.nextLogon && (!c.allUsers || !action || c.check || !c.restoreFile.empty()))
        return Error({named(L"nextlogon"), L" goes only with /allusers and /A, /B or /undoB"});
    if (c.nextLogonOff && (!c.allUsers || action || c.check || !c.restoreFile.empty()))
        return Error({named(L"nextlogon"), L" goes only with /allusers, and with no action"});
    // /backup and /log are refused because SetLogonPlaces fills both fields later and would
    // overwrite them.
    if (!c.logonVersion.empty() &&
        (!action || c.allUsers || c.check || !c.backupFile.empty() || !c.logFile.empty() || !c.restoreFile.empty()))
        return Error({named(L"logon"), L" goes only with /A, /B or /undoB: its backup and log are the user's own"});
    // Must come before the test for "nothing to do", which would refuse /nextlogon:off for having
    // no action.
    if (c.nextLogonOff) return {};
    if (c.check && action) return Error({named(L"check"), L" changes nothing and cannot go with an action"});
    if (!c.backupFile.empty() && !c.removeSettings) return Error({named(L"backup"), L" goes only with /A"});
    if (!c.restoreFile.empty() && (action || c.check))
        return Error({named(L"restore"), L" cannot go with /A, /B, /undoB or /check"});
    // Catches switches that only say how or where, such as /allusers or /log alone.
    if (!action && !c.check && c.restoreFile.empty())
        return Error({L"nothing to do: give /A, /B, /undoB, /check or /restore"});
    if (!c.restoreFile.empty()) {
        const DWORD attributes = GetFileAttributesW(c.restoreFile.c_str());
        // A last backslash means a folder even when it does not exist; without one the name counts
        // as a folder only when one is there. So C:\Saved is a folder or a file depending on the
        // disk.
        const bool folder = c.restoreFile.back() == L'\\' ||
                            (attributes != INVALID_FILE_ATTRIBUTES && attributes & FILE_ATTRIBUTE_DIRECTORY);
        if (c.allUsers && !folder)
            return Error({named(L"restore"), L" must name a folder with ", named(L"allusers"),
                          L", as in /restore:<dir>\\: each user's newest backup in it is restored"});
        if (!c.allUsers && folder) return Error({named(L"restore"), L" must name a backup file, not a folder"});
    }
    // A last backslash is enough here, because missing folders on the way to a backup are made.
    // Without it the folder must exist already, or the name would be taken for a single file that
    // several users cannot share.
    if (c.allUsers && !c.backupFile.empty() && c.backupFile.back() != L'\\') {
        const DWORD attributes = GetFileAttributesW(c.backupFile.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return Error({named(L"backup"), L" must name a folder with ", named(L"allusers"),
                          L", as in /backup:<dir>\\: every user's backup is a file of its own"});
    }
    return {};
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(const wchar_t* commandLine)
{
    std::vector<std::wstring> args;
    // Needed because CommandLineToArgvW answers an empty string with the path of the running
    // program, which would look like an argument.
    if (!commandLine || !*commandLine) return args;
    int argc = 0;
    const UniqueHandle<wchar_t**, LocalTraits> argv(CommandLineToArgvW(commandLine, &argc));
    if (!argv) return args;
    // The strings are copied out before `argv` frees the block on return.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv.get()[i]);
    return args;
}

ParsedCommandLine ParseCommandLine(const wchar_t* commandLine)
{
    ParsedCommandLine parsed;
    std::vector<std::wstring> args = SplitCommandLine(commandLine);
    // The test is needed, since erasing from an empty vector is undefined.
    if (!args.empty()) args.erase(args.begin());  // the program itself
    parsed.hasArguments = !args.empty();
    // A pass of its own before any switch is read, so help wins over a mistake beside it: "/bogus
    // /?" shows the usage.
    for (const std::wstring& arg : args) {
        if (arg == L"/?" || arg == L"-?") {
            // Drops what the Command held and sets help alone; `error` is still empty here.
            parsed.command = Command{};
            parsed.command.help = true;
            return parsed;
        }
    }
    for (const std::wstring& arg : args) {
        parsed.error = ReadSwitch(arg, parsed.command);
        if (!parsed.error.empty()) return parsed;
    }
    // Without arguments the check is left out, as it would answer "nothing to do" where the window
    // should open.
    if (parsed.hasArguments) parsed.error = CheckCombination(parsed.command, args);
    return parsed;
}

void ShowUsage(Output& out)
{
    if (out.Visible()) {
        for (const wchar_t* line : kUsage) out.Line(line);
        return;
    }
    // With no visible output the lines are joined into one text for a message box, and the call
    // returns once the user closes it.
    std::wstring text;
    for (const wchar_t* line : kUsage) text.append(line).append(L"\n");
    MessageBoxW(nullptr, text.c_str(), kProgram, MB_OK | MB_ICONINFORMATION);
}
