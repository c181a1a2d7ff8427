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

// For a backup written for someone else: a comment line after the header
// ("; <comment>"), and the new file's own access list.
struct BackupOptions {
    std::wstring comment;
    const SECURITY_ATTRIBUTES* security = nullptr;
};

// Writes the export to a new file, never over an existing one: completely,
// to a temporary name beside it first, then renamed; missing folders on the
// way are made. `file` must not exist yet; with `numbered` it is the first
// choice of a series instead, and when that name is taken the next one is
// tried: "<name>-2.reg", "<name>-3.reg"... `written` gets the name written.
// Nothing is written when the key does not exist.
ExportResult ExportRegistryTree(HKEY root, const wchar_t* path, const wchar_t* shownPath, const std::wstring& file,
                                bool numbered, std::wstring& written, std::wstring& error,
                                const BackupOptions& options = BackupOptions{});
