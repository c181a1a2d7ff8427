// CleanupVORN with little memory: the program itself (src/main.cpp), whose
// address space is taken at start-up but for CLEANUP_PROBE_FREE_MB megabytes
// (none taken without it), as when a 32-bit process has used up its own.
#include <windows.h>

#include <cwchar>

namespace {

constexpr int kPieces = 4096;
void* pieces[kPieces];
SIZE_T sizes[kPieces];

struct LittleMemory {
    LittleMemory() noexcept
    {
        wchar_t text[16] = {};
        if (!GetEnvironmentVariableW(L"CLEANUP_PROBE_FREE_MB", text, 16)) return;
        SIZE_T left = std::wcstoul(text, nullptr, 10) * 1024 * 1024;
        // every piece of address space, largest first; then as much given back, largest first
        int count = 0;
        for (SIZE_T size = SIZE_T{1} << 30; size >= 64 * 1024; size /= 2)
            while (count < kPieces) {
                void* piece = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
                if (!piece) break;
                pieces[count] = piece;
                sizes[count++] = size;
            }
        for (int i = 0; i < count && left > 0; ++i)
            if (sizes[i] <= left && VirtualFree(pieces[i], 0, MEM_RELEASE)) left -= sizes[i];
    }
};

const LittleMemory squeezed;

}  // namespace
