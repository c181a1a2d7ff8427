// CleanupVORN whose temporary hives cannot be unloaded: the program itself
// (src/main.cpp), with RegUnLoadKeyW refusing every name of its own
// ("CleanupVORN-..."), as when another process holds a key of the hive open.
#include <windows.h>

#include <cwchar>

namespace {

LSTATUS WINAPI UnloadOthersOnly(HKEY root, const wchar_t* name)
{
    if (name && std::wcsncmp(name, L"CleanupVORN-", 12) == 0) return ERROR_ACCESS_DENIED;
    using Unload = LSTATUS(WINAPI*)(HKEY, const wchar_t*);
    const FARPROC proc = GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "RegUnLoadKeyW");
    // NOLINTNEXTLINE(bugprone-casting-through-void): the GetProcAddress cast that -Wcast-function-type accepts
    const auto real = reinterpret_cast<Unload>(reinterpret_cast<void*>(proc));
    return real ? real(root, name) : ERROR_PROC_NOT_FOUND;
}

}  // namespace

// The import address that the program's calls of RegUnLoadKeyW go through:
// defined here, the linker takes it instead of advapi32's.
extern "C" LSTATUS(WINAPI* const unloadImport)(HKEY, const wchar_t*) __asm__("__imp__RegUnLoadKeyW@8");
extern "C" LSTATUS(WINAPI* const unloadImport)(HKEY, const wchar_t*) = UnloadOthersOnly;
