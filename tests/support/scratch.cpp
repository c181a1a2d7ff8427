#include "scratch.h"

#include <algorithm>
#include <cwchar>

bool InScratchWinePrefix()
{
    const bool underWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    wchar_t marker[8] = {};
    const DWORD n = GetEnvironmentVariableW(L"CLEANUP_SCRATCH_PREFIX", marker, 8);
    return underWine && n == 1 && marker[0] == L'1';
}

namespace {

struct Search {
    DWORD pid;
    const wchar_t* caption;
    HWND found;
};

BOOL CALLBACK Visit(HWND hwnd, LPARAM lp)
{
    auto* search = reinterpret_cast<Search*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    wchar_t caption[128] = {};
    GetWindowTextW(hwnd, caption, 128);
    if (pid == search->pid && IsWindowVisible(hwnd) && std::wcscmp(caption, search->caption) == 0) {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

HWND FindTopWindow(DWORD pid, const wchar_t* caption)
{
    Search search{pid, caption, nullptr};
    EnumWindows(Visit, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::wstring WindowsPath(std::wstring path)
{
    if (path.empty() || path[0] != L'/') return path;
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return L"Z:" + path;
}
