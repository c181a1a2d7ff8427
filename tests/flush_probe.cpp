// CleanupVORN writing to a share whose delayed writes fail: the program itself
// (src/main.cpp), with FlushFileBuffers failing after its first call, as when
// written data is lost after the log's first line reached the disk.
#include <windows.h>

namespace {

BOOL WINAPI FlushOnce(HANDLE file)
{
    static int calls = 0;
    if (++calls == 1) {
        using Flush = BOOL(WINAPI*)(HANDLE);
        const FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "FlushFileBuffers");
        // NOLINTNEXTLINE(bugprone-casting-through-void): the GetProcAddress cast that -Wcast-function-type accepts
        const auto real = reinterpret_cast<Flush>(reinterpret_cast<void*>(proc));
        return real && real(file);
    }
    SetLastError(ERROR_NETNAME_DELETED);
    return FALSE;
}

}  // namespace

// The import address that the program's calls of FlushFileBuffers go through:
// defined here, the linker takes it instead of kernel32's.
extern "C" BOOL(WINAPI* const flushImport)(HANDLE) __asm__("__imp__FlushFileBuffers@4");
extern "C" BOOL(WINAPI* const flushImport)(HANDLE) = FlushOnce;
