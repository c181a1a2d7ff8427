// The run's log: UTF-8 lines appended to a file that is never truncated or
// rewritten, and that others may read (or append to) meanwhile. The first
// write or flush that fails ends it: nothing more is written, and Failure()
// says why.
#pragma once

#include "files.h"
#include "handles.h"

#include <windows.h>

#include <string>
#include <vector>

class RunLog {
public:
    // Opens `path` for appending, making it and any missing folder on the
    // way (a privileged run: without links, relative to each open folder;
    // each folder that existed, and an existing log, passed to `check` when
    // given; with `adminsOnly`, what it makes is for SYSTEM and
    // Administrators only); NO_ERROR, or why not.
    DWORD Open(const std::wstring& path, bool adminsOnly = false, HandleCheck check = nullptr);
    bool IsOpen() const { return static_cast<bool>(file_); }

    // "==== <local date and time> <command line>", through to the disk;
    // NO_ERROR, or why not. On failure the log is closed, and the file and
    // folders that Open made are removed again (a privileged run's only
    // where they still are: Left() says what stays, and why).
    DWORD Begin(const std::wstring& commandLine, const SYSTEMTIME& started);
    const std::vector<std::wstring>& Left() const { return left_; }
    void Write(const std::wstring& line);
    // What was written, through to the disk.
    void Flush();
    // "==== exit code N", through to the disk.
    void End(int exitCode);
    DWORD Failure() const { return failure_; }

private:
    std::wstring path_;
    NewFolders folders_;  // declared before file_: the file is closed before its folders go
    UniqueFile file_;
    bool created_ = false;
    bool guarded_ = false;  // opened relative to its folder, for deletion too
    DWORD failure_ = NO_ERROR;
    std::vector<std::wstring> left_;
};
