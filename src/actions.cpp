/*
 * Deletes the settings key, renames the VirtualStore folder to its set-aside name and back, and
 * words the report for each. SetAsideFolder and RestoreFolder call Rename with the two paths
 * swapped, and it takes either the link-refusing way or plain MoveFileW, as the store says. No
 * outcome is kept here: the caller passes the result on to the matching lines function, with the
 * same store, so that the lines name the right source.
 */
#include "actions.h"

#include "regtree.h"
#include "safefolder.h"
#include "text.h"

#include <windows.h>

namespace {

constexpr wchar_t kRenameFailed[] = L"could not rename the directory or the directory does not exist.";

RenameResult RenameGuarded(const VirtualStore& store, const std::wstring& from, const std::wstring& to)
{
    // RenameNoLinks takes a bare new name, cut after the last backslash: C:\Data\VORNbak gives
    // VORNbak.
    switch (RenameNoLinks(from, to.substr(to.rfind(L'\\') + 1), store.guardRoot)) {
    case NO_ERROR:
        return RenameResult::renamed;
    case kErrorLinkOnTheWay:
        return RenameResult::linkRefused;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return RenameResult::sourceMissing;
    default:
        return RenameResult::failed;
    }
}

RenameResult Rename(const VirtualStore& store, const std::wstring& from, const std::wstring& to)
{
    // Without a known folder the paths mean nothing, so this comes before any call that uses them.
    if (!store.found) return RenameResult::failed;
    if (store.guarded) return RenameGuarded(store, from, to);
    if (MoveFileW(from.c_str(), to.c_str())) return RenameResult::renamed;
    // MoveFileW can fail for the source or for the destination, so the source is looked up by
    // itself. Only a not-found error proves it missing; access denied, for example, counts as
    // failed.
    if (GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return RenameResult::sourceMissing;
    }
    return RenameResult::failed;
}

ReportLines RenameLines(const VirtualStore& store, RenameResult result, const std::wstring& from,
                        const wchar_t* outcome)
{
    if (result == RenameResult::renamed) return {L"", from, outcome};
    // A missing source and a failed rename share one line, whose wording covers both.
    if (result != RenameResult::linkRefused) return {L"", kRenameFailed};
    // The link as its path shows it; else the folder itself, which was opened as something else.
    std::wstring link = FirstLinkOnTheWay(from, store.guardRoot);
    if (link.empty()) link = from;
    return {L"", kRenameFailed, Cat({L"Directory \"", link, L"\" is a link: nothing was renamed"})};
}

}  // namespace

DWORD OpenSettingsParent(HKEY root, UniqueKey& software)
{
    size_t linkEnd = 0;
    return OpenKeyNoLinks(root, kSettingsParent, KEY_READ, software, linkEnd);
}

bool RemoveSettingsBelow(HKEY software)
{
    return DeleteRegistryTree(software, kSettingsName);
}

bool RemoveSettings(HKEY root)
{
    UniqueKey software;
    const DWORD opened = OpenSettingsParent(root, software);
    // Without a Software key there can be no settings below it, so the goal is already reached. A
    // link or any other error gives false.
    if (opened == ERROR_FILE_NOT_FOUND) return true;
    return opened == NO_ERROR && RemoveSettingsBelow(software.get());
}

std::wstring SettingsKeyLine(std::wstring_view keyShown)
{
    return Cat({L"Registry key \"", keyShown, L"\""});
}

std::wstring SettingsParentLinkLine(std::wstring_view keyShown)
{
    // Cuts the shown name at its last backslash to name the parent: HKCU\Software\VORN becomes
    // HKCU\Software.
    return Cat({SettingsKeyLine(keyShown.substr(0, keyShown.rfind(L'\\'))), L" is a link: nothing was touched"});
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
    // The same rename with source and destination swapped, so a missing set-aside folder is
    // reported as sourceMissing.
    return Rename(store, store.SetAside(), store.dir);
}

ReportLines SetAsideLines(const VirtualStore& store, RenameResult result)
{
    return RenameLines(store, result, store.dir, L"is renamed to ..\\" PRODUCT L"bak");
}

ReportLines RestoreLines(const VirtualStore& store, RenameResult result)
{
    return RenameLines(store, result, store.SetAside(), L"is renamed to ..." PRODUCT);
}
