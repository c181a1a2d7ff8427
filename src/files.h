// The program's own files (the backup and the log): the folders they need,
// made when missing, and writes that tell why they failed.
#pragma once

#include "handles.h"

#include <windows.h>

#include <string>
#include <vector>

// Folders made on the way to a file; removed again, innermost first, unless
// kept (only while still empty: nothing else is ever removed).
class NewFolders {
public:
    NewFolders() = default;
    ~NewFolders();
    NewFolders(const NewFolders&) = delete;
    NewFolders& operator=(const NewFolders&) = delete;

    // Makes the full path `dir` and every missing folder above it; NO_ERROR,
    // or why not. A file by that name is left for the caller to fail on.
    // Folders made get `security` (when given) instead of their parent's.
    DWORD Make(std::wstring dir, const SECURITY_ATTRIBUTES* security = nullptr);
    void Keep() { made_.clear(); }

private:
    std::vector<std::wstring> made_;
};

// A security descriptor written in SDDL, as attributes for a new file or
// folder; Attributes() is null when the text is empty or not valid.
class NewSecurity {
public:
    explicit NewSecurity(const std::wstring& sddl);
    ~NewSecurity();
    NewSecurity(const NewSecurity&) = delete;
    NewSecurity& operator=(const NewSecurity&) = delete;
    const SECURITY_ATTRIBUTES* Attributes() const { return attributes_.lpSecurityDescriptor ? &attributes_ : nullptr; }

private:
    SECURITY_ATTRIBUTES attributes_{sizeof attributes_, nullptr, FALSE};
};

// The folder of a full file name: "C:\a\b.log" -> "C:\a".
std::wstring FolderOf(const std::wstring& file);

// The program's files, opened the careful way when `guarded` (a privileged
// run, account.h: RunsPrivileged): relative to folders reached without
// links (safefolder.h), the file itself never followed when it is a link,
// and refused when it has a second name (a hard link). Without `guarded`,
// as CreateFileW opens them. On failure the handle is empty and
// GetLastError() says why: kErrorLinkOnTheWay or kErrorSecondName (text.h),
// or the system's error.

// A new file, never an existing one (CREATE_NEW); `path` is a full path.
// With `security`, the file gets that descriptor's access list.
UniqueFile CreateNewFileChecked(const std::wstring& path, DWORD access, DWORD share, bool guarded,
                                const SECURITY_ATTRIBUTES* security = nullptr);

// The log, for appending: an existing one (guarded: only when it is a plain
// file), else a new one, and then `created` is set.
UniqueFile OpenLogChecked(const std::wstring& path, bool guarded, bool& created);

// An existing file, for reading; guarded: only when it is a plain file.
UniqueFile OpenFileChecked(const std::wstring& path, DWORD access, DWORD share, bool guarded);

// Marks an open file to be removed when its last handle closes; false when
// the handle was not opened for deletion.
bool DeleteWhenClosed(HANDLE file);

// Writes all of `data`; NO_ERROR, or why not. WriteFile sets no error when
// the disk takes only part of the data: the rest is written again, for the
// system to say why, and a write that takes nothing counts as a full disk.
DWORD WriteAll(HANDLE file, const void* data, size_t size);
