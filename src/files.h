// The program's own files (the backup and the log): the folders they need,
// made when missing, and writes that tell why they failed.
#pragma once

#include "handles.h"
#include "safefolder.h"

#include <windows.h>

#include <string>
#include <vector>

// The access list of a folder made for the backups or the log of a run for
// every user: SYSTEM and Administrators only, not inherited.
inline constexpr wchar_t kAdminsOnlyFolder[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Folders made on the way to a file; removed again, innermost first, unless
// kept (only while still empty: nothing else is ever removed). Those made
// guarded are removed only through the handles kept from making them, and
// only where they still are (safefolder.h: RemoveWhereItIs).
class NewFolders {
public:
    NewFolders() = default;
    ~NewFolders() { Remove(); }
    NewFolders(const NewFolders&) = delete;
    NewFolders& operator=(const NewFolders&) = delete;

    // Makes the full path `dir` and every missing folder above it; NO_ERROR,
    // or why not. A file by that name is left for the caller to fail on.
    // Folders made get `security` (when given) instead of their parent's.
    DWORD Make(std::wstring dir, const SECURITY_ATTRIBUTES* security = nullptr);
    // The same for a privileged run: `dir` reached without links, each missing
    // folder made relative to its open parent (safefolder.h:
    // MakeFolderNoLinks); `folder` gets `dir` open. Each folder that existed
    // is passed to `check`, when given.
    DWORD MakeGuarded(std::wstring dir, const SECURITY_ATTRIBUTES* security, HandleCheck check, UniqueFile& folder);
    void Keep()
    {
        made_.clear();
        madeOpen_.clear();
    }
    // Removes them now; once one stays, so do those around it. A line for a
    // folder made guarded that stays for another reason than what it holds:
    // "the folder "<path>", made by this run, stays: <reason>".
    std::vector<std::wstring> Remove();

private:
    std::vector<std::wstring> made_;
    std::vector<MadeFolder> madeOpen_;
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

// The full path of this process's own program file; "" when it cannot be told.
std::wstring OwnProgram();

// The program's files, opened the careful way when `folder` is given (a
// privileged run, account.h: RunsPrivileged): as the last part of `path` in
// that open folder (NewFolders::MakeGuarded), the file itself never followed
// when it is a link, and refused when it has a second name (a hard link).
// Without `folder`, as CreateFileW opens `path`. On failure the handle is
// empty and GetLastError() says why: kErrorLinkOnTheWay or kErrorSecondName
// (text.h), or the system's error.

// A new file, never an existing one (CREATE_NEW); `path` is a full path.
// With `security`, the file gets that descriptor's access list. Guarded, it
// is opened for deletion too.
UniqueFile CreateNewFileChecked(const std::wstring& path, DWORD access, DWORD share, HANDLE folder,
                                const SECURITY_ATTRIBUTES* security = nullptr);

// A new temporary file beside the full file name `file`, for writing only,
// made as CreateNewFileChecked makes it; `temp` gets its name,
// "<file>.<16 random hexadecimal digits>.tmp", which nobody can tell
// beforehand, and a name that something has already means another.
UniqueFile CreateTemporaryBeside(const std::wstring& file, HANDLE folder, const SECURITY_ATTRIBUTES* security,
                                 std::wstring& temp);

// Removes that temporary file: when open (guarded), through its handle and
// only where it still is (RemoveWhereItIs), else by its name. "", or
// "the temporary file "<temp>" stays: <reason>".
std::wstring RemoveTemporary(UniqueFile& file, const std::wstring& temp);

// The log, for appending: an existing one (guarded: only when it is a plain
// file that passes `check`, when given), else a new one, and then `created`
// is set; a new one with `security`, when given.
UniqueFile OpenLogChecked(const std::wstring& path, HANDLE folder, HandleCheck check, bool& created,
                          const SECURITY_ATTRIBUTES* security = nullptr);

// The last part of a full path: "C:\a\b.log" -> "b.log".
std::wstring NameOf(const std::wstring& path);

// An existing file, for reading; guarded: only when it is a plain file,
// reached without links. With `check`, the open file must pass it too.
UniqueFile OpenFileChecked(const std::wstring& path, DWORD access, DWORD share, bool guarded,
                           HandleCheck check = nullptr);
// The same, guarded, for `path` in the folder already open as `folder`
// (from OpenFolderNoLinks): its last part opened relative to that handle.
UniqueFile OpenFileInChecked(HANDLE folder, const std::wstring& path, DWORD access, DWORD share,
                             HandleCheck check = nullptr);

// Writes all of `data`; NO_ERROR, or why not. WriteFile sets no error when
// the disk takes only part of the data: the rest is written again, for the
// system to say why, and a write that takes nothing counts as a full disk.
DWORD WriteAll(HANDLE file, const void* data, size_t size);
