// Start-up: the command line when there are arguments, else the window and
// its message loop.
#include "Unit1.h"
#include "cli.h"
#include "dllsearch.h"

#include <windows.h>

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
