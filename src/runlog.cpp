#include "runlog.h"

#include "text.h"

#include <windows.h>

namespace {

std::wstring TwoDigits(WORD n)
{
    return {static_cast<wchar_t>(L'0' + n / 10 % 10), static_cast<wchar_t>(L'0' + n % 10)};
}

std::wstring LocalDateTime()
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    return Cat({Decimal(t.wYear), L"-", TwoDigits(t.wMonth), L"-", TwoDigits(t.wDay), L" ", TwoDigits(t.wHour), L":",
                TwoDigits(t.wMinute), L":", TwoDigits(t.wSecond)});
}

}  // namespace

bool RunLog::Open(const std::wstring& path)
{
    // Append-only access: every write goes to the end, nothing before it can change.
    file_.reset(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return IsOpen();
}

void RunLog::Begin(const std::wstring& commandLine)
{
    Write(Cat({L"==== ", LocalDateTime(), L" ", commandLine}));
}

void RunLog::Write(const std::wstring& line)
{
    if (!file_) return;
    const std::string bytes = ToUtf8(Cat({line, L"\r\n"}));
    DWORD written = 0;
    WriteFile(file_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void RunLog::End(int exitCode)
{
    Write(Cat({L"==== exit code ", Decimal(static_cast<unsigned long>(exitCode))}));
}
