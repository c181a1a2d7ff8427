// The cleanup actions, shared by the window and the command line: each does
// its work, and the report lines that tell its outcome are formed here once.
#pragma once

#include "handles.h"
#include "targets.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

using ReportLines = std::vector<std::wstring>;

// Opens Software of `root` (the current user's, or another user's hive),
// the parent of the settings key, without following a registry link, so that
// what is done below it stays in `root`. NO_ERROR; kErrorLinkOnTheWay when it
// is a link; ERROR_FILE_NOT_FOUND when there is none; or the system's error.
DWORD OpenSettingsParent(HKEY root, UniqueKey& software);

// Deletes VORN below `software` (from OpenSettingsParent) with everything
// beneath it; true when the key is gone afterwards (or was never there).
bool RemoveSettingsBelow(HKEY software);
// Both: false when Software cannot be opened or is a link.
bool RemoveSettings(HKEY root = HKEY_CURRENT_USER);
// The lines name the key as `keyShown`.
ReportLines SettingsLines(bool removed, std::wstring_view keyShown = kSettingsKeyShown);
// `Registry key "<keyShown>"`
std::wstring SettingsKeyLine(std::wstring_view keyShown);
// `Registry key "<keyShown without \VORN>" is a link: nothing was touched`
std::wstring SettingsParentLinkLine(std::wstring_view keyShown);

enum class RenameResult {
    renamed,
    sourceMissing,  // nothing to rename
    failed,         // the source exists (or cannot be told apart from missing) and stays
    linkRefused,    // guarded: a folder on the way is a link; nothing was renamed
};

// "[ B ]": the folder to its set-aside name; "undo [ B ]": back again. An
// existing destination is never replaced. Nothing is renamed when the local
// application data folder is unknown. A guarded store is renamed without
// following links; the folder itself being a link is renamed as the link.
RenameResult SetAsideFolder(const VirtualStore& store);
RenameResult RestoreFolder(const VirtualStore& store);
// A refused link adds a line that names it to the failure's lines.
ReportLines SetAsideLines(const VirtualStore& store, RenameResult result);
ReportLines RestoreLines(const VirtualStore& store, RenameResult result);
