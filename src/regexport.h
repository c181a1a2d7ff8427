// A registry tree written in the Registry Editor's import format (.reg,
// version 5.00), for `reg import` to restore it.
#pragma once

#include <windows.h>

#include <string>

enum class ExportResult {
    written,
    keyAbsent,
    failed
};

// The .reg text of `path` under `root` and everything beneath it, its
// sections named from `shownPath` (e.g. HKEY_CURRENT_USER\Software\VORN).
// Registry links are not followed: a comment line names each one. Fails,
// with `error` set, on a key that cannot be read and on a name that the
// format cannot carry.
ExportResult RegExportText(HKEY root, const wchar_t* path, const wchar_t* shownPath, std::wstring& text,
                           std::wstring& error);

// Writes the export to `file`, which must not exist yet: completely, to a
// temporary name beside it first, then renamed. Nothing is written when the
// key does not exist.
ExportResult ExportRegistryTree(HKEY root, const wchar_t* path, const wchar_t* shownPath, const std::wstring& file,
                                std::wstring& error);
