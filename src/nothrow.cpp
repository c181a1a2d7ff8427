// The program throws and catches no C++ exceptions: failures are return values.
// The standard library still has throwing paths (allocation failure, lengths
// past max_size()); here they end the process at once with exit code 1,
// "failed", so that the exception runtime (unwinder, exception and string
// classes, name demangler) is not linked into the executable. Not abort():
// the C runtime's abort can show a message box, which a script would wait on
// for ever, and its exit code 3 means something else on the command line.
//
// Everything the library headers call out of line is defined here, so that
// nothing is taken from the C++ runtime library: any one of its members comes
// with the exception runtime, as the library is built with exceptions. Where
// the compiler can leave that library off the link (cleanup_program() in
// CMakeLists.txt), a missing definition is a link error; everywhere the static
// size test holds each program to its own cap.
#include <windows.h>

#include <cstdlib>
#include <new>
#include <string>

namespace {

[[noreturn]] void Fail()
{
    TerminateProcess(GetCurrentProcess(), 1);
    ExitProcess(1);
}

}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl58-cpp,cert-dcl50-cpp): libstdc++'s own hooks, by their names
// Declared noreturn by the library's own headers.
namespace std {
void __throw_bad_alloc()
{
    Fail();
}
void __throw_bad_array_new_length()
{
    Fail();
}
void __throw_length_error(const char*)
{
    Fail();
}
void __throw_logic_error(const char*)
{
    Fail();
}
void __throw_out_of_range_fmt(const char*, ...)
{
    Fail();
}
}  // namespace std
// NOLINTEND(bugprone-reserved-identifier,cert-dcl58-cpp,cert-dcl50-cpp)

// libstdc++ 13 and later declare basic_string's out-of-line replace helper an
// explicit instantiation of the library even in C++20, where the rest of the
// class is instantiated here: every assign or replace would link the library's
// whole string instantiation, with the exception runtime. Instantiated here
// instead.
#if defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE >= 13 && _GLIBCXX_USE_CXX11_ABI
template void std::string::_M_replace_cold(std::string::pointer, std::string::size_type, const char*,
                                           std::string::size_type, std::string::size_type);
template void std::wstring::_M_replace_cold(std::wstring::pointer, std::wstring::size_type, const wchar_t*,
                                            std::wstring::size_type, std::wstring::size_type);
#endif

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
