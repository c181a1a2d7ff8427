// The cleanup actions, shared by the window and the command line: each does
// its work, and the report lines that tell its outcome are formed here once.
#pragma once

#include "targets.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

using ReportLines = std::vector<std::wstring>;

// Deletes Software\VORN of `root` (the current user's, or another user's hive)
// with everything beneath it; true when the key is gone afterwards (or was
// never there). The lines name the key as `keyShown`.
bool RemoveSettings(HKEY root = HKEY_CURRENT_USER);
ReportLines SettingsLines(bool removed, std::wstring_view keyShown = kSettingsKeyShown);
// `Registry key "<keyShown>"`
std::wstring SettingsKeyLine(std::wstring_view keyShown);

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
