#include "safefolder.h"

#include "text.h"

#include <winternl.h>

#include <algorithm>
#include <vector>

extern "C" __declspec(dllimport) NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                                                     void* apcContext, IO_STATUS_BLOCK* io, void* info,
                                                                     ULONG length, int infoClass, BOOLEAN single,
                                                                     UNICODE_STRING* name, BOOLEAN restart);

namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kFolderAccess = FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// The length of the volume root of a full path, "C:\" or "\\server\share\";
// 0 for any other form.
size_t RootLength(const std::wstring& full)
{
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return 3;
    if (full.size() < 5 || full[0] != L'\\' || full[1] != L'\\' || full[2] == L'?' || full[2] == L'.') return 0;
    const size_t server = full.find(L'\\', 2);
    if (server == std::wstring::npos || server == 2 || server + 1 == full.size() || full[server + 1] == L'\\') return 0;
    const size_t share = full.find(L'\\', server + 1);
    return share == std::wstring::npos ? full.size() : share + 1;
}

// The full path of `path` (".." and "." resolved, as Windows resolves them)
// without a trailing backslash, except on a volume root; "" when it has none.
std::wstring FullPath(const std::wstring& path)
{
    if (path.empty()) return {};
    const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return {};
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n) return {};
    full.resize(got);
    const size_t root = RootLength(full);
    if (root == 0) return {};
    while (full.size() > root && full.back() == L'\\') full.pop_back();
    if (full.back() != L'\\' && full.size() == root) full += L'\\';  // "\\server\share" -> "\\server\share\"
    return full;
}

std::wstring Join(const std::wstring& folder, const std::wstring& name)
{
    return folder.back() == L'\\' ? folder + name : Cat({folder, L"\\", name});
}

// `path` is `root` or lies below it.
bool Within(const std::wstring& path, const std::wstring& root)
{
    const size_t n = root.size();
    if (n == 0 || path.size() < n) return false;
    if (path.size() > n && root.back() != L'\\' && path[n] != L'\\') return false;
    return CompareStringOrdinal(path.c_str(), static_cast<int>(n), root.c_str(), static_cast<int>(n), TRUE) ==
           CSTR_EQUAL;
}

// The way to a folder: `start`, opened by its path, then each of `names`,
// relative to the one before.
struct Way {
    std::wstring start;
    std::vector<std::wstring> names;
};

bool PlanWay(const std::wstring& path, const std::wstring& guardRoot, Way& way)
{
    const std::wstring full = FullPath(path);
    if (full.empty()) return false;
    const std::wstring guard = FullPath(guardRoot);
    way.start = Within(full, guard) ? guard : full.substr(0, RootLength(full));
    for (size_t at = way.start.size(); at < full.size();) {
        size_t end = full.find(L'\\', at);
        if (end == std::wstring::npos) end = full.size();
        if (end > at) way.names.push_back(full.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

bool IsLinkByPath(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Opens `name` in `folder` without following it when it is a link.
DWORD OpenIn(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
             UniqueFile& file, PSECURITY_DESCRIPTOR security = nullptr)
{
    const auto bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    UNICODE_STRING objectName{bytes, bytes, const_cast<wchar_t*>(name.c_str())};
    OBJECT_ATTRIBUTES attributes{sizeof attributes, folder, &objectName, OBJ_CASE_INSENSITIVE, security, nullptr};
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    const NTSTATUS status =
        NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                     disposition, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
    file.reset(handle);
    return NO_ERROR;
}

// The opened folder `handle` at `path` is no link, neither on its handle
// (what Windows reports) nor by its path (what Wine reports).
DWORD CheckNoLink(HANDLE handle, const std::wstring& path)
{
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return GetLastError();
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return kErrorLinkOnTheWay;
    return IsLinkByPath(path) ? kErrorLinkOnTheWay : NO_ERROR;
}

std::wstring FinalPath(HANDLE handle)
{
    std::wstring path(MAX_PATH, L'\0');
    for (int i = 0; i < 2; ++i) {
        const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
        if (n == 0) return {};
        if (n < path.size()) return path.substr(0, n);
        path.resize(n);
    }
    return {};
}

// Opens each folder on the way relative to the one before, each with
// `extra` access too; with `made`, a missing one is made relative to its open
// parent (FILE_CREATE: never one that exists) and kept open there for its
// removal. A folder that existed passes `check`, when given.
DWORD Walk(const std::wstring& path, const std::wstring& guardRoot, PSECURITY_DESCRIPTOR security, HandleCheck check,
           UniqueFile& folder, std::vector<MadeFolder>* made, ACCESS_MASK extra = 0)
{
    Way way;
    if (!PlanWay(path, guardRoot, way)) return ERROR_BAD_PATHNAME;
    const ACCESS_MASK access = kFolderAccess | extra | (check ? READ_CONTROL : 0);
    UniqueFile owned(CreateFileW(way.start.c_str(), access | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!owned) return GetLastError();
    if (check)
        if (const DWORD error = check(owned.get())) return error;
    HANDLE current = owned.get();
    std::wstring at = way.start;
    for (const std::wstring& name : way.names) {
        at = Join(at, name);
        UniqueFile next;
        DWORD error = OpenIn(current, name, access, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE, next);
        if (error == ERROR_FILE_NOT_FOUND && made) {
            error = OpenIn(current, name, kFolderAccess | FILE_LIST_DIRECTORY | DELETE, kShareAll, FILE_CREATE,
                           FILE_DIRECTORY_FILE, next, security);
            if (!error) {
                made->push_back({std::move(next), at});
                current = made->back().handle.get();
                owned.reset();
                continue;
            }
            // made meanwhile: opened and checked as any other
            if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
                error = OpenIn(current, name, access, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE, next);
        }
        if (error) return error == ERROR_FILE_NOT_FOUND || error == ERROR_DIRECTORY ? ERROR_PATH_NOT_FOUND : error;
        if (const DWORD link = CheckNoLink(next.get(), at)) return link;
        if (check)
            if (const DWORD refused = check(next.get())) return refused;
        owned = std::move(next);
        current = owned.get();
    }
    if (owned) {
        folder = std::move(owned);
        return NO_ERROR;
    }
    // the folder itself was made: a second handle, for use while `made` keeps the one that removes it
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), current, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return GetLastError();
    folder.reset(copy);
    return NO_ERROR;
}

// The entry `name` in the open `folder` (listed, not opened): its file ID and
// attributes; ERROR_FILE_NOT_FOUND when there is none.
DWORD EntryIn(HANDLE folder, const std::wstring& name, LONGLONG& id, DWORD& attributes)
{
    alignas(8) BYTE buffer[sizeof(FILE_ID_BOTH_DIR_INFO) + 256 * sizeof(wchar_t)];
    const auto bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    UNICODE_STRING mask{bytes, bytes, const_cast<wchar_t*>(name.c_str())};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                                                 FileIdBothDirectoryInformation, TRUE, &mask, TRUE);
    if (!NT_SUCCESS(status)) return ERROR_FILE_NOT_FOUND;  // no such entry (or, as Wine says it, no more files)
    const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer);
    const std::wstring found(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
    if (CompareStringOrdinal(found.c_str(), static_cast<int>(found.size()), name.c_str(), static_cast<int>(name.size()),
                             TRUE) != CSTR_EQUAL)
        return ERROR_FILE_NOT_FOUND;
    id = entry->FileId.QuadPart;
    attributes = entry->FileAttributes;
    return NO_ERROR;
}

// The open folder holds nothing: NO_ERROR, ERROR_DIR_NOT_EMPTY, or why it cannot be listed.
DWORD EmptyFolder(HANDLE folder)
{
    alignas(8) BYTE buffer[4096];
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
         GetFileInformationByHandleEx(folder, kind, buffer, sizeof buffer); kind = FileFullDirectoryInfo) {
        for (const BYTE* at = buffer;;) {
            const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") return ERROR_DIR_NOT_EMPTY;
            if (!entry->NextEntryOffset) break;
            at += entry->NextEntryOffset;
        }
    }
    const DWORD error = GetLastError();
    return error == ERROR_NO_MORE_FILES ? NO_ERROR : error;
}

}  // namespace

bool DeleteWhenClosed(HANDLE file)
{
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

DWORD RemoveWhereItIs(UniqueFile& kept, const std::wstring& path)
{
    const std::wstring full = FullPath(path);
    const size_t root = RootLength(full);
    const size_t slash = full.rfind(L'\\');
    if (full.size() <= root || slash == std::wstring::npos) return ERROR_BAD_PATHNAME;
    UniqueFile parent;
    if (const DWORD error =
            Walk(full.substr(0, std::max(slash, root)), L"", nullptr, nullptr, parent, nullptr, FILE_LIST_DIRECTORY))
        return error == ERROR_PATH_NOT_FOUND ? kErrorNotWhereMade : error;
    BY_HANDLE_FILE_INFORMATION own{}, there{};
    if (!GetFileInformationByHandle(kept.get(), &own) || !GetFileInformationByHandle(parent.get(), &there))
        return GetLastError();
    LONGLONG id = 0;
    DWORD attributes = 0;
    if (const DWORD error = EntryIn(parent.get(), full.substr(slash + 1), id, attributes))
        return error == ERROR_FILE_NOT_FOUND ? kErrorNotWhereMade : error;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return kErrorLinkOnTheWay;
    const auto ownId = static_cast<LONGLONG>((static_cast<ULONGLONG>(own.nFileIndexHigh) << 32) | own.nFileIndexLow);
    if (there.dwVolumeSerialNumber != own.dwVolumeSerialNumber || id != ownId) return kErrorNotWhereMade;
    if (own.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        if (const DWORD error = EmptyFolder(kept.get())) return error;
    if (!DeleteWhenClosed(kept.get())) return GetLastError();
    kept.reset();
    return NO_ERROR;
}

bool OpenedAsNamed(HANDLE folder, HANDLE file, const std::wstring& name)
{
    const std::wstring folderPath = FinalPath(folder);
    const std::wstring filePath = FinalPath(file);
    if (folderPath.empty() || filePath.empty()) return true;
    const std::wstring expected = Join(folderPath, name);
    return CompareStringOrdinal(filePath.c_str(), static_cast<int>(filePath.size()), expected.c_str(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

DWORD OpenFolderNoLinks(const std::wstring& path, const std::wstring& guardRoot, UniqueFile& folder, HandleCheck check)
{
    return Walk(path, guardRoot, nullptr, check, folder, nullptr);
}

DWORD MakeFolderNoLinks(const std::wstring& path, PSECURITY_DESCRIPTOR security, HandleCheck check, UniqueFile& folder,
                        std::vector<MadeFolder>& made)
{
    return Walk(path, L"", security, check, folder, &made);
}

DWORD OpenFileInFolder(HANDLE folder, const std::wstring& name, DWORD access, DWORD share, bool create,
                       PSECURITY_DESCRIPTOR security, UniqueFile& file)
{
    return OpenIn(folder, name, access | FILE_READ_ATTRIBUTES, share, create ? FILE_CREATE : FILE_OPEN,
                  FILE_NON_DIRECTORY_FILE, file, security);
}

namespace {

// Opens `from` (a full path below a volume root) in its parent, reached
// without links; `from` itself as the link when it is one. A handle that is
// not the link that the path shows (Wine opens its target) is refused.
DWORD OpenEntryNoLinks(const std::wstring& full, const std::wstring& guardRoot, ACCESS_MASK access, UniqueFile& parent,
                       UniqueFile& entry)
{
    const size_t root = RootLength(full);
    if (full.size() <= root) return ERROR_BAD_PATHNAME;
    const size_t slash = full.rfind(L'\\');
    if (const DWORD error = OpenFolderNoLinks(full.substr(0, std::max(slash, root)), guardRoot, parent)) return error;

    const std::wstring name = full.substr(slash + 1);
    if (const DWORD error = OpenIn(parent.get(), name, access | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, entry))
        return error;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &tag, sizeof tag)) return GetLastError();
    if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (IsLinkByPath(full) || !OpenedAsNamed(parent.get(), entry.get(), name)))
        return kErrorLinkOnTheWay;
    return NO_ERROR;
}

}  // namespace

DWORD RenameNoLinks(const std::wstring& from, const std::wstring& toName, const std::wstring& guardRoot,
                    const EntryCheck& check)
{
    if (toName.empty() || toName.find(L'\\') != std::wstring::npos) return ERROR_BAD_PATHNAME;
    UniqueFile parent, source;
    if (const DWORD error =
            OpenEntryNoLinks(FullPath(from), guardRoot, DELETE | (check ? READ_CONTROL : 0), parent, source))
        return error;
    if (check)
        if (const DWORD refused = check(source.get())) return refused;
    return RenameInFolder(source.get(), parent.get(), toName);
}

DWORD ProbeNoLinks(const std::wstring& path, const std::wstring& guardRoot, const EntryCheck& check)
{
    UniqueFile parent, entry;
    if (const DWORD error = OpenEntryNoLinks(FullPath(path), guardRoot, check ? READ_CONTROL : 0, parent, entry))
        return error;
    return check ? check(entry.get()) : NO_ERROR;
}

bool LiesBelow(const std::wstring& path, const std::wstring& root)
{
    const std::wstring full = FullPath(path);
    return !full.empty() && Within(full, FullPath(root));
}

DWORD RenameInFolder(HANDLE file, HANDLE folder, const std::wstring& toName)
{
    // FILE_RENAME_INFORMATION with the new name after it; SetFileInformationByHandle
    // with a root folder is refused by Wine, NtSetInformationFile is not.
    const size_t bytes = toName.size() * sizeof(wchar_t);
    std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFORMATION) + bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = folder;
    info->FileNameLength = static_cast<ULONG>(bytes);
    std::copy(toName.begin(), toName.end(), info->FileName);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtSetInformationFile(file, &io, info, static_cast<ULONG>(buffer.size()), FileRenameInformation);
    return NT_SUCCESS(status) ? NO_ERROR : RtlNtStatusToDosError(status);
}

std::wstring FirstLinkOnTheWay(const std::wstring& path, const std::wstring& guardRoot)
{
    Way way;
    if (!PlanWay(path, guardRoot, way)) return {};
    std::wstring at = way.start;
    for (const std::wstring& name : way.names) {
        at = Join(at, name);
        const DWORD attributes = GetFileAttributesW(at.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return {};
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return at;
    }
    return {};
}
