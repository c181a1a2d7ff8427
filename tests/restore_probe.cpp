// CleanupVORN whose registry value writes fail part-way: the program itself
// (src/main.cpp), with RegSetValueExW failing after CLEANUP_PROBE_WRITES
// calls (default 3), as when the hive runs out of room during /restore.
#include <windows.h>

#include <cwchar>

namespace {

LSTATUS WINAPI SetValueFailingLater(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data,
                                    DWORD size)
{
    static long calls = 0;
    wchar_t text[16] = L"3";
    GetEnvironmentVariableW(L"CLEANUP_PROBE_WRITES", text, 16);
    if (++calls > std::wcstol(text, nullptr, 10)) return ERROR_NO_SYSTEM_RESOURCES;
    using SetValue = LSTATUS(WINAPI*)(HKEY, const wchar_t*, DWORD, DWORD, const BYTE*, DWORD);
    const FARPROC proc = GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "RegSetValueExW");
    // NOLINTNEXTLINE(bugprone-casting-through-void): the GetProcAddress cast that -Wcast-function-type accepts
    const auto real = reinterpret_cast<SetValue>(reinterpret_cast<void*>(proc));
    return real ? real(key, name, reserved, type, data, size) : ERROR_PROC_NOT_FOUND;
}

}  // namespace

// The import address that the program's calls of RegSetValueExW go through:
// defined here, the linker takes it instead of advapi32's.
extern "C" LSTATUS(WINAPI* const setValueImport)(HKEY, const wchar_t*, DWORD, DWORD, const BYTE*,
                                                 DWORD) __asm__("__imp__RegSetValueExW@24");
extern "C" LSTATUS(WINAPI* const setValueImport)(HKEY, const wchar_t*, DWORD, DWORD, const BYTE*,
                                                 DWORD) = SetValueFailingLater;
