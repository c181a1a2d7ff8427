#include "runlog.h"

#include "account.h"
#include "text.h"

namespace {

std::wstring LocalDateTime(const SYSTEMTIME& t)
{
    return Cat({Padded(t.wYear, 4), L"-", Padded(t.wMonth, 2), L"-", Padded(t.wDay, 2), L" ", Padded(t.wHour, 2), L":",
                Padded(t.wMinute, 2), L":", Padded(t.wSecond, 2)});
}

}  // namespace

DWORD RunLog::Open(const std::wstring& path, bool adminsOnly, HandleCheck check)
{
    path_ = path;
    const NewSecurity folderSecurity(adminsOnly ? kAdminsOnlyFolder : L"");
    const NewSecurity fileSecurity(adminsOnly ? L"D:P(A;;FA;;;SY)(A;;FA;;;BA)" : L"");
    UniqueFile folder;  // guarded: the log's folder, reached without links
    const DWORD error = RunsPrivileged()
                            ? folders_.MakeGuarded(FolderOf(path), folderSecurity.Attributes(), check, folder)
                            : folders_.Make(FolderOf(path), folderSecurity.Attributes());
    if (error) return error;
    guarded_ = static_cast<bool>(folder);
    file_ = OpenLogChecked(path, folder ? folder.get() : nullptr, check, created_, fileSecurity.Attributes());
    return file_ ? NO_ERROR : GetLastError();
}

DWORD RunLog::Begin(const std::wstring& commandLine, const SYSTEMTIME& started)
{
    Write(Cat({L"==== ", LocalDateTime(started), L" ", commandLine}));
    Flush();
    if (!failure_) {
        folders_.Keep();
        return NO_ERROR;
    }
    // A new log goes again: guarded, through its handle where it still is, else by its name.
    if (created_ && guarded_) {
        if (const DWORD error = RemoveWhereItIs(file_, path_))
            left_.push_back(Cat({L"the log file \"", path_, L"\", made by this run, stays: ", SystemMessage(error)}));
    }
    file_.reset();
    if (created_ && !guarded_) DeleteFileW(path_.c_str());
    for (std::wstring& line : folders_.Remove()) left_.push_back(std::move(line));
    return failure_;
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
