// The program throws and catches no C++ exceptions: failures are return values.
// The standard library still has throwing paths (allocation failure, lengths
// past max_size()); here they end the process at once with exit code 1,
// "failed", so that the exception runtime (unwinder, exception and string
// classes, name demangler) is not linked into the executable. Not abort():
// the C runtime's abort can show a message box, which a script would wait on
// for ever, and its exit code 3 means something else on the command line.
#include <windows.h>

#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void Fail()
{
    TerminateProcess(GetCurrentProcess(), 1);
    ExitProcess(1);
}

}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl58-cpp,cert-dcl50-cpp): libstdc++'s own hooks, by their names
namespace std {
[[noreturn]] void __throw_bad_alloc()
{
    Fail();
}
[[noreturn]] void __throw_bad_array_new_length()
{
    Fail();
}
[[noreturn]] void __throw_length_error(const char*)
{
    Fail();
}
[[noreturn]] void __throw_logic_error(const char*)
{
    Fail();
}
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...)
{
    Fail();
}
}  // namespace std
// NOLINTEND(bugprone-reserved-identifier,cert-dcl58-cpp,cert-dcl50-cpp)

void* operator new(std::size_t size)
{
    if (void* p = std::malloc(size ? size : 1)) return p;
    Fail();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
