#include "actions.h"

#include "regtree.h"
#include "text.h"

#include <windows.h>

namespace {

constexpr wchar_t kRenameFailed[] = L"could not rename the directory or the directory does not exist.";

RenameResult Rename(const VirtualStore& store, const std::wstring& from, const std::wstring& to)
{
    if (!store.found) return RenameResult::failed;
    if (MoveFileW(from.c_str(), to.c_str())) return RenameResult::renamed;
    if (GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return RenameResult::sourceMissing;
    }
    return RenameResult::failed;
}

ReportLines RenameLines(bool renamed, const std::wstring& from, const wchar_t* outcome)
{
    if (!renamed) return {L"", kRenameFailed};
    return {L"", from, outcome};
}

}  // namespace

bool RemoveSettings(HKEY root)
{
    return DeleteRegistryTree(root, kSettingsKey);
}

std::wstring SettingsKeyLine(std::wstring_view keyShown)
{
    return Cat({L"Registry key \"", keyShown, L"\""});
}

ReportLines SettingsLines(bool removed, std::wstring_view keyShown)
{
    return {L"", SettingsKeyLine(keyShown), removed ? L"is removed." : L"could not be removed"};
}

RenameResult SetAsideFolder(const VirtualStore& store)
{
    return Rename(store, store.dir, store.SetAside());
}

RenameResult RestoreFolder(const VirtualStore& store)
{
    return Rename(store, store.SetAside(), store.dir);
}

ReportLines SetAsideLines(const VirtualStore& store, bool renamed)
{
    return RenameLines(renamed, store.dir, L"is renamed to ..\\" PRODUCT L"bak");
}

ReportLines RestoreLines(const VirtualStore& store, bool renamed)
{
    return RenameLines(renamed, store.SetAside(), L"is renamed to ..." PRODUCT);
}
