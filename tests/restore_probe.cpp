// CleanupVORN whose registry value writes fail part-way: the program itself
// (src/main.cpp), with NtSetValueKey failing after CLEANUP_PROBE_WRITES
// calls (default 3), as when the hive runs out of room during /restore.
#include <windows.h>
#include <winternl.h>

#include <cwchar>

namespace {

LONG NTAPI SetValueFailingLater(HANDLE key, UNICODE_STRING* name, ULONG titleIndex, ULONG type, void* data, ULONG size)
{
    static long calls = 0;
    wchar_t text[16] = L"3";
    GetEnvironmentVariableW(L"CLEANUP_PROBE_WRITES", text, 16);
    constexpr LONG kInsufficientResources = static_cast<LONG>(0xC000009A);
    if (++calls > std::wcstol(text, nullptr, 10)) return kInsufficientResources;
    using SetValue = LONG(NTAPI*)(HANDLE, UNICODE_STRING*, ULONG, ULONG, void*, ULONG);
    const FARPROC proc = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSetValueKey");
    // NOLINTNEXTLINE(bugprone-casting-through-void): the GetProcAddress cast that -Wcast-function-type accepts
    const auto real = reinterpret_cast<SetValue>(reinterpret_cast<void*>(proc));
    constexpr LONG kProcedureNotFound = static_cast<LONG>(0xC000007A);
    return real ? real(key, name, titleIndex, type, data, size) : kProcedureNotFound;
}

}  // namespace

// The import address that the program's calls of NtSetValueKey go through:
// defined here, the linker takes it instead of ntdll's.
extern "C" LONG(NTAPI* const setValueImport)(HANDLE, UNICODE_STRING*, ULONG, ULONG, void*,
                                             ULONG) __asm__("__imp__NtSetValueKey@24");
extern "C" LONG(NTAPI* const setValueImport)(HANDLE, UNICODE_STRING*, ULONG, ULONG, void*,
                                             ULONG) = SetValueFailingLater;
