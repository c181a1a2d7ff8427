#include "files.h"

#include "runmark.h"
#include "safefolder.h"
#include "text.h"

#include <sddl.h>

namespace {

constexpr DWORD kLogShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A file opened guarded as `name` in `folder` is a plain file with one name:
// no link on its handle, by its path, or by the name the handle resolves to.
DWORD CheckPlainFile(HANDLE folder, HANDLE file, const std::wstring& name, const std::wstring& path)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return GetLastError();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT || !OpenedAsNamed(folder, file, name))
        return kErrorLinkOnTheWay;
    if (info.nNumberOfLinks > 1) return kErrorSecondName;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
    return attributes & FILE_ATTRIBUTE_REPARSE_POINT ? kErrorLinkOnTheWay : NO_ERROR;
}

// Opens `path` guarded, as its last part in `folder`: an existing file, or
// with `create` a new one.
DWORD OpenGuarded(HANDLE folder, const std::wstring& path, DWORD access, DWORD share, bool create,
                  PSECURITY_DESCRIPTOR security, UniqueFile& file)
{
    const std::wstring name = NameOf(path);
    if (name.empty()) return ERROR_BAD_PATHNAME;
    DWORD error = OpenFileInFolder(folder, name, access, share, create, security, file);
    if (error) {
        // Wine opens a Unix symbolic link to nothing as missing, and cannot make a file in its place.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? kErrorLinkOnTheWay
                                                                                                    : error;
    }
    error = CheckPlainFile(folder, file.get(), name, path);
    if (error) {
        if (create) RemoveWhereItIs(file, path);
        file.reset();
    }
    return error;
}

UniqueFile Failed(DWORD error)
{
    SetLastError(error);
    return {};
}

}  // namespace

UniqueFile CreateNewFileChecked(const std::wstring& path, DWORD access, DWORD share, HANDLE folder,
                                const SECURITY_ATTRIBUTES* security)
{
    if (!folder) {
        auto* attributes = const_cast<SECURITY_ATTRIBUTES*>(security);  // CreateFileW only reads it
        return UniqueFile(
            CreateFileW(path.c_str(), access, share, attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    UniqueFile file;
    const DWORD error = OpenGuarded(folder, path, access | DELETE, share, true,
                                    security ? security->lpSecurityDescriptor : nullptr, file);
    return error ? Failed(error) : std::move(file);
}

UniqueFile CreateTemporaryBeside(const std::wstring& file, HANDLE folder, const SECURITY_ATTRIBUTES* security,
                                 std::wstring& temp)
{
    constexpr int kTries = 8;
    for (int attempt = 1;; ++attempt) {
        temp = Cat({file, L".", RandomHex(), L".tmp"});
        UniqueFile made = CreateNewFileChecked(temp, GENERIC_WRITE, 0, folder, security);
        if (made) return made;
        const DWORD error = GetLastError();
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == kTries) return made;
    }
}

std::wstring RemoveTemporary(UniqueFile& file, const std::wstring& temp)
{
    if (!file) {
        DeleteFileW(temp.c_str());
        return {};
    }
    const DWORD error = RemoveWhereItIs(file, temp);
    file.reset();
    return error ? Cat({L"the temporary file \"", temp, L"\" stays: ", SystemMessage(error)}) : std::wstring();
}

UniqueFile OpenLogChecked(const std::wstring& path, HANDLE folder, HandleCheck check, bool& created,
                          const SECURITY_ATTRIBUTES* security)
{
    created = false;
    if (!folder) {
        // Append-only access: every write goes to the end, nothing before it can change.
        auto* attributes = const_cast<SECURITY_ATTRIBUTES*>(security);  // CreateFileW only reads it
        UniqueFile file(CreateFileW(path.c_str(), FILE_APPEND_DATA, kLogShare, attributes, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        const DWORD error = GetLastError();
        created = file && error != ERROR_ALREADY_EXISTS;
        SetLastError(error);
        return file;
    }
    const DWORD access = FILE_APPEND_DATA | (check ? READ_CONTROL : 0);
    UniqueFile file;
    DWORD error = OpenGuarded(folder, path, access, kLogShare, false, nullptr, file);
    if (error == ERROR_FILE_NOT_FOUND) {
        error = OpenGuarded(folder, path, FILE_APPEND_DATA | DELETE, kLogShare, true,
                            security ? security->lpSecurityDescriptor : nullptr, file);
        created = !error;
        // Missing, yet there: made meanwhile, or (missing again) a link to nothing.
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            error = OpenGuarded(folder, path, access, kLogShare, false, nullptr, file);
            if (error == ERROR_FILE_NOT_FOUND) error = kErrorLinkOnTheWay;
        }
    }
    if (!error && !created && check) error = check(file.get());
    return error ? Failed(error) : std::move(file);
}

UniqueFile OpenFileChecked(const std::wstring& path, DWORD access, DWORD share, bool guarded, HandleCheck check)
{
    if (!guarded) {
        UniqueFile file(CreateFileW(path.c_str(), access | (check ? READ_CONTROL : 0), share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return file;
        if (const DWORD error = check ? check(file.get()) : NO_ERROR) return Failed(error);
        return file;
    }
    UniqueFile folder;
    if (const DWORD error = OpenFolderNoLinks(FolderOf(path), L"", folder)) return Failed(error);
    return OpenFileInChecked(folder.get(), path, access, share, check);
}

UniqueFile OpenFileInChecked(HANDLE folder, const std::wstring& path, DWORD access, DWORD share, HandleCheck check)
{
    UniqueFile file;
    DWORD error = OpenGuarded(folder, path, access | (check ? READ_CONTROL : 0), share, false, nullptr, file);
    if (!error && check) error = check(file.get());
    return error ? Failed(error) : std::move(file);
}

std::vector<std::wstring> NewFolders::Remove()
{
    for (auto dir = made_.rbegin(); dir != made_.rend(); ++dir) RemoveDirectoryW(dir->c_str());
    made_.clear();
    std::vector<std::wstring> stays;
    // innermost first, each through its own handle, where it still is; one that holds something stays unsaid
    while (!madeOpen_.empty()) {
        MadeFolder& folder = madeOpen_.back();
        const DWORD error = RemoveWhereItIs(folder.handle, folder.path);
        if (error && error != ERROR_DIR_NOT_EMPTY)
            stays.push_back(
                Cat({L"the folder \"", folder.path, L"\", made by this run, stays: ", SystemMessage(error)}));
        if (error) break;
        madeOpen_.pop_back();
    }
    madeOpen_.clear();
    return stays;
}

DWORD NewFolders::MakeGuarded(std::wstring dir, const SECURITY_ATTRIBUTES* security, HandleCheck check,
                              UniqueFile& folder)
{
    if (dir.size() == 2 && dir[1] == L':') dir += L'\\';  // "C:" of "C:\name" is the volume root
    return MakeFolderNoLinks(dir, security ? security->lpSecurityDescriptor : nullptr, check, folder, madeOpen_);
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

std::wstring NameOf(const std::wstring& path)
{
    const size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(slash + 1);
}

std::wstring OwnProgram()
{
    std::wstring path(MAX_PATH, L'\0');
    while (path.size() <= 32768) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
    return {};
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
