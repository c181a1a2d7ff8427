#include "regtree.h"

#include "handles.h"
#include "text.h"

#include <winternl.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

extern "C" __declspec(dllimport) LONG NTAPI NtDeleteKey(HANDLE key);
extern "C" __declspec(dllimport) LONG NTAPI NtOpenKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);

namespace {

// Opens a key without following it when it is a registry link.
LSTATUS OpenNoFollow(HKEY parent, const wchar_t* name, REGSAM access, UniqueKey& key)
{
    return RegOpenKeyExW(parent, name, REG_OPTION_OPEN_LINK, access, key.put());
}

// Opens the subkey `name` of the open key `parent` by its counted name, which
// may hold NULs as an enumerated name can, without following a link.
LSTATUS OpenChild(HKEY parent, std::wstring_view name, ACCESS_MASK access, UniqueKey& key)
{
    constexpr size_t kMaxName = 0x7FFF;  // a UNICODE_STRING's length in characters
    if (name.size() > kMaxName) return ERROR_INVALID_PARAMETER;
    const auto bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    UNICODE_STRING objectName{bytes, bytes, const_cast<wchar_t*>(name.data())};
    OBJECT_ATTRIBUTES attributes{sizeof attributes, parent, &objectName, OBJ_CASE_INSENSITIVE | OBJ_OPENLINK,
                                 nullptr,           nullptr};
    HANDLE handle = nullptr;
    const NTSTATUS status = NtOpenKey(&handle, access, &attributes);
    if (!NT_SUCCESS(status)) return static_cast<LSTATUS>(RtlNtStatusToDosError(status));
    key.reset(static_cast<HKEY>(handle));
    return ERROR_SUCCESS;
}

// The names of all direct subkeys, in reverse enumeration order so that the
// registry's own list shrinks from its end as they are deleted.
std::vector<std::wstring> ListSubkeys(HKEY key)
{
    std::vector<std::wstring> names;
    DWORD count = 0;
    DWORD maxLen = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, &maxLen, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr) != ERROR_SUCCESS)
        return names;
    names.reserve(count);
    std::vector<wchar_t> buffer(std::max<DWORD>(maxLen + 1, 256));
    for (DWORD index = 0;;) {
        DWORD len = static_cast<DWORD>(buffer.size());
        const LSTATUS rc = RegEnumKeyExW(key, index, buffer.data(), &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_MORE_DATA) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != ERROR_SUCCESS) break;
        names.emplace_back(buffer.data(), len);
        ++index;
    }
    std::reverse(names.begin(), names.end());
    return names;
}

LSTATUS DeleteKey(const UniqueKey& key)
{
    return NtDeleteKey(key.get()) >= 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Deletes exactly the subkey `name` of `parent`: a link is deleted as the
// link, never its target.
LSTATUS DeleteChild(HKEY parent, std::wstring_view name, REGSAM view)
{
    UniqueKey key;
    const LSTATUS rc = OpenChild(parent, name, DELETE | view, key);
    return rc == ERROR_SUCCESS ? DeleteKey(key) : rc;
}

struct Level {
    UniqueKey key;                      // opened for reading, to list and to reach the subkeys; empty: the top
    std::vector<std::wstring> subkeys;  // still to visit, the next one last
};

// Deletes everything below the open `top`, deepest first.
void DeleteBelow(HKEY top, REGSAM view)
{
    // Depth-first with an explicit stack: each level holds its open key and
    // the subkey names listed before any of them is deleted.
    std::vector<Level> levels;
    levels.push_back({UniqueKey(), ListSubkeys(top)});
    while (!levels.empty()) {
        Level& level = levels.back();
        const HKEY key = level.key ? level.key.get() : top;
        if (level.subkeys.empty()) {
            levels.pop_back();
            if (!levels.empty()) {
                Level& parent = levels.back();
                DeleteChild(parent.key ? parent.key.get() : top, parent.subkeys.back(), view);
                parent.subkeys.pop_back();
            }
            continue;
        }
        const std::wstring& name = level.subkeys.back();
        Level child;
        if (OpenChild(key, name, KEY_READ | view, child.key) == ERROR_SUCCESS) {
            child.subkeys = ListSubkeys(child.key.get());
            if (!child.subkeys.empty()) {
                levels.push_back(std::move(child));
                continue;
            }
        }
        // A leaf, or a key whose subkeys cannot be listed: one attempt, and on
        // to its siblings whatever the outcome.
        child.key.reset();
        DeleteChild(key, name, view);
        level.subkeys.pop_back();
    }
}

// OpenKeyNoLinks, and with `create` CreateKeyNoLinks.
DWORD WalkNoLinks(HKEY root, std::wstring_view path, REGSAM access, REGSAM view, bool create, UniqueKey& key,
                  size_t& linkEnd)
{
    UniqueKey parent;
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find(L'\\', at);
        if (end == std::wstring_view::npos) end = path.size();
        const std::wstring name(path.substr(at, end - at));
        const bool last = end == path.size();
        UniqueKey next;
        const HKEY from = parent ? parent.get() : root;
        const REGSAM want =
            view | (last ? access | KEY_QUERY_VALUE : KEY_QUERY_VALUE | (create ? KEY_CREATE_SUB_KEY : 0));
        const LSTATUS rc =
            create ? RegCreateKeyExW(from, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE | REG_OPTION_OPEN_LINK,
                                     want, nullptr, next.put(), nullptr)
                   : OpenNoFollow(from, name.c_str(), want, next);
        if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
        if (IsRegistryLink(next.get())) {
            linkEnd = end;
            return kErrorLinkOnTheWay;
        }
        if (last) {
            key = std::move(next);
            return NO_ERROR;
        }
        parent = std::move(next);
        at = end + 1;
    }
    return ERROR_INVALID_PARAMETER;
}

}  // namespace

bool DeleteRegistryTree(HKEY root, const wchar_t* path, REGSAM view)
{
    UniqueKey top;
    const LSTATUS opened = OpenNoFollow(root, path, KEY_READ | view, top);
    if (opened == ERROR_FILE_NOT_FOUND) return true;
    if (opened == ERROR_SUCCESS) DeleteBelow(top.get(), view);
    top.reset();
    UniqueKey key;
    LSTATUS rc = OpenNoFollow(root, path, DELETE | view, key);
    if (rc == ERROR_SUCCESS) rc = DeleteKey(key);
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

bool DeleteOpenKeyTree(HKEY key, REGSAM view)
{
    DeleteBelow(key, view);
    return NtDeleteKey(key) >= 0;
}

bool IsRegistryLink(HKEY key)
{
    DWORD type = REG_NONE;
    DWORD size = 0;
    const LSTATUS rc = RegQueryValueExW(key, L"SymbolicLinkValue", nullptr, &type, nullptr, &size);
    return (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) && type == REG_LINK;
}

DWORD OpenKeyNoLinks(HKEY root, std::wstring_view path, REGSAM access, UniqueKey& key, size_t& linkEnd, REGSAM view)
{
    return WalkNoLinks(root, path, access, view, false, key, linkEnd);
}

DWORD CreateKeyNoLinks(HKEY root, std::wstring_view path, REGSAM access, UniqueKey& key, size_t& linkEnd, REGSAM view)
{
    return WalkNoLinks(root, path, access, view, true, key, linkEnd);
}
