// The run's log: UTF-8 lines appended to a file that is never truncated or
// rewritten, and that others may read (or append to) meanwhile.
#pragma once

#include "handles.h"

#include <string>

class RunLog {
public:
    // Opens `path` for appending, creating it when missing.
    bool Open(const std::wstring& path);
    bool IsOpen() const { return static_cast<bool>(file_); }

    // "==== <local date and time> <command line>"
    void Begin(const std::wstring& commandLine);
    void Write(const std::wstring& line);
    // "==== exit code N"
    void End(int exitCode);

private:
    UniqueFile file_;
};
