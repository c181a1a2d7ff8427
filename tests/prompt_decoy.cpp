// A CleanupVORN.exe that must never run: it leaves the file "decoy-ran"
// beside itself and exits 99.
#include <windows.h>

#include <string>

int wmain()
{
    wchar_t self[MAX_PATH] = {};
    std::wstring path(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
    path = path.substr(0, path.rfind(L'\\') + 1) + L"decoy-ran";
    CloseHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    return 99;
}
