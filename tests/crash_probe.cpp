// Crashes as a faulty test program does: `trap` ends in an illegal
// instruction (a read past a container's end in this build), `raise` raises
// an access violation that nothing handles.
#include <windows.h>

#include <string_view>

int wmain(int argc, wchar_t** argv)
{
    const std::wstring_view how = argc > 1 ? argv[1] : L"";
    if (how == L"trap") __builtin_trap();
    if (how == L"raise") RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
    return 0;
}
