// Start-up: the command line when there are arguments, else the window and
// its message loop.
#include "Unit1.h"
#include "cli.h"

#include <windows.h>

namespace {

// Load DLLs from the system folder only, never from the program's folder or
// the current one, before anything else is loaded on demand.
void RestrictDllSearch()
{
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    const FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
    // NOLINTNEXTLINE(bugprone-casting-through-void): the GetProcAddress cast that -Wcast-function-type accepts
    const auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(proc));
    if (!setDefault || !setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) SetDllDirectoryW(L"");
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand)
{
    RestrictDllSearch();

    const wchar_t* commandLine = GetCommandLineW();
    const ParsedCommandLine parsed = ParseCommandLine(commandLine);
    if (parsed.hasArguments) return RunCommandLine(parsed, commandLine);

    TForm1 Form1;
    if (!Form1.Create(instance)) return 1;
    ShowWindow(Form1.Handle(), showCommand);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (Form1.PreTranslateMessage(msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
