// A .reg backup of HKEY_CURRENT_USER\Software\VORN (regexport.h, or the
// Registry Editor's own export) read and written back as a new key, all or
// nothing: checked whole first, then written under a temporary sibling key,
// which is renamed into place.
#pragma once

#include "handles.h"
#include "safefolder.h"

#include <windows.h>

#include <string>
#include <vector>

// Opens a backup for reading, the file kept from writers until it closes.
// With `guarded` (a privileged run) the way to it is taken without following
// links (files.h: OpenFileChecked). The one place a file to restore from is
// opened. With `check` (a run for every user) the file must pass it: one
// that an ordinary user made or can write is not used. On failure the handle
// is empty and GetLastError() says why.
UniqueFile OpenBackup(const std::wstring& path, bool guarded, HandleCheck check = nullptr);
// The same, guarded, for a file `path` in the folder open as `folder`
// (safefolder.h: OpenFolderNoLinks), opened relative to that handle.
UniqueFile OpenBackupIn(HANDLE folder, const std::wstring& path, HandleCheck check);

// The backup's comment before its first section names the user `sid` as
// /allusers writes it: "; User <name>, <sid>".
bool BackupNamesUser(HANDLE file, const std::wstring& sid);

enum class ImportResult {
    restored,
    keyExists,  // the key is there: nothing was written
    refused,    // the file is not a backup of the key: nothing was written
    failed,     // writing failed: nothing is left
};

struct ImportReport {
    std::wstring error;                      // refused: "line N: what"; failed: why
    unsigned linksLeftOut = 0;               // registry links the backup names, not made again
    std::vector<std::wstring> staleRemoved;  // temporary keys of ended runs, removed
};

// Restores `file` (from OpenBackup) as `path` (Software\VORN) under `root`,
// which must not exist. Temporary keys "<path>.restore-<run mark>" that ended runs
// left are removed first.
ImportResult ImportRegistryTree(HKEY root, const wchar_t* path, HANDLE file, ImportReport& report);
