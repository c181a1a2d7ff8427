// A registry tree written in the Registry Editor's import format (.reg,
// version 5.00), for `reg import` to restore it.
#pragma once

#include "handles.h"
#include "safefolder.h"
#include "treewatch.h"

#include <windows.h>

#include <string>

enum class ExportResult {
    written,
    keyAbsent,
    failed,
    changed  // the watched tree changed while it was read: nothing written
};

struct BackupOptions {
    // Written as a line "; <comment>" after the header line, when not empty;
    // one that holds a line break fails the backup.
    std::wstring comment;
    // The new file's own access list, when given (the temporary file is made with it; the rename keeps it).
    const SECURITY_ATTRIBUTES* security = nullptr;
    // When given: a change it has seen by the time the file is whole means
    // nothing is written (ExportResult::changed).
    const TreeWatch* watch = nullptr;
    // A privileged run's: the folder of the file, open (else it is reached
    // from the file's name), and the check that each folder on the way that
    // existed passes when it is reached here.
    HANDLE folder = nullptr;
    HandleCheck check = nullptr;
    // When given, a privileged run's file written stays open here (opened for
    // deletion), so that it can be removed through its handle.
    UniqueFile* writtenFile = nullptr;
};

// The .reg text of `path` under `root` and everything beneath it, its
// sections named from `shownPath` (e.g. HKEY_CURRENT_USER\Software\VORN).
// Registry links are not followed: a comment line names each one. Fails,
// with `error` set, on a key that cannot be read and on a name that the
// format cannot carry.
ExportResult RegExportText(HKEY root, const wchar_t* path, const wchar_t* shownPath, std::wstring& text,
                           std::wstring& error);

// Writes the export to a new file, never over an existing one: whole, to a
// temporary name beside it first, as it is read, then renamed; missing
// folders on the way are made (and removed again when it fails). A
// privileged run does all of it through handles: relative to the folder,
// reached without links and kept open, and the temporary file removed
// through its own handle. `file` must
// not exist yet; with `numbered` it is the first choice of a series instead,
// and when that name is taken the next one is tried: "<name>-2.reg",
// "<name>-3.reg"... `written` gets the name written. Nothing is written when
// the key does not exist.
ExportResult ExportRegistryTree(HKEY root, const wchar_t* path, const wchar_t* shownPath, const std::wstring& file,
                                bool numbered, const BackupOptions& options, std::wstring& written,
                                std::wstring& error);
ExportResult ExportRegistryTree(HKEY root, const wchar_t* path, const wchar_t* shownPath, const std::wstring& file,
                                bool numbered, std::wstring& written, std::wstring& error);
