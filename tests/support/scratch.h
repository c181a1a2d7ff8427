// Shared by the test and benchmark programs, which run under Wine.
#pragma once

#include <windows.h>

#include <string>

// These programs create and delete the product's registry key and folders of
// the user who runs them: they run only inside the scratch Wine prefix that
// scripts/test.sh and scripts/bench.sh make, never on a real Windows machine.
bool InScratchWinePrefix();

// The visible top-level window of process `pid` with exactly this caption, or null.
HWND FindTopWindow(DWORD pid, const wchar_t* caption);

// A Unix path as given on a command line, as a path on Wine's Z: drive (the
// root folder); any other path unchanged.
std::wstring WindowsPath(std::wstring path);
