// Folders reached without following links, for runs with rights that the
// users who can write those folders lack: every folder on the way is opened
// relative to the one before it without following reparse points (junctions,
// symbolic links, mount points), and checked on its handle and by its path
// (Wine shows its Unix symbolic links as reparse points by path only). What
// is done there is done relative to the open folder, so that a link put in
// place after the check cannot send it anywhere else.
//
// `guardRoot` is a folder whose own path is trusted (a profile folder): below
// it no folder may be a link. A path that does not lie below it (or an empty
// `guardRoot`) may hold no link after its volume root.
#pragma once

#include "handles.h"

#include <windows.h>

#include <string>
#include <vector>

// A check made on the open handle of each folder that existed on the way, and
// of an existing log: NO_ERROR, or why it is refused.
using HandleCheck = DWORD (*)(HANDLE opened);

// Opens the folder `path` (a full path) for use as the root of relative
// opens; NO_ERROR, kErrorLinkOnTheWay (text.h) when a folder on the way, or
// the folder itself, is a link, or the system's error. Each folder is
// passed to `check`, when given (`folder` is then open with READ_CONTROL).
DWORD OpenFolderNoLinks(const std::wstring& path, const std::wstring& guardRoot, UniqueFile& folder,
                        HandleCheck check = nullptr);

// A folder made on the way: open for its listing and deletion, and the full
// path it was made at.
struct MadeFolder {
    UniqueFile handle;
    std::wstring path;
};

// As OpenFolderNoLinks without a guard root, and each missing folder is made
// relative to its open parent, never opening one that exists at that step,
// with `security` when given. `made` gets the folders made, outermost first;
// `folder` then gets a second handle of the last. Each folder that existed
// is passed to `check`, when given.
DWORD MakeFolderNoLinks(const std::wstring& path, PSECURITY_DESCRIPTOR security, HandleCheck check, UniqueFile& folder,
                        std::vector<MadeFolder>& made);

// Marks an open file to be removed when its last handle closes; false when
// the handle was not opened for deletion.
bool DeleteWhenClosed(HANDLE file);

// Removes the file or folder open as `kept` (opened with DELETE, and a folder
// with FILE_LIST_DIRECTORY) that was made at the full path `path`, only where
// it still is: the way to `path` is walked again from the volume root without
// following links, and only when it ends at the object open as `kept` (the
// same volume and file ID), that is no link and, a folder, empty, is it
// removed through `kept`, which is then closed. Some file systems (Wine's)
// remove by the name a handle was opened with, which a link put on its way
// since then would lead elsewhere. NO_ERROR; else it stays, and the reason:
// kErrorNotWhereMade or kErrorLinkOnTheWay (text.h), ERROR_DIR_NOT_EMPTY, or
// the system's error.
DWORD RemoveWhereItIs(UniqueFile& kept, const std::wstring& path);

// Opens the file `name` in `folder` (from OpenFolderNoLinks) without
// following it when it is a link: with `create` a new file, never an existing
// one (with `security`, when given), else an existing one. `access` gains
// FILE_READ_ATTRIBUTES. NO_ERROR,
// or the system's error.
DWORD OpenFileInFolder(HANDLE folder, const std::wstring& name, DWORD access, DWORD share, bool create,
                       PSECURITY_DESCRIPTOR security, UniqueFile& file);

// The handle `file`, opened as `name` in `folder`, is that entry itself:
// Wine opens a Unix symbolic link as its target even when told not to follow
// it, and shows a link to a file as a plain file. False when the two names
// the system gives the handles disagree; true when it cannot give them.
bool OpenedAsNamed(HANDLE folder, HANDLE file, const std::wstring& name);

// A check of an entry, open with READ_CONTROL, before it is used:
// NO_ERROR, or why it is refused. A function and what it is given besides
// the handle (no std::function: its failure path is the exception runtime).
struct EntryCheck {
    DWORD (*check)(HANDLE opened, const void* context) = nullptr;
    const void* context = nullptr;
    explicit operator bool() const { return check != nullptr; }
    DWORD operator()(HANDLE opened) const { return check(opened, context); }
};

// Renames `from` (a full path) to `toName` in the same folder, never
// replacing what is there. `from` itself may be a link: it is renamed as the
// link. When `check` is given, `from` is opened with READ_CONTROL as well and
// renamed only when it passes. NO_ERROR, kErrorLinkOnTheWay,
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when `from` or a folder on
// its way does not exist, `check`'s error, or the system's error.
DWORD RenameNoLinks(const std::wstring& from, const std::wstring& toName, const std::wstring& guardRoot,
                    const EntryCheck& check = {});

// Opens `path` as RenameNoLinks opens `from`, touching nothing, and passes
// it to `check` when given: whether it exists, seen without following links.
// The same results as RenameNoLinks, NO_ERROR when it exists.
DWORD ProbeNoLinks(const std::wstring& path, const std::wstring& guardRoot, const EntryCheck& check = {});

// `path` is `root` or lies below it: both made full paths ("." and ".."
// resolved as Windows resolves them), compared name by name without regard
// to case, as the walks above decide where a guarded way starts. Short (8.3)
// names are compared as they are written; nothing is opened.
bool LiesBelow(const std::wstring& path, const std::wstring& root);

// Renames the open `file` (opened with DELETE) to `toName` in the open
// `folder`, never replacing what is there; NO_ERROR, or the system's error.
DWORD RenameInFolder(HANDLE file, HANDLE folder, const std::wstring& toName);

// The first folder on the way to `path` (and `path` itself) that is a link
// by its path, as far as the folders exist; "" when there is none.
std::wstring FirstLinkOnTheWay(const std::wstring& path, const std::wstring& guardRoot);
