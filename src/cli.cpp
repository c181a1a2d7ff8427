// The run itself: the log, the refusals in the order 2, 3, 5, 4, the exit code.
#include "cli.h"

#include "account.h"
#include "campaign.h"
#include "everyuser.h"
#include "files.h"
#include "output.h"
#include "runlog.h"
#include "text.h"
#include "trust.h"
#include "userpass.h"

#include <windows.h>

namespace {

// Opens the log and writes its first line through to the disk; when it
// cannot, says why on standard error and returns false.
bool StartLog(RunLog& log, const Command& command, const wchar_t* commandLine, const SYSTEMTIME& started, Output& out)
{
    const std::wstring& file = command.logFile;
    const DWORD openError = log.Open(file, command.allUsers, command.allUsers ? CheckTrustedHandle : nullptr);
    const DWORD error = openError ? openError : log.Begin(commandLine, started);
    if (!error) return true;
    out.Problem(
        Cat({kProgram, L": the log file \"", file, openError ? L"\" cannot be opened (" : L"\" cannot be written (",
             SystemMessage(error), L"); nothing was touched"}));
    for (const std::wstring& left : log.Left()) out.Problem(Cat({kProgram, L": ", left}));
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

// A run for every user keeps the backups and the log, and restores from
// backups, only where no ordinary user can change them; else the line that
// refuses the run.
std::wstring UntrustedPlaces(const Command& command)
{
    const ProcessUser user(GetCurrentProcess());
    // every user's logon would run the program: only one no ordinary user can change
    if (command.nextLogon) {
        const std::wstring problem = UntrustedProgramProblem(OwnProgram(), user.Sid());
        if (!problem.empty()) return problem;
    }
    if (!command.logFile.empty()) {
        const size_t slash = command.logFile.rfind(L'\\');
        const std::wstring problem =
            UntrustedPlaceProblem(command.logFile.substr(0, slash), command.logFile.substr(slash + 1), user.Sid());
        if (!problem.empty()) return problem;
    }
    for (const std::wstring* folder : {&command.backupFile, &command.restoreFile}) {
        if (folder->empty()) continue;
        const std::wstring problem = UntrustedPlaceProblem(*folder, L"", user.Sid());
        if (!problem.empty()) return problem;
    }
    return {};
}

// Once the log is open: who runs it (3), the rights that /allusers needs (5),
// then the work.
int Run(const Command& command, const SYSTEMTIME& started, Output& out)
{
    if (RunsAsServiceAccount() && !(command.allUsers && RunsAsLocalSystem())) return RefuseServiceAccount(out);
    if (!command.allUsers)
        return command.logonVersion.empty() ? CheckOrAct(command, started, out) : RunAtLogon(command, started, out);
    out.EscapeControls();
    // enabled only to see that they can be, disabled at once: hive.cpp holds them around its loads and unloads
    if (const DWORD error = HivePrivileges().Error()) {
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

int RunCommandLine(const ParsedCommandLine& parsed, const wchar_t* commandLine)
{
    Output out;
    Command command = parsed.command;
    if (command.help) {
        ShowUsage(out);
        return EndOutput(kExitDone, out);
    }
    if (!parsed.error.empty()) {
        out.Problem(parsed.error);
        return EndOutput(kExitUsage, out);
    }
    if (command.allUsers) {
        const std::wstring problem = UntrustedPlaces(command);
        if (!problem.empty()) {
            out.Problem(problem);
            return EndOutput(kExitUsage, out);
        }
    }
    if (!command.logonVersion.empty() && !SetLogonPlaces(command)) {
        out.Problem(Cat({kProgram, L": the local application data folder of this user cannot be found, for the "
                                   L"backup and the log of /logon; nothing was touched"}));
        return EndOutput(kExitUsage, out);
    }
    SYSTEMTIME started;
    GetLocalTime(&started);
    RunLog log;
    if (!command.logFile.empty()) {
        if (!StartLog(log, command, commandLine, started, out)) return EndOutput(kExitUsage, out);
        out.LogTo(&log);
    }
    const int code = Run(command, started, out);
    return EndLog(log, command.logFile, EndOutput(code, out), out);
}
