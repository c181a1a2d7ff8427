// CleanupVORN with little memory: the program itself (src/main.cpp), whose
// C heap may hold at most CLEANUP_PROBE_FREE_MB megabytes at once (no bound
// without it): an allocation past that fails, as when a 32-bit process has
// used up its own. Only the heap is bounded, not the address space: Wine's
// own side of the process (its threads' ends, say) needs address space too.
#include <windows.h>

#include <climits>

#include <cwchar>

namespace {

using MallocFn = void*(__cdecl*)(size_t);
using ReallocFn = void*(__cdecl*)(void*, size_t);
using FreeFn = void(__cdecl*)(void*);
using SizeFn = size_t(__cdecl*)(void*);

FARPROC Crt(const char* name)
{
    return GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), name);
}

// msvcrt's own function, looked up on first use (the C runtime allocates
// before static constructors run; no guarded statics without the C++ runtime).
template <typename Fn>
Fn CrtFn(Fn& slot, const char* name)
{
    // NOLINTNEXTLINE(bugprone-casting-through-void): the GetProcAddress cast that -Wcast-function-type accepts
    if (!slot) slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(Crt(name)));
    return slot;
}
MallocFn realMalloc = nullptr;
ReallocFn realRealloc = nullptr;
FreeFn realFree = nullptr;
SizeFn realSize = nullptr;

volatile LONG used = 0;  // bytes held
LONG budget = -1;        // -1: no bound

LONG Bound()
{
    if (budget == -1) {
        wchar_t text[16] = {};
        const LONG mb = GetEnvironmentVariableW(L"CLEANUP_PROBE_FREE_MB", text, 16)
                            ? static_cast<LONG>(std::wcstoul(text, nullptr, 10))
                            : 0;
        budget = mb > 0 && mb < 2048 ? mb * 1024 * 1024 : LONG_MAX;
    }
    return budget;
}

size_t Held(void* p)
{
    return p ? CrtFn(realSize, "_msize")(p) : 0;
}

// Takes `more` bytes of the bound, or says there is no room.
bool Take(size_t more)
{
    const LONG add = static_cast<LONG>(more);
    if (InterlockedExchangeAdd(&used, add) + add > Bound()) {
        InterlockedExchangeAdd(&used, -add);
        return false;
    }
    return true;
}

void* __cdecl BoundedMalloc(size_t n)
{
    const MallocFn real = CrtFn(realMalloc, "malloc");
    if (n > 0x7FFFFFFF || !Take(n)) return nullptr;
    void* p = real(n);
    InterlockedExchangeAdd(&used, static_cast<LONG>(Held(p)) - static_cast<LONG>(n));
    return p;
}

void* __cdecl BoundedRealloc(void* old, size_t n)
{
    const ReallocFn real = CrtFn(realRealloc, "realloc");
    const size_t before = Held(old);
    if (n > 0x7FFFFFFF || (n > before && !Take(n - before))) return nullptr;
    void* p = real(old, n);
    const size_t after = p ? Held(p) : (n == 0 ? 0 : before);
    InterlockedExchangeAdd(&used, static_cast<LONG>(after) - static_cast<LONG>(n > before ? n : before));
    return p;
}

void __cdecl BoundedFree(void* p)
{
    const FreeFn real = CrtFn(realFree, "free");
    InterlockedExchangeAdd(&used, -static_cast<LONG>(Held(p)));
    real(p);
}

}  // namespace

// The program's calls of malloc, realloc and free, whether through the
// import address or the import library's own stub: defined here, the linker
// takes these instead of msvcrt's.
extern "C" void* __cdecl ProbeMalloc(size_t n) __asm__("_malloc");
extern "C" void* __cdecl ProbeMalloc(size_t n)
{
    return BoundedMalloc(n);
}
extern "C" void* __cdecl ProbeRealloc(void* p, size_t n) __asm__("_realloc");
extern "C" void* __cdecl ProbeRealloc(void* p, size_t n)
{
    return BoundedRealloc(p, n);
}
extern "C" void __cdecl ProbeFree(void* p) __asm__("_free");
extern "C" void __cdecl ProbeFree(void* p)
{
    BoundedFree(p);
}
extern "C" void*(__cdecl* const mallocImport)(size_t)__asm__("__imp__malloc");
extern "C" void*(__cdecl* const mallocImport)(size_t) = BoundedMalloc;
extern "C" void*(__cdecl* const reallocImport)(void*, size_t)__asm__("__imp__realloc");
extern "C" void*(__cdecl* const reallocImport)(void*, size_t) = BoundedRealloc;
extern "C" void(__cdecl* const freeImport)(void*) __asm__("__imp__free");
extern "C" void(__cdecl* const freeImport)(void*) = BoundedFree;
