#include "runmark.h"

#include "handles.h"
#include "text.h"

#include <windows.h>

#include <ntsecapi.h>

#include <cwchar>

namespace {

std::wstring MarkOf(HANDLE process, DWORD pid)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
    return Cat({Decimal(pid), L"-", Hex(created.dwHighDateTime, 8), Hex(created.dwLowDateTime, 8)});
}

}  // namespace

std::wstring OwnRunMark()
{
    return MarkOf(GetCurrentProcess(), GetCurrentProcessId());
}

bool RunGoes(std::wstring_view name)
{
    const std::wstring text(name);
    wchar_t* end = nullptr;
    const DWORD pid = wcstoul(text.c_str(), &end, 10);
    if (end == text.c_str() || (*end && *end != L'-')) return true;
    const UniqueKernelObject process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
    DWORD code = 0;
    if (GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) return false;
    if (!*end) return true;  // the id alone
    const std::wstring mark = MarkOf(process.get(), pid);
    // else the id was given to another process
    return mark.empty() ||
           (text.compare(0, mark.size(), mark) == 0 && (text.size() == mark.size() || text[mark.size()] == L'-'));
}

std::wstring RandomHex()
{
    ULONG random[2] = {};
    if (!RtlGenRandom(random, sizeof random)) {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        random[0] = now.LowPart ^ GetCurrentThreadId();
        random[1] = static_cast<ULONG>(now.HighPart) ^ GetTickCount();
    }
    return Cat({Hex(random[0], 8), Hex(random[1], 8)});
}
