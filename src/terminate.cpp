// What an uncaught exception does: the runtime's default handler prints a
// demangled message through the C library (and links a demangler and printf
// for it) and then aborts, which can show a message box. Here the process
// ends at once with exit code 1, "failed", and shows nothing.
#include <windows.h>

namespace __gnu_cxx {

void __verbose_terminate_handler()
{
    TerminateProcess(GetCurrentProcess(), 1);
}

}  // namespace __gnu_cxx
