// Takes one of the standard library's failure paths, in a program linked as
// the shipped ones are (cleanup_program): src/nothrow.cpp must end it.
//   nothrow_probe length | vector | alloc | none
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int)
{
    const std::wstring_view what = commandLine;
    if (what == L"length") {  // a string longer than max_size()
        std::wstring text;
        text.reserve(text.max_size() + 1);
        return static_cast<int>(text.size()) + 10;
    }
    if (what == L"vector") {  // a vector longer than max_size()
        std::vector<int> numbers;
        numbers.reserve(numbers.max_size() + 1);
        return static_cast<int>(numbers.size()) + 10;
    }
    if (what == L"alloc") {  // more memory than a 32-bit process has
        std::vector<char> bytes(std::vector<char>().max_size());
        return lstrlenA(bytes.data()) + 10;
    }
    return 0;
}
