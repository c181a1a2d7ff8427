// CleanupVORN.com, what a command prompt starts when a person types
// CleanupVORN (cmd.exe and PowerShell pick .com before .exe). It is a console
// program, so the prompt waits for it: with switches it runs CleanupVORN.exe
// from its own folder on the same standard handles and returns its exit code;
// without switches it opens the window and returns at once.
#include "cli.h"
#include "dllsearch.h"
#include "files.h"
#include "handles.h"
#include "output.h"
#include "text.h"

#include <windows.h>

namespace {

constexpr wchar_t kWindowProgram[] = L"CleanupVORN.exe";

// The command line after the program's name, unchanged. The name ends as
// CommandLineToArgvW ends it: at the closing quote when it starts with one,
// else at the first space or tab.
const wchar_t* ArgumentTail(const wchar_t* line)
{
    if (*line == L'"') {
        ++line;
        while (*line && *line != L'"') ++line;
        return *line ? line + 1 : line;
    }
    while (*line && *line != L' ' && *line != L'\t') ++line;
    return line;
}

bool HasArguments(const wchar_t* tail)
{
    for (; *tail; ++tail)
        if (*tail != L' ' && *tail != L'\t') return true;
    return false;
}

// An inheritable duplicate of a standard handle, for the window program; none
// when there is no such handle.
UniqueKernelObject Inheritable(DWORD which)
{
    UniqueKernelObject copy;
    const HANDLE h = GetStdHandle(which);
    if (h && h != INVALID_HANDLE_VALUE &&
        !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), copy.put(), 0, TRUE, DUPLICATE_SAME_ACCESS))
        copy.reset();
    return copy;
}

int CannotStart(const std::wstring& program, const std::wstring& why)
{
    Output out;
    out.Problem(Cat({L"CleanupVORN: \"", program, L"\" cannot be started (", why,
                     L"); CleanupVORN.com runs the CleanupVORN.exe in its own folder. Nothing was touched."}));
    return kExitUsage;
}

// With switches: on this program's standard handles, waiting for its exit code.
int RunAndWait(const std::wstring& program, const wchar_t* tail)
{
    const UniqueKernelObject in = Inheritable(STD_INPUT_HANDLE);
    const UniqueKernelObject out = Inheritable(STD_OUTPUT_HANDLE);
    const UniqueKernelObject err = Inheritable(STD_ERROR_HANDLE);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in.get();
    si.hStdOutput = out.get();
    si.hStdError = err.get();
    std::wstring commandLine = Cat({L"\"", program, L"\"", tail});
    // Ctrl+C at the prompt: the prompt comes back only when the window
    // program has finished, and it finishes what it does.
    IgnoreCtrlC();
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return CannotStart(program, SystemMessage(GetLastError()));
    const UniqueKernelObject process(pi.hProcess);
    const UniqueKernelObject thread(pi.hThread);
    DWORD code = kExitFailed;
    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &code))
        return kExitFailed;
    return static_cast<int>(code);
}

// Without switches: the window, holding none of the caller's handles (none
// inherited, and no standard handles, which CreateProcess would otherwise
// duplicate for it).
int OpenWindow(const std::wstring& program)
{
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    std::wstring commandLine = Cat({L"\"", program, L"\""});
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return CannotStart(program, SystemMessage(GetLastError()));
    const UniqueKernelObject process(pi.hProcess);
    const UniqueKernelObject thread(pi.hThread);
    return kExitDone;
}

}  // namespace

int wmain()
{
    RestrictDllSearch();

    const std::wstring self = OwnProgram();
    const size_t slash = self.rfind(L'\\');
    if (slash == std::wstring::npos) return CannotStart(kWindowProgram, SystemMessage(GetLastError()));
    const std::wstring program = Cat({std::wstring_view(self).substr(0, slash + 1), kWindowProgram});
    // Renamed to CleanupVORN.exe, this program would start itself for ever.
    if (CompareStringOrdinal(self.c_str(), -1, program.c_str(), -1, TRUE) == CSTR_EQUAL)
        return CannotStart(program, L"it is this program, renamed");

    const wchar_t* tail = ArgumentTail(GetCommandLineW());
    return HasArguments(tail) ? RunAndWait(program, tail) : OpenWindow(program);
}
