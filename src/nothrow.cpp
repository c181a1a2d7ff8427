// The program throws and catches no C++ exceptions: failures are return values.
// The standard library still has throwing paths (allocation failure, lengths
// past max_size()); here they end the process at once, as an uncaught
// exception would, so that the exception runtime (unwinder, exception and
// string classes, name demangler) is not linked into the executable.
#include <cstdlib>
#include <new>

namespace std {
[[noreturn]] void __throw_bad_alloc() { abort(); }
[[noreturn]] void __throw_bad_array_new_length() { abort(); }
[[noreturn]] void __throw_length_error(const char*) { abort(); }
[[noreturn]] void __throw_logic_error(const char*) { abort(); }
}  // namespace std

void* operator new(std::size_t size)
{
    if (void* p = std::malloc(size ? size : 1)) return p;
    std::abort();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
