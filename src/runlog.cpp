#include "runlog.h"

#include "text.h"

namespace {

std::wstring LocalDateTime(const SYSTEMTIME& t)
{
    return Cat({Padded(t.wYear, 4), L"-", Padded(t.wMonth, 2), L"-", Padded(t.wDay, 2), L" ", Padded(t.wHour, 2), L":",
                Padded(t.wMinute, 2), L":", Padded(t.wSecond, 2)});
}

}  // namespace

DWORD RunLog::Open(const std::wstring& path)
{
    path_ = path;
    if (const DWORD error = folders_.Make(FolderOf(path))) return error;
    // Append-only access: every write goes to the end, nothing before it can change.
    file_.reset(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    const DWORD error = GetLastError();
    if (!file_) return error;
    created_ = error != ERROR_ALREADY_EXISTS;
    return NO_ERROR;
}

DWORD RunLog::Begin(const std::wstring& commandLine, const SYSTEMTIME& started)
{
    Write(Cat({L"==== ", LocalDateTime(started), L" ", commandLine}));
    Flush();
    if (!failure_) {
        folders_.Keep();
        return NO_ERROR;
    }
    file_.reset();
    if (created_) DeleteFileW(path_.c_str());
    return failure_;  // the folders it made are removed with this object
}

void RunLog::Write(const std::wstring& line)
{
    if (!file_ || failure_) return;
    const std::string bytes = ToUtf8(Cat({line, L"\r\n"}));
    failure_ = WriteAll(file_.get(), bytes.data(), bytes.size());
}

void RunLog::Flush()
{
    if (file_ && !failure_ && !FlushFileBuffers(file_.get())) failure_ = GetLastError();
}

void RunLog::End(int exitCode)
{
    Write(Cat({L"==== exit code ", Decimal(static_cast<unsigned long>(exitCode))}));
    Flush();
}
