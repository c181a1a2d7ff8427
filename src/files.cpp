#include "files.h"

#include <sddl.h>

NewFolders::~NewFolders()
{
    for (auto dir = made_.rbegin(); dir != made_.rend(); ++dir) RemoveDirectoryW(dir->c_str());
}

DWORD NewFolders::Make(std::wstring dir, const SECURITY_ATTRIBUTES* security)
{
    while (dir.size() > 1 && dir.back() == L'\\') dir.pop_back();
    if (GetFileAttributesW(dir.c_str()) != INVALID_FILE_ATTRIBUTES) return NO_ERROR;
    const size_t slash = dir.rfind(L'\\');
    if (slash != std::wstring::npos && slash > 0)
        if (const DWORD error = Make(dir.substr(0, slash), security)) return error;
    // CreateDirectoryW only reads the attributes
    if (!CreateDirectoryW(dir.c_str(), const_cast<SECURITY_ATTRIBUTES*>(security))) {
        const DWORD error = GetLastError();
        return error == ERROR_ALREADY_EXISTS ? NO_ERROR : error;  // made meanwhile, or there but unreadable
    }
    made_.push_back(dir);
    return NO_ERROR;
}

std::wstring FolderOf(const std::wstring& file)
{
    const size_t slash = file.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : file.substr(0, slash);
}

DWORD WriteAll(HANDLE file, const void* data, size_t size)
{
    const BYTE* rest = static_cast<const BYTE*>(data);
    while (size) {
        DWORD written = 0;
        if (!WriteFile(file, rest, static_cast<DWORD>(size), &written, nullptr)) return GetLastError();
        if (!written) return ERROR_DISK_FULL;
        rest += written;
        size -= written;
    }
    return NO_ERROR;
}

NewSecurity::NewSecurity(const std::wstring& sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!sddl.empty() &&
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        attributes_.lpSecurityDescriptor = descriptor;
}

NewSecurity::~NewSecurity()
{
    if (attributes_.lpSecurityDescriptor) LocalFree(attributes_.lpSecurityDescriptor);
}
