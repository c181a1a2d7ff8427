#include "programcopy.h"

#include "folderfixture.h"

#include <shlobj.h>

ProgramCopy::ProgramCopy(const std::wstring& source, const std::wstring& folder, const std::wstring& name, bool start)
    : folder_(folder), path_(folder + L"\\" + name)
{
    if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) return;
    const std::wstring parent = path_.substr(0, path_.rfind(L'\\'));
    created_ = SHCreateDirectoryExW(nullptr, parent.c_str(), nullptr) == ERROR_SUCCESS;
    if (!created_ || !CopyFileW(source.c_str(), path_.c_str(), TRUE)) return;
    if (!start) {
        ok_ = true;
        return;
    }
    std::wstring commandLine = L"\"" + path_ + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(path_.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &process_))
        return;
    // running once others can read which program it runs
    for (int i = 0; i < 200 && !ok_; ++i) {
        wchar_t image[MAX_PATH * 2] = {};
        DWORD size = MAX_PATH * 2;
        ok_ = QueryFullProcessImageNameW(process_.hProcess, 0, image, &size) && size > 0;
        if (!ok_) Sleep(50);
    }
}

ProgramCopy::~ProgramCopy()
{
    if (process_.hProcess) {
        TerminateProcess(process_.hProcess, 0);
        WaitForSingleObject(process_.hProcess, 20000);
        CloseHandle(process_.hProcess);
        CloseHandle(process_.hThread);
    }
    if (created_) RemoveTree(folder_);
}
