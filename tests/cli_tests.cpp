// The command line, as scripts and device-management tools use it: parsing,
// exit codes, output lines, the log, and the registry and folders afterwards.
#include "app.h"
#include "clirun.h"
#include "diskfixture.h"
#include "folderfixture.h"
#include "programcopy.h"
#include "testing.h"
#include "regfixture.h"
#include "support/state.h"

#include "account.h"
#include "cli.h"
#include "running.h"
#include "support/clitable.h"
#include "support/places.h"
#include "support/scratch.h"
#include "text.h"

#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace regfx;

namespace {

// Gives the base for the parser table's relative names. It works because ParseCommandLine runs in
// this same process, so both see the same current folder.
std::wstring CurrentDir()
{
    wchar_t dir[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, dir);
    return dir;
}

}  // namespace

TEST_CASE("command lines split as Windows splits them, switches read into the command" *
          doctest::test_suite("cli-parse"))
{
    const std::wstring cwd = CurrentDir();
    // One line and the whole Command it must give. Here a stands for removeSettings, b for
    // setAside and undoB for restore. An empty backup or log means that the switch was not given.
    struct Case {
        std::wstring line;
        bool hasArguments;
        bool a, b, undoB, check, help;
        std::wstring backup, log;
    };
    // Two rules are easy to miss in the rows. In /backup:"C:\My Backups\" the \" becomes a literal
    // quote at the end of the argument, and the expected name has a backslash in its place; with
    // \\" the splitting itself yields one backslash and ends the quoting. And once help is asked
    // for, it stands alone: /A -? /nonsense gives no error for the unknown switch and leaves
    // removeSettings off.
    const Case cases[] = {
        {L"x.exe", false, false, false, false, false, false, L"", L""},
        {L"\"C:\\my tools\\x.exe\"   ", false, false, false, false, false, false, L"", L""},
        {L"x.exe /A", true, true, false, false, false, false, L"", L""},
        {L"x.exe -a -B", true, true, true, false, false, false, L"", L""},
        {L"x.exe /UNDOB", true, false, false, true, false, false, L"", L""},
        {L"x.exe /Check", true, false, false, false, true, false, L"", L""},
        {L"x.exe /B /a", true, true, true, false, false, false, L"", L""},
        {L"x.exe /A \"/backup:C:\\a b\\x.reg\"", true, true, false, false, false, false, L"C:\\a b\\x.reg", L""},
        {L"x.exe /A /Backup:\"C:\\a b\\x.reg\" -LOG:C:\\l.log", true, true, false, false, false, false,
         L"C:\\a b\\x.reg", L"C:\\l.log"},
        {L"x.exe /check /log:\"C:\\\u00fc \u20ac\\\u65e5\u672c.log\"", true, false, false, false, true, false, L"",
         L"C:\\\u00fc \u20ac\\\u65e5\u672c.log"},
        {L"x.exe /A /backup:rel\\x.reg /log:..\\up.log", true, true, false, false, false, false, cwd + L"\\rel\\x.reg",
         cwd.substr(0, cwd.rfind(L'\\')) + L"\\up.log"},
        // a folder keeps its trailing backslash; a quote that ends the name after Windows' splitting is one
        {L"x.exe /A /backup:C:\\dir\\", true, true, false, false, false, false, L"C:\\dir\\", L""},
        {L"x.exe /A /backup:\"C:\\My Backups\\\"", true, true, false, false, false, false, L"C:\\My Backups\\", L""},
        {L"x.exe /A /backup:\"C:\\My Backups\\\\\"", true, true, false, false, false, false, L"C:\\My Backups\\", L""},
        {L"x.exe /A \"/backup:C:\\My Backups\\\\\" /B", true, true, true, false, false, false, L"C:\\My Backups\\",
         L""},
        {L"x.exe /?", true, false, false, false, false, true, L"", L""},
        {L"x.exe /A -? /nonsense", true, false, false, false, false, true, L"", L""},
    };
    for (const Case& c : cases) {
        // The parser takes the whole line, program name included, so a row needs its leading
        // x.exe. Without it the first switch would be taken for the program's name.
        const ParsedCommandLine parsed = ParseCommandLine(c.line.c_str());
        const Command& got = parsed.command;
        // The flags are compared both ways, so a switch that turns on another action by mistake
        // fails its row just as a missed one does.
        const bool ok = parsed.error.empty() && parsed.hasArguments == c.hasArguments && got.removeSettings == c.a &&
                        got.setAside == c.b && got.restore == c.undoB && got.check == c.check && got.help == c.help &&
                        got.backupFile == c.backup && got.logFile == c.log;
        CHECK_MESSAGE(ok, "parsed: " << th::Narrow(c.line) + " -> error " + th::Quote(parsed.error) + ", backup " +
                                            th::Quote(got.backupFile) + ", log " + th::Quote(got.logFile));
    }
}

TEST_CASE("wrong command lines: an error that names the offending argument" * doctest::test_suite("cli-parse"))
{
    // A slash and 30000 letters. The matching row looks for the first 50 characters only, so the
    // error is free to cut the argument short but has to show how it began.
    const std::wstring veryLong = L"/" + std::wstring(30000, L'x');
    struct Case {
        std::wstring line;
        std::wstring named;  // the error names this
    };
    // The name is expected as the argument stands after splitting, not as typed: /backup:"" loses
    // its quotes and is reported as "/backup:". For a switch given twice the second one is named,
    // in its own spelling, so /A /a must complain about "/a".
    const Case cases[] = {
        {L"x.exe /X", L"\"/X\""},
        {L"x.exe A", L"\"A\""},
        {L"x.exe /", L"\"/\""},
        {L"x.exe /A /a", L"\"/a\""},
        {L"x.exe -B /b", L"\"/b\""},
        {L"x.exe /B /undoB", L"/undoB"},
        {L"x.exe /check /A", L"/check"},
        {L"x.exe /backup:C:\\x.reg /B", L"/backup:C:\\x.reg"},
        {L"x.exe /A /backup", L"\"/backup\""},
        {L"x.exe /A /backup:", L"\"/backup:\""},
        {L"x.exe /A /backup:\"\"", L"\"/backup:\""},
        {L"x.exe /A /log", L"\"/log\""},
        {L"x.exe /A /log:", L"\"/log:\""},
        {L"x.exe /A /log:a.log /log:b.log", L"\"/log:b.log\""},
        {L"x.exe /A:yes", L"\"/A:yes\""},
        // a quoted name that ends in \" swallows the switches after it
        {L"x.exe /backup:\"C:\\My Backups\\\" /A", L"\"/backup:C:\\My Backups\" /A\""},
        {L"x.exe /A /log:\"C:\\logs\\\" /B", L"\"/log:C:\\logs\" /B\""},
        {L"x.exe /log:x.log", L"nothing to do"},
        {L"x.exe " + veryLong, veryLong.substr(0, 50)},
    };
    for (const Case& c : cases) {
        const ParsedCommandLine parsed = ParseCommandLine(c.line.c_str());
        // A line that fails to parse still has to report hasArguments. Only the named part of the
        // error is searched for, so its other wording may change without touching this table. The
        // line is cut to 60 characters to keep the 30000 letter row out of the test output.
        CHECK_MESSAGE((parsed.hasArguments && parsed.error.find(c.named) != std::wstring::npos),
                      "error names the argument: " << th::Narrow(c.line.substr(0, 60)) + " -> " +
                                                          th::Quote(parsed.error));
    }
}

TEST_CASE("service accounts are told from people by the token's user" * doctest::test_suite("account"))
{
    struct Case {
        const wchar_t* sid;
        bool service;
    };
    // The last row is a near miss: S-1-5-18-1 begins like LocalSystem but has one more
    // sub-authority, so a comparison of leading text or of the first values alone would wrongly
    // accept it.
    const Case cases[] = {
        {L"S-1-5-18", true},                                        // LocalSystem
        {L"S-1-5-19", true},                                        // LocalService
        {L"S-1-5-20", true},                                        // NetworkService
        {L"S-1-5-21-1004336348-1177238915-682003330-1001", false},  // a person
        {L"S-1-5-21-1004336348-1177238915-682003330-500", false},   // the built-in administrator
        {L"S-1-5-32-544", false},                                   // Administrators
        {L"S-1-1-0", false},                                        // Everyone
        {L"S-1-5-7", false},                                        // Anonymous
        {L"S-1-5-18-1", false},
    };
    for (const Case& c : cases) {
        PSID sid = nullptr;
        // The call allocates the SID, and the caller must release it with LocalFree. A failed
        // CHECK does not leave the loop body, so the release below is reached for each row that
        // gets past this line.
        REQUIRE(ConvertStringSidToSidW(c.sid, &sid));
        CHECK_MESSAGE(IsServiceAccount(sid) == c.service, "IsServiceAccount: " << th::Narrow(c.sid));
        LocalFree(sid);
    }
    // A missing SID counts as no service account, so a caller that could not find out the user
    // gets the answer for a person.
    CHECK(!IsServiceAccount(nullptr));
    // Wine runs the tests as an ordinary user.
    CHECK(!RunsAsServiceAccount());
}

// A row reads: arguments, key and folders before, exit code, lines on standard output, lines on
// standard error, then whether the key exists and which folders do afterwards. /check exits 1 for
// the key or VORN's folder, but a renamed folder alone gives 0. A rename that finds nothing to
// rename prints the failure block and still exits 0; with both folders present it exits 1, as the
// target name is taken.
TEST_CASE("each switch and combination against the key and folder states" * doctest::test_suite("cli"))
{
    // every row: nothing on standard error (a failed action says so in its block)
    const CliCase cases[] = {
        {L"/check", kKeyAbsent, kNeither, 0, CheckLines(false, false, false), {}, false, kNeither},
        {L"/check", kKeyAbsent, kOnlyBak, 0, CheckLines(false, false, true), {}, false, kOnlyBak},
        {L"/check", kKeyPresent, kNeither, 1, CheckLines(true, false, false), {}, true, kNeither},
        {L"/check", kKeyAbsent, kOnlyDir, 1, CheckLines(false, true, false), {}, false, kOnlyDir},
        {L"-CHECK", kKeyLocked, kBoth, 1, CheckLines(true, true, true), {}, true, kBoth},
        {L"/A", kKeyPresent, kOnlyDir, 0, kRemoved, {}, false, kOnlyDir},
        {L"/A", kKeyAbsent, kNeither, 0, kRemoved, {}, false, kNeither},
        {L"-a", kKeyLocked, kNeither, 1, kNotRemoved, {}, true, kNeither},
        {L"/B", kKeyPresent, kOnlyDir, 0, SetAsideBlock(), {}, true, kOnlyBak},
        {L"/B", kKeyAbsent, kNeither, 0, kRenameFailedBlock, {}, false, kNeither},
        {L"/b", kKeyAbsent, kOnlyBak, 0, kRenameFailedBlock, {}, false, kOnlyBak},
        {L"/B", kKeyAbsent, kBoth, 1, kRenameFailedBlock, {}, false, kBoth},
        {L"/undoB", kKeyAbsent, kOnlyBak, 0, RestoreBlock(), {}, false, kOnlyDir},
        {L"/UndoB", kKeyAbsent, kOnlyDir, 0, kRenameFailedBlock, {}, false, kOnlyDir},
        {L"-undob", kKeyAbsent, kBoth, 1, kRenameFailedBlock, {}, false, kBoth},
        {L"/A /B", kKeyPresent, kOnlyDir, 0, Lines({kRemoved, SetAsideBlock()}), {}, false, kOnlyBak},
        // the order is A, B, undoB whatever the order given
        {L"/B /A", kKeyPresent, kOnlyDir, 0, Lines({kRemoved, SetAsideBlock()}), {}, false, kOnlyBak},
        {L"/undoB /a", kKeyPresent, kOnlyBak, 0, Lines({kRemoved, RestoreBlock()}), {}, false, kOnlyDir},
        // each action runs even when an earlier one failed
        {L"/A /B", kKeyLocked, kOnlyDir, 1, Lines({kNotRemoved, SetAsideBlock()}), {}, true, kOnlyBak},
        {L"/A /B", kKeyPresent, kBoth, 1, Lines({kRemoved, kRenameFailedBlock}), {}, false, kBoth},
    };
    for (const CliCase& c : cases) CheckCliCase(c);
    ClearState();
}

TEST_CASE("the remediation twice: harmless, exit 0 both times; then nothing left to clean" * doctest::test_suite("cli"))
{
    // The runs below build on each other, so the state is set once and not between them.
    REQUIRE(SetState(kKeyPresent, kOnlyDir));
    CHECK_EQ(RunCli(L"/check").exitCode, 1L);
    CHECK_EQ(RunCli(L"/A /B").exitCode, 0L);
    // On the second run the key is already gone, which still counts as removed, and the folder
    // already has its new name, so the rename block reports failure. Neither may raise the exit
    // code, or a tool that repeats the command would see an error on a machine that is in order.
    const CliRun again = RunCli(L"/A /B");
    CHECK_EQ(again.exitCode, 0L);
    CHECK(again.out == Lines({kRemoved, kRenameFailedBlock}));
    CHECK_EQ(RunCli(L"/check").exitCode, 0L);
    CHECK_EQ(FoldersNow(), kOnlyBak);
    ClearState();
}

namespace {

std::wstring RunningLine(const ProgramCopy& vorn)
{
    // This text is used twice: /check prints it as a line of its own on standard output, and
    // Refusal puts it inside the message on standard error. A change of wording therefore has to
    // hold for both.
    return L"VORN is running: \"" + vorn.Path() + L"\" (process " + std::to_wstring(vorn.Pid()) + L")";
}

std::wstring Refusal(const ProgramCopy& vorn)
{
    return L"CleanupVORN: " + RunningLine(vorn) + L"; nothing was touched. Run it again when VORN has ended.";
}

// "C:\\x" as the system names an image there: drive C:'s device, "\\Device\\...\\x".
std::wstring Native(const std::wstring& path)
{
    wchar_t device[1024] = {};
    // The path must start with a drive letter and colon, since its first two characters are what
    // is looked up. The answer has no trailing backslash: if C: is \Device\HarddiskVolume1, then
    // C:\x becomes \Device\HarddiskVolume1\x. The buffer may hold several strings, and the first,
    // the current mapping, is the one used.
    REQUIRE(QueryDosDeviceW(path.substr(0, 2).c_str(), device, 1024) > 0);
    return device + path.substr(2);
}

}  // namespace

TEST_CASE("short (8.3) paths name the same folder; the program's own two files are never VORN" *
          doctest::test_suite("running"))
{
    // VORN's folder and a look-alike beside it, removed however the case ends
    const ScratchDir vornDir(ProgramFilesX86() + L"\\VORN"), lookDir(ProgramFilesX86() + L"\\VORNtools");
    const std::wstring& folder = vornDir.path;
    const std::wstring& look = lookDir.path;
    const std::wstring tools = folder + L"\\tools with a long name";
    REQUIRE(SHCreateDirectoryExW(nullptr, tools.c_str(), nullptr) == ERROR_SUCCESS);
    REQUIRE(th::MakeDir(look));
    // Creates an empty file and closes it on return; the contents don't matter here, but a file
    // has to exist before Windows can give its short name. CREATE_NEW makes a leftover from an
    // earlier run fail here instead of being reused.
    auto file = [](const std::wstring& path) {
        const UniqueFile made(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        REQUIRE(made);
        return path;
    };
    auto shortName = [](const std::wstring& path) {
        wchar_t name[MAX_PATH] = {};
        // On success the result is the length without the terminator. When the buffer is too small
        // it is the size needed, which is MAX_PATH or more, hence the check on both sides.
        const DWORD n = GetShortPathNameW(path.c_str(), name, MAX_PATH);
        REQUIRE((n > 0 && n < MAX_PATH));
        return std::wstring(name, n);
    };
    const std::wstring vorn = file(tools + L"\\VORN helper program.exe");
    const std::wstring exe = file(tools + L"\\CleanupVORN.exe");
    const std::wstring com = file(tools + L"\\CleanupVORN.com");
    const std::wstring outside = file(look + L"\\VORN helper program.exe");
    // The volume has to make short names. If it did not, GetShortPathNameW would hand back the
    // long ones, and the short rows below would repeat the long rows and prove nothing.
    REQUIRE(shortName(folder) != folder);
    REQUIRE(shortName(vorn) != vorn);

    // each folder name long or short: "C:\\PROGRA~2\\VORN\\tools with a long name\\..."
    const std::wstring mixed = shortName(ProgramFilesX86()) + L"\\VORN\\tools with a long name";
    // Here the first folder is short and the ones below it are long, a mixture that neither the
    // long path nor the fully shortened one covers.
    REQUIRE(mixed != tools);
    // The bare device name is kept for the row that adds a 0 to it. If C: is
    // \Device\HarddiskVolume1, that row names \Device\HarddiskVolume10, a different volume whose
    // name begins with the right one.
    wchar_t device[1024] = {};
    REQUIRE(QueryDosDeviceW(L"C:", device, 1024) > 0);
    // The parameter is a copy, so CharUpperBuffW can change it in place without touching the
    // caller's path.
    auto upper = [](std::wstring path) {
        CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
        return path;
    };

    struct Case {
        std::wstring image;  // native
        std::wstring folder;
        bool product;
    };
    // Several images named here were not created, so the decision has to come from the names and
    // not from opening the file. An image must lie below the folder: the folder itself, with or
    // without a backslash at its end, is none. A doubled backslash counts as one, but a path that
    // leaves the folder through .. is not taken as inside it. The program's own two names are
    // excluded as whole names, which is why CleanupVORN.exe.exe counts as VORN.
    const Case cases[] = {
        {Native(vorn), folder, true},
        {Native(shortName(vorn)), folder, true},
        {Native(vorn), shortName(folder), true},
        {Native(shortName(vorn)), shortName(folder), true},
        {Native(mixed + L"\\VORN helper program.exe"), folder, true},
        {Native(shortName(outside)), folder, false},
        {Native(outside), shortName(folder), false},
        {Native(exe), folder, false},
        {Native(com), folder, false},
        {Native(shortName(exe)), folder, false},
        {Native(shortName(com)), shortName(folder), false},
        {Native(tools + L"\\cleanupvorn.COM"), folder, false},
        {Native(tools + L"\\CleanupVORN.exe.exe"), folder, true},
        // name by name, without regard to case, at any depth; the folder however it is written
        {Native(upper(vorn)), folder, true},
        {Native(vorn), upper(folder), true},
        {Native(folder + L"\\bin\\x64\\helper.exe"), folder, true},
        {Native(folder + L"\\\\VORN.exe"), folder, true},
        {Native(vorn), L"\\\\?\\" + folder + L"\\\\", true},
        {Native(vorn), folder + L"/", true},
        // beside the folder, above it, in a folder of another name
        {Native(ProgramFilesX86() + L"\\VORN.exe"), folder, false},
        {Native(ProgramFilesX86() + L"\\VOR\\N.exe"), folder, false},
        {Native(tools + L"\\VORN helper program.exe"), tools + L" 2", false},
        {Native(folder + L"\\"), folder, false},
        // only the folder's own volume, named by its device: never a share, another volume or a Win32 path
        {L"\\Device\\Mup\\host\\share" + vorn.substr(2), folder, false},
        {L"\\Device\\Mup\\host\\share\\VORN\\VORN.exe", L"\\\\host\\share\\VORN", false},
        {device + std::wstring(L"0") + vorn.substr(2), folder, false},
        {vorn, folder, false},
        {L"\\\\?\\" + vorn, folder, false},
        {Native(folder), folder, false},
        {Native(folder + L"\\..\\VORNtools\\VORN helper program.exe"), folder, false},
        {L"", folder, false},
    };
    // The folder's forms are built anew from the spelling in the row, so the spelling of the image
    // and that of the folder vary independently of each other.
    for (const Case& c : cases)
        CHECK_MESSAGE(IsProductImage(c.image, FolderForms(c.folder)) == c.product,
                      "product: " << th::Quote(c.image) + " in " + th::Quote(c.folder));
    // a folder on no fixed drive of this machine has no image of VORN at all, however the image is named
    for (const wchar_t* elsewhere :
         {L"\\\\evilhost\\share\\VORN", L"\\\\?\\UNC\\evilhost\\share\\VORN", L"Q:\\VORN", L"VORN", L"\\VORN"})
        CHECK_MESSAGE(FolderForms(elsewhere).device.empty(), th::Narrow(elsewhere));
}

TEST_CASE("CleanupVORN inside VORN's folder is not VORN: typed through its .com, or its window open there" *
          doctest::test_suite("cli-running"))
{
    const std::wstring folder = ProgramFilesX86() + L"\\VORN";
    // With false as the last argument the program is only copied there; with true, as for the
    // window further down, the copy is also started and runs while the test goes on.
    const ProgramCopy exe(ProgramPath(), folder, L"tools\\CleanupVORN.exe", false);
    REQUIRE(exe.ok());
    const std::wstring com = folder + L"\\tools\\CleanupVORN.com";
    // TRUE makes the copy fail if the .com is already there, so the test can't run on a leftover
    // from an earlier build.
    REQUIRE(th::LastError(CopyFileW(ConsoleProgramPath().c_str(), com.c_str(), TRUE), L"CopyFileW"));

    // the .com waits for the .exe beside it: neither is VORN
    REQUIRE(SetState(kKeyPresent, kOnlyDir));
    // The last argument makes RunCli start this .com instead of the usual program. Had the .com or
    // the .exe been taken for VORN, the run would have ended with 4 and left the key and the
    // folder as they were.
    const CliRun typed = RunCli(L"/A /B", {}, Handles::pipes, com);
    CHECK_EQ(typed.exitCode, 0L);
    CHECK(typed.out == Lines({kRemoved, SetAsideBlock()}));
    CHECK(typed.err.empty());
    CHECK_FALSE(Exists(HKEY_CURRENT_USER, kKey));
    CHECK_EQ(FoldersNow(), kOnlyBak);

    // a window opened from there while another copy runs
    const ProgramCopy window(ProgramPath(), folder + L"\\window", L"CleanupVORN.exe", true);
    REQUIRE(window.ok());
    REQUIRE(SetState(kKeyPresent, kOnlyDir));
    // This run starts the usual program from its own place, so the window in VORN's folder is a
    // separate process that it has to recognise by name. Exit code 0 instead of 4 shows that it
    // did.
    const CliRun run = RunCli(L"/A");
    CHECK_EQ(run.exitCode, 0L);
    CHECK(run.out == kRemoved);
    CHECK(run.err.empty());
    CHECK_FALSE(Exists(HKEY_CURRENT_USER, kKey));
    ClearState();
}

TEST_CASE("while VORN runs, /A, /B and /undoB exit 4 and touch nothing; /check says so" *
          doctest::test_suite("cli-running"))
{
    const std::wstring scratch = L"C:\\cli-running";
    const std::wstring backup = scratch + L"\\settings.reg";
    const std::wstring log = scratch + L"\\run.log";
    // Clears what an aborted earlier run may have left, since an old settings.reg would look like
    // a backup made by a refused run.
    RemoveTree(scratch);
    REQUIRE(th::MakeDir(scratch));
    const ProgramCopy vorn(StandIn(), ProgramFilesX86() + L"\\VORN", L"VORN.exe", true);
    REQUIRE(vorn.ok());
    // Built after the check on vorn, because the message quotes the path and process number of the
    // copy that was started. The copy has to stay alive until the last row is done, so it is held
    // by the test's own scope.
    const std::vector<std::wstring> refused = {Refusal(vorn)};

    // nothing of the registry or the folders changes in any row
    const CliCase cases[] = {
        {L"/A", kKeyPresent, kOnlyDir, 4, {}, refused, true, kOnlyDir},
        {L"-b", kKeyPresent, kOnlyDir, 4, {}, refused, true, kOnlyDir},
        {L"/undoB", kKeyAbsent, kOnlyBak, 4, {}, refused, false, kOnlyBak},
        {L"/A /B /backup:" + backup + L" /log:" + log, kKeyPresent, kOnlyDir, 4, {}, refused, true, kOnlyDir},
        {L"/undoB /log:" + log, kKeyPresent, kOnlyBak, 4, {}, refused, true, kOnlyBak},
        // /check keeps its exit codes
        {L"/check",
         kKeyPresent,
         kOnlyDir,
         1,
         Lines({CheckLines(true, true, false), {RunningLine(vorn)}}),
         {},
         true,
         kOnlyDir},
        {L"/check /log:" + log,
         kKeyAbsent,
         kNeither,
         0,
         Lines({CheckLines(false, false, false), {RunningLine(vorn)}}),
         {},
         false,
         kNeither},
        // a wrong command line comes first
        {L"/A /X",
         kKeyPresent,
         kOnlyDir,
         2,
         {},
         {L"CleanupVORN: unknown switch \"/X\" (see /? for usage)"},
         true,
         kOnlyDir},
    };
    for (const CliCase& c : cases) {
        const std::string name = th::Narrow(c.args);
        // The program appends to its log, so the file is deleted before each row; otherwise the
        // line count below would include earlier runs.
        DeleteFileW(log.c_str());
        CheckCliCase(c, {.untouched = true});
        // The row with /backup: is the one that matters: the refusal has to come before the backup
        // is written, not just before the key is removed.
        CHECK_MESSAGE(GetFileAttributesW(backup.c_str()) == INVALID_FILE_ATTRIBUTES, "no backup: " << name);
        if (c.args.find(L"/log:") == std::wstring::npos) continue;
        const std::vector<std::wstring> lines = SplitLines(FromUtf8(ReadWholeFile(log)));
        const std::vector<std::wstring> body = Lines({c.out, c.err});
        // The log must hold a first line with the arguments, then the lines of both streams, then
        // the exit code. For /undoB that is one refusal line and so 3 lines in total. The size is
        // tested first because the later parts read the first and last line and step past the
        // first, which an empty log would not allow.
        const bool logOk = lines.size() == body.size() + 2 && lines.front().rfind(L"==== ", 0) == 0 &&
                           lines.front().find(c.args) != std::wstring::npos &&
                           std::equal(body.begin(), body.end(), lines.begin() + 1) &&
                           lines.back() == L"==== exit code " + std::to_wstring(c.exitCode);
        CHECK_MESSAGE(logOk, "log: " << name + ": " + Joined(lines));
    }
    RemoveTree(scratch);
    ClearState();
}

TEST_CASE("VORN's folder at any depth counts; look-alikes and the program itself do not" *
          doctest::test_suite("cli-running"))
{
    const std::wstring x86 = ProgramFilesX86();
    wchar_t native[MAX_PATH] = {};
    GetEnvironmentVariableW(L"ProgramW6432", native, MAX_PATH);
    // The two Program Files folders have to differ. On a system with just one, the copy placed
    // under ProgramW6432 would lie in the very folder that counts as VORN's, and the rows below
    // would be refused.
    REQUIRE((!x86.empty() && *native && x86 != native));
    const ProgramCopy tools(StandIn(), x86 + L"\\VORNtools", L"VORN.exe", true);
    const ProgramCopy elsewhere(StandIn(), native + std::wstring(L"\\VORN"), L"VORN.exe", true);
    // the program under test, copied into VORN's folder and run from there
    const ProgramCopy self(ProgramPath(), x86 + L"\\VORN", L"CleanupVORN.exe", false);
    REQUIRE((tools.ok() && elsewhere.ok() && self.ok()));

    const CliCase cases[] = {
        {L"/check", kKeyPresent, kOnlyDir, 1, CheckLines(true, true, false), {}, true, kOnlyDir, self.Path()},
        {L"/A /B", kKeyPresent, kOnlyDir, 0, Lines({kRemoved, SetAsideBlock()}), {}, false, kOnlyBak, self.Path()},
        {L"/undoB", kKeyAbsent, kOnlyBak, 0, RestoreBlock(), {}, false, kOnlyDir},
    };
    for (const CliCase& c : cases) CheckCliCase(c);

    // another program deep inside VORN's folder: the copy of the program refuses
    const ProgramCopy deep(StandIn(), x86 + L"\\VORN\\Tools", L"x86\\helper.exe", true);
    REQUIRE(deep.ok());
    CheckCliCase({L"/A /B", kKeyPresent, kOnlyDir, 4, {}, {Refusal(deep)}, true, kOnlyDir, self.Path()},
                 {.untouched = true});
    ClearState();
}

TEST_CASE("when Windows cannot name Program Files (x86): a warning, and the actions act" *
          doctest::test_suite("cli-running"))
{
    const ProgramCopy vorn(StandIn(), ProgramFilesX86() + L"\\VORN", L"VORN.exe", true);
    REQUIRE(vorn.ok());
    const ValueOverride unnamed(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion",
                                L"ProgramFilesDir (x86)", L"", REG_SZ);
    REQUIRE(unnamed.ok());
    // The warning goes to standard error and leaves the exit codes alone: /check still gives 1 for
    // what it found, and /A /B gives 0 and not the 4 of a refusal.
    const std::vector<std::wstring> warning = {
        L"CleanupVORN: cannot tell whether VORN is running (the Program Files (x86) folder is unknown)"};

    const CliCase cases[] = {
        {L"/check", kKeyPresent, kOnlyDir, 1, CheckLines(true, true, false), warning, true, kOnlyDir},
        {L"/A /B", kKeyPresent, kOnlyDir, 0, Lines({kRemoved, SetAsideBlock()}), warning, false, kOnlyBak},
    };
    for (const CliCase& c : cases) CheckCliCase(c);
    ClearState();
}

TEST_CASE("wrong command lines exit 2 and touch nothing" * doctest::test_suite("cli"))
{
    REQUIRE(SetState(kKeyPresent, kOnlyDir));
    const Paths p = VirtualStorePaths();
    // Taken once, before the first row, and compared once, after the last. A change made by one
    // row therefore shows up at the end without saying which row made it.
    const Snapshot keyBefore = Take(HKEY_CURRENT_USER);
    const Tree dirBefore = Describe(p.dir);
    const std::wstring scratch = L"C:\\cli-wrong";
    RemoveTree(scratch);
    CreateDirectoryW(scratch.c_str(), nullptr);
    // A folder stands where one row asks for a log file, so the name is well formed and the
    // failure comes from opening it.
    CreateDirectoryW((scratch + L"\\a folder").c_str(), nullptr);
    const std::wstring veryLong = L"/" + std::wstring(30000, L'x');

    struct Case {
        std::wstring args;
        std::wstring named;
    };
    const Case cases[] = {
        {L"/X", L"/X"},
        {L"/A /A", L"/A"},
        {L"/B -undob", L"undob"},
        {L"/check /B", L"/check"},
        {L"/A /backup", L"/backup"},
        {L"/A /backup:", L"/backup:"},
        {L"/backup:" + scratch + L"\\x.reg", L"/backup:"},
        {L"/A /log:", L"/log:"},
        {L"/log:" + scratch + L"\\x.log", L"nothing to do"},
        {L"/A \"/log:" + scratch + L"\\a folder\"", scratch + L"\\a folder"},
        // names Windows refuses: the folders made on the way are removed again
        {L"/A /log:" + scratch + L"\\no\\such\\bad|name.log", L"bad|name.log"},
        {L"/A /log:" + scratch + L"\\no\\bad|dir\\x.log", L"bad|dir"},
        // Windows' splitting: the quote after "\\" swallows /A
        {L"/backup:\"" + scratch + L"\\no\\\" /A", L"/backup:" + scratch + L"\\no\" /A"},
        {veryLong, veryLong.substr(0, 60)},
        {L"/A /log:" + std::wstring(30000, L'y'), L"yyyyyyyyyy"},
    };
    for (const Case& c : cases) {
        const std::string name = th::Narrow(c.args.substr(0, 60));
        const CliRun run = RunCli(c.args);
        CHECK_MESSAGE(run.exitCode == 2, "exit code 2: " << name + ": " + std::to_string(run.exitCode));
        // Standard output has to stay empty, so that a script reading it does not take an error
        // for a result. The lines are cut to 300 characters because two rows pass arguments of
        // about 30000.
        CHECK_MESSAGE((run.out.empty() && run.err.size() == 1 && Contains(run.err, c.named)),
                      "one error line, naming the argument: " << name + ": " + Joined(run.err).substr(0, 300));
        CHECK_MESSAGE(!run.windowSeen, "no window: " << name);
    }
    CHECK(Take(HKEY_CURRENT_USER) == keyBefore);
    CHECK(Describe(p.dir) == dirBefore);
    CHECK(!IsDir(p.bak));
    // Two rows name a log below this folder with a character that Windows does not allow in names.
    // Folders made before the name was refused must be gone again.
    CHECK(!IsDir(scratch + L"\\no"));
    // A /log: without any action is a wrong command line, so it must be turned down before the
    // file is created.
    CHECK(GetFileAttributesW((scratch + L"\\x.log").c_str()) == INVALID_FILE_ATTRIBUTES);
    RemoveTree(scratch);
    ClearState();
}

TEST_CASE("/? prints every switch and exit code; with nowhere to print, a message box" * doctest::test_suite("cli"))
{
    const CliRun run = RunCli(L"/?");
    CHECK_EQ(run.exitCode, 0L);
    CHECK(run.err.empty());
    CHECK(!run.windowSeen);
    // The exit codes are searched for with two spaces on both sides, so that a digit elsewhere in
    // the usage text cannot pass for an entry in the list of codes.
    for (const wchar_t* part : {L"/A", L"/B", L"/undoB", L"/check", L"/backup:<file>", L"/log:<file>",
                                L"/restore:<file>", L"/allusers", L"/nextlogon", L"/nextlogon:off", L"/logon:<version>",
                                L"/?", L"  0  ", L"  1  ", L"  2  ", L"  3  ", L"  4  ", L"  5  "})
        CHECK_MESSAGE(Contains(run.out, part), "usage names: " << th::Narrow(part));

    // Detached, without handles: the usage shows in a message box.
    const CliRun boxed = RunCli(L"/?", {}, Handles::none);
    CHECK(boxed.windowSeen);
    CHECK_EQ(boxed.exitCode, 0L);
}

TEST_CASE("without standard handles or a console: no window, the same exit codes" * doctest::test_suite("cli"))
{
    REQUIRE(SetState(kKeyPresent, kOnlyDir));
    // The three runs share one state, and their order matters: /check and the wrong switch change
    // nothing, so /A /B still finds the key and the folder to work on.
    const CliRun check = RunCli(L"/check", {}, Handles::none);
    CHECK_EQ(check.exitCode, 1L);
    CHECK(!check.windowSeen);
    // Unlike /?, an error with nowhere to print does not open a message box. An unattended script
    // would wait for it forever, so the exit code has to say it alone.
    const CliRun wrong = RunCli(L"/nonsense", {}, Handles::none);
    CHECK_EQ(wrong.exitCode, 2L);
    CHECK(!wrong.windowSeen);
    const CliRun act = RunCli(L"/A /B", {}, Handles::none);
    CHECK_EQ(act.exitCode, 0L);
    CHECK(!act.windowSeen);
    CHECK(!Exists(HKEY_CURRENT_USER, kKey));
    CHECK_EQ(FoldersNow(), kOnlyBak);
    ClearState();
}

TEST_CASE("the log: two runs append two whole blocks after what the file held" * doctest::test_suite("cli"))
{
    REQUIRE(SetState(kKeyPresent, kNeither));
    const std::wstring dir = L"C:\\cli log \u00fc\u20ac";
    RemoveTree(dir);
    REQUIRE(th::MakeDir(dir));
    const std::wstring log = dir + L"\\run \u65e5\u672c.log";
    // The earlier line shows that the program adds to the file and does not replace it.
    REQUIRE(WriteWholeFile(log, "earlier line\r\n"));

    const CliRun first = RunCli(L"/check \"/log:" + log + L"\"");
    // a relative name, against the current folder the program starts in
    const CliRun second = RunCli(L"-a -LOG:\"run \u65e5\u672c.log\"", dir);
    CHECK_EQ(first.exitCode, 1L);
    CHECK_EQ(second.exitCode, 0L);

    const std::vector<std::wstring> lines = SplitLines(FromUtf8(ReadWholeFile(log)));
    // Checks one first line of a block by position, as its time differs from run to run. The mark
    // takes places 0 to 4, so the dashes of the date fall on 9 and 12, the space on 15 and the
    // colons on 18 and 21. The seconds end at 23, and the command line starts at 25, which is why
    // the line must be longer than 25.
    auto header = [](const std::wstring& line, const std::wstring& args) {
        // "==== YYYY-MM-DD hh:mm:ss <command line>"
        const bool shape = line.size() > 25 && line.compare(0, 5, L"==== ") == 0 && line[9] == L'-' &&
                           line[12] == L'-' && line[15] == L' ' && line[18] == L':' && line[21] == L':';
        return shape && line.find(L"CleanupVORN.exe\" " + args) != std::wstring::npos;
    };
    // the lines each run printed, and the log holds
    const std::vector<std::wstring> firstLines = CheckLines(true, false, false);
    CHECK(first.out == firstLines);
    CHECK(second.out == kRemoved);
    // One earlier line, then two blocks, each with a first line, the printed lines and the exit
    // code. This is a REQUIRE because the checks below walk through the vector by index and would
    // run past the end of a shorter log.
    REQUIRE(lines.size() == 1 + (1 + firstLines.size() + 1) + (1 + kRemoved.size() + 1));
    CHECK_EQ(lines[0], L"earlier line");
    CHECK(header(lines[1], L"/check \"/log:" + log + L"\""));
    // Index 0 is the earlier line and index 1 the first header, both checked above. From here at
    // moves on by one with each line compared.
    size_t at = 2;
    for (const std::wstring& line : firstLines) CHECK_EQ(lines[at++], line);
    CHECK_EQ(lines[at++], L"==== exit code 1");
    CHECK(header(lines[at++], L"-a -LOG:\"run \u65e5\u672c.log\""));
    for (const std::wstring& line : kRemoved) CHECK_EQ(lines[at++], line);
    CHECK_EQ(lines[at++], L"==== exit code 0");

    // problems are logged too
    const CliRun failed = RunCli(L"/B /log:run2.log", dir);
    // There is no folder to rename, so the failure is printed and logged while the exit code stays
    // 0. The log then has four lines: header, empty line, message, exit code.
    CHECK_EQ(failed.exitCode, 0L);
    const std::vector<std::wstring> third = SplitLines(FromUtf8(ReadWholeFile(dir + L"\\run2.log")));
    CHECK((third.size() == 4 && third[1] == L"" && third[2] == kFailedRename && third[3] == L"==== exit code 0"));

    // missing folders on the way are made, every level
    const std::wstring deep = dir + L"\\new\\deeper\\run3.log";
    CHECK_EQ(RunCli(L"/B \"/log:" + deep + L"\"").exitCode, 0L);
    const std::vector<std::wstring> made = SplitLines(FromUtf8(ReadWholeFile(deep)));
    // Compares with the log of the previous run from the second line on, since the headers differ
    // in time and arguments. The test that third is at least as long keeps std::equal, which is
    // given no end for it, inside the vector.
    CHECK((made.size() == 4 && third.size() >= made.size() &&
           std::equal(made.begin() + 1, made.end(), third.begin() + 1)));
    RemoveTree(dir);
    ClearState();
}

namespace {

// Left open at the end on purpose of use: the system's message and a closing bracket are added to
// form the full line, and the next test but this also searches for it as the beginning of a line.
const std::wstring kOutputLost = L"CleanupVORN: standard output is incomplete: a line could not be written (";

// What a write to a pipe whose reading end is closed fails with, as the system says it.
DWORD ClosedPipeError()
{
    // The error is found by doing the same thing on a real pipe, so the tests need not assume
    // which code the system gives. The reading end is closed before the write, or the byte would
    // be accepted. 0 means that the pipe could not be made or that the write went through, and the
    // caller stops on it.
    UniqueKernelObject read, write;
    if (!CreatePipe(read.put(), write.put(), nullptr, 0)) return 0;
    read.reset();
    DWORD written = 0;
    return WriteFile(write.get(), "x", 1, &written, nullptr) ? 0 : GetLastError();
}

}  // namespace

TEST_CASE("standard output that takes no line: the actions are done, exit at least 1, said once on standard error "
          "and in the log" *
          doctest::test_suite("cli"))
{
    const std::wstring dir = L"C:\\cli-output";
    RemoveTree(dir);
    REQUIRE(th::MakeDir(dir));
    const std::wstring log = dir + L"\\run.log";
    struct Case {
        std::wstring args;
        KeyState key;
        Folders folders;
        long exitCode;
        std::vector<std::wstring> lines;  // what standard output was given, and the log has
        bool keyAfter;
        Folders foldersAfter;
    };
    const Case cases[] = {
        {L"/A /B /log:" + log, kKeyPresent, kOnlyDir, 1, Lines({kRemoved, SetAsideBlock()}), false, kOnlyBak},
        {L"/check /log:" + log, kKeyAbsent, kNeither, 1, CheckLines(false, false, false), false, kNeither},
        // 1 already: it stays 1
        {L"/A /log:" + log, kKeyLocked, kNeither, 1, kNotRemoved, true, kNeither},
        {L"/?", kKeyAbsent, kNeither, 1, {}, false, kNeither},
    };
    const DWORD closedPipe = ClosedPipeError();
    REQUIRE(closedPipe != 0);
    const std::vector<std::wstring> said = {kOutputLost + SystemMessage(closedPipe) + L")"};
    for (const Case& c : cases) {
        const std::string name = th::Narrow(c.args);
        // CHECK_MESSAGE returns whether it passed. A row whose starting state could not be set is
        // reported and left out, and the others still run.
        if (!CHECK_MESSAGE(SetState(c.key, c.folders), "fixture: " << name)) continue;
        DeleteFileW(log.c_str());
        // a pipe whose reading end is closed before the program writes
        UniqueKernelObject read, write;
        REQUIRE(CreatePipe(read.put(), write.put(), nullptr, 0));
        // Closed before the program starts, so that its very first write fails. The writing end
        // stays open here for the whole row, as it is the handle given to the program.
        read.reset();
        const CliRun run = RunCli(c.args, {}, Handles::pipes, {}, {.output = write.get()});
        // Lost output raises 0 to 1, as for /A /B, which would otherwise succeed. The locked key
        // gives 1 already, and the two problems are not added together.
        CHECK_MESSAGE(run.exitCode == c.exitCode, "exit code: " << name + ": " + std::to_string(run.exitCode));
        CHECK_MESSAGE(run.err == said, "said once on standard error: " << name + ": " + Joined(run.err));
        CHECK_MESSAGE(Exists(HKEY_CURRENT_USER, kKey) == c.keyAfter, "key afterwards: " << name);
        CHECK_MESSAGE(FoldersNow() == c.foldersAfter, "folders afterwards: " << name);
        if (c.lines.empty()) continue;
        // Although standard output took nothing, the log must hold the full lines, followed by the
        // one message about the loss. LogWithoutTimes takes the time out of the first line, which
        // allows an exact comparison.
        const std::vector<std::wstring> expected = Lines({{L"==== \"" + ProgramPath() + L"\" " + c.args},
                                                          c.lines,
                                                          said,
                                                          {L"==== exit code " + std::to_wstring(c.exitCode)}});
        CHECK_MESSAGE(LogWithoutTimes(log) == expected, "log: " << name + ": " + Joined(LogWithoutTimes(log)));
    }
    RemoveTree(dir);
    ClearState();
}

TEST_CASE("standard error that takes no line: the actions are done, exit at least 1, the log says so" *
          doctest::test_suite("cli"))
{
    const std::wstring dir = L"C:\\cli-error";
    RemoveTree(dir);
    REQUIRE(th::MakeDir(dir));
    const std::wstring log = dir + L"\\run.log";
    const std::wstring errorLost = L"CleanupVORN: standard error is incomplete: a line could not be written (";
    struct Case {
        std::wstring args;
        bool outputClosed;  // standard output's reading end closed too
        Folders foldersAfter;
    };
    // a backup that cannot be written: one line for standard error, the key kept, /B done
    const std::wstring failing = L"/A /B \"/backup:" + dir + L"\\bad|name.reg\" /log:" + log;
    const Case cases[] = {{failing, false, kOnlyBak}, {failing, true, kOnlyBak}};
    for (const Case& c : cases) {
        const std::string name = th::Narrow(c.args) + (c.outputClosed ? " (output closed too)" : "");
        if (!CHECK_MESSAGE(SetState(kKeyPresent, kOnlyDir), "fixture: " << name)) continue;
        DeleteFileW(log.c_str());
        // Both pipes are made for both rows, but the one for output is passed on only when
        // outputClosed is set. In the other row output goes where RunCli normally sends it and
        // must not be reported as lost.
        UniqueKernelObject errRead, errWrite, outRead, outWrite;
        REQUIRE(CreatePipe(errRead.put(), errWrite.put(), nullptr, 0));
        REQUIRE(CreatePipe(outRead.put(), outWrite.put(), nullptr, 0));
        errRead.reset();
        outRead.reset();
        CliStart how;
        how.error = errWrite.get();
        if (c.outputClosed) how.output = outWrite.get();
        const CliRun run = RunCli(c.args, {}, Handles::pipes, {}, how);
        CHECK_MESSAGE(run.exitCode == 1, "exit code: " << name + ": " + std::to_string(run.exitCode));
        // The backup could not be written, so /A must not delete the settings it was meant to
        // save. /B does not depend on that and still renames the folder, which is why the row ends
        // with the key kept, kOnlyBak and exit code 1.
        CHECK_MESSAGE(Exists(HKEY_CURRENT_USER, kKey), "key kept: " << name);
        CHECK_MESSAGE(FoldersNow() == c.foldersAfter, "folders afterwards: " << name);
        // the log: the error line, then, once each, what standard error and output lost; the exit code last
        const std::vector<std::wstring> logged = LogWithoutTimes(log);
        // Counts the lines that begin with the text. The full line ends with a system message, so
        // comparing the beginning is enough, and a count shows a message logged twice, which a
        // plain search would miss.
        const auto said = [&logged](const std::wstring& lead) {
            return std::count_if(logged.begin(), logged.end(),
                                 [&lead](const std::wstring& line) { return line.rfind(lead, 0) == 0; });
        };
        CHECK_MESSAGE((said(errorLost) == 1 && said(kOutputLost) == (c.outputClosed ? 1 : 0) &&
                       Contains(logged, L"bad|name.reg") && !logged.empty() && logged.back() == L"==== exit code 1"),
                      "log: " << name + ": " + Joined(logged));
    }
    RemoveTree(dir);
    ClearState();
}

TEST_CASE("the log may be read while the program writes it" * doctest::test_suite("cli"))
{
    REQUIRE(SetState(kKeyAbsent, kNeither));
    const std::wstring log = L"C:\\cli-shared.log";
    DeleteFileW(log.c_str());
    // The file has to exist already, because the reader below opens it with OPEN_EXISTING before
    // the program runs.
    REQUIRE(WriteWholeFile(log, ""));
    // a reader that shares reading and writing, as a log viewer does
    UniqueFile reader(CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
    REQUIRE(reader);
    // The reader's handle is still open here. The program's own open succeeds only if it allows
    // others to read, so a log opened for exclusive use would fail this run.
    const CliRun run = RunCli(L"/check /log:" + log);
    CHECK_EQ(run.exitCode, 0L);
    // The first line, the three lines of /check and the exit code.
    CHECK_EQ(SplitLines(FromUtf8(ReadWholeFile(log))).size(), size_t{5});
    // Closed before the deletion, because Windows keeps a deleted file's name in place until the
    // last handle to it is gone.
    reader.reset();
    DeleteFileW(log.c_str());
}

TEST_CASE("without the local application data folder: /check and the folder actions exit 1, /A still works" *
          doctest::test_suite("cli"))
{
    REQUIRE(SetState(kKeyPresent, kNeither));
    {
        // Lives only in the inner block, so that it is destroyed before ClearState runs at the
        // end.
        const NoLocalAppData broken;
        REQUIRE(broken.ok());
        const std::wstring& cwd = broken.cwd;
        const CliRun check = RunCli(L"/check", cwd);
        CHECK_EQ(check.exitCode, 1L);
        // The key can still be checked and is reported, but nothing is said about the folders on
        // standard output: their place is unknown, and a line that they don't exist would be a
        // guess.
        CHECK(check.out == std::vector<std::wstring>{kKeyLine + L" exists"});
        CHECK((check.err.size() == 1 && Contains(check.err, L"local application data folder is unknown")));

        for (const wchar_t* args : {L"/B", L"/undoB"}) {
            const CliRun run = RunCli(args, cwd);
            CHECK_MESSAGE((run.exitCode == 1 && run.out == kRenameFailedBlock && Contains(run.err, L"unknown")),
                          "fails, says why: " << th::Narrow(args) + ": " + Joined(run.err));
        }
        // /A needs no folder, so the key goes even though /B fails in the same run and sets the
        // exit code to 1.
        const CliRun both = RunCli(L"/A /B", cwd);
        CHECK_EQ(both.exitCode, 1L);
        CHECK(both.out == Lines({kRemoved, kRenameFailedBlock}));
        CHECK(!Exists(HKEY_CURRENT_USER, kKey));
        // With no known parent folder, /B must not fall back on this one: it has to keep its name,
        // and no renamed copy may appear beside it.
        CHECK(IsDir(broken.bare));
        CHECK(!IsDir(broken.bare + L"bak"));
    }
    ClearState();
}

TEST_CASE("a log that cannot take its first line: exit 2, nothing touched, one line that says why" *
          doctest::test_suite("full-disk"))
{
    REQUIRE_MESSAGE(diskfx::Mounted(), "F: is not the small tmpfs that tests/fulldisk.sh mounts");
    const Paths p = VirtualStorePaths();
    // a new file, and one in new folders: neither is left behind
    for (const std::wstring log : {L"F:\\run.log", L"F:\\logs\\new\\run.log"}) {
        REQUIRE(SetState(kKeyPresent, kOnlyDir));
        // Wine's first process in a new server writes below Software\\Wine
        const Snapshot keyBefore = Without(Take(HKEY_CURRENT_USER), L"Software\\Wine");
        const Tree dirBefore = Describe(p.dir);
        // First frees what an earlier pass or test left on the disk, then takes up the free space,
        // so that the log's first line is what fails to fit.
        diskfx::Clear();
        REQUIRE(diskfx::Fill());
        const CliRun run = RunCli(L"/A /B /log:" + log);
        // The log is opened and its first line written before the actions start. That is why the
        // failure counts as a wrong command line, with 2, and the key and folder are compared as
        // unchanged below.
        CHECK_EQ(run.exitCode, 2L);
        CHECK(run.out.empty());
        CHECK_MESSAGE((run.err.size() == 1 && Contains(run.err, L"\"" + log + L"\" cannot be written") &&
                       Contains(run.err, SystemMessage(ERROR_DISK_FULL))),
                      run.err);
        CHECK(Without(Take(HKEY_CURRENT_USER), L"Software\\Wine") == keyBefore);
        CHECK(Describe(p.dir) == dirBefore);
        CHECK(!IsDir(p.bak));
        // Nothing else may remain on the disk: neither an empty run.log nor, in the second pass,
        // the folders logs\new made for it.
        CHECK_EQ(diskfx::Others(), L"");
    }
    diskfx::Clear();
    ClearState();
}

TEST_CASE("a log that fills up during the run: the actions are done, exit 1, said once on standard error" *
          doctest::test_suite("full-disk"))
{
    REQUIRE_MESSAGE(diskfx::Mounted(), "F: is not the small tmpfs that tests/fulldisk.sh mounts");
    REQUIRE(SetState(kKeyPresent, kOnlyDir));
    diskfx::Clear();
    const std::wstring log = L"F:\\run.log";
    const std::wstring args = L"/A /B /log:" + log;
    // the log's last page keeps room for the first line and 6 bytes: the empty line, and part of the next
    const std::string header = th::Narrow(L"==== 2026-01-01 00:00:00 \"" + ProgramPath() + L"\" " + args + L"\r\n");
    // The date in header is a placeholder of the right length, as only its size counts here. If a
    // page were 4096 bytes and the header 96, earlier would be 3994 bytes, and 3994 + 96 + 6 fills
    // the page exactly. Of the 6 bytes the empty line's \r\n takes 2, which leaves 4 for the next
    // line.
    const std::string earlier(diskfx::kPage - header.size() - 6, 'e');
    // Written before the disk is filled, so that the file already owns its page and the run can
    // still use the end of it.
    REQUIRE(WriteWholeFile(log, earlier));
    REQUIRE(diskfx::Fill());

    const CliRun run = RunCli(args);
    CHECK_EQ(run.exitCode, 1L);
    CHECK(run.out == Lines({kRemoved, SetAsideBlock()}));
    CHECK_MESSAGE((run.err.size() == 1 && Contains(run.err, L"\"" + log + L"\" is incomplete") &&
                   Contains(run.err, SystemMessage(ERROR_DISK_FULL))),
                  run.err);
    CHECK(!Exists(HKEY_CURRENT_USER, kKey));
    CHECK_EQ(FoldersNow(), kOnlyBak);
    const std::string written = ReadWholeFile(log);
    // the first line after the date, then what fitted of the lines after it
    REQUIRE(written.size() >= earlier.size() + header.size());
    // Skips the 24 characters whose content depends on the time: 5 for the mark, 10 for the date,
    // 1 space and 8 for the time. The comparison starts at the space before the command line.
    CHECK(written.compare(earlier.size() + 24, header.size() - 24, header.substr(24)) == 0);
    const std::string rest = written.substr(earlier.size() + header.size());
    // The empty line has to be there, and at most 4 bytes of the next one. How much of a line that
    // does not fit is kept is left open.
    CHECK_MESSAGE((rest.rfind("\r\n", 0) == 0 && rest.size() <= 6), th::Quote(rest));
    diskfx::Clear();
    ClearState();
}

TEST_CASE("standard output to a file on a full disk: the actions are done, exit 1, said once on standard error and "
          "in the log" *
          doctest::test_suite("full-disk"))
{
    REQUIRE_MESSAGE(diskfx::Mounted(), "F: is not the small tmpfs that tests/fulldisk.sh mounts");
    REQUIRE(SetState(kKeyPresent, kOnlyDir));
    diskfx::Clear();
    // The log lies on C:, not on the full disk, so it can take the message about the lost output.
    const std::wstring log = L"C:\\cli-full-output.log";
    DeleteFileW(log.c_str());
    const std::wstring args = L"/A /B /log:" + log;
    {
        UniqueFile output(CreateFileW(L"F:\\output.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        REQUIRE(output);
        // Filled after output.txt is created, so that opening it works and the program's first
        // write is what fails.
        REQUIRE(diskfx::Fill());
        const CliRun run = RunCli(args, {}, Handles::pipes, {}, {.output = output.get()});
        CHECK_EQ(run.exitCode, 1L);
        const std::vector<std::wstring> said = {kOutputLost + SystemMessage(ERROR_DISK_FULL) + L")"};
        CHECK(run.err == said);
        CHECK(!Exists(HKEY_CURRENT_USER, kKey));
        CHECK_EQ(FoldersNow(), kOnlyBak);
        const std::vector<std::wstring> expected = Lines(
            {{L"==== \"" + ProgramPath() + L"\" " + args}, kRemoved, SetAsideBlock(), said, {L"==== exit code 1"}});
        CHECK(LogWithoutTimes(log) == expected);
    }
    // Read after the inner block has closed the handle. No part of a line may have reached the
    // file.
    CHECK_EQ(ReadWholeFile(L"F:\\output.txt"), std::string());
    DeleteFileW(log.c_str());
    diskfx::Clear();
    ClearState();
}
