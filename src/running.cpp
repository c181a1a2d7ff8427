#include "running.h"

#include "account.h"
#include "handles.h"
#include "targets.h"
#include "text.h"

#include <windows.h>
#include <sddl.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <string_view>
#include <vector>

namespace {

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

bool StartsWith(std::wstring_view text, std::wstring_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// "\\?\C:\a\b\" -> C:, a, b; "\\?\UNC\s\x" and "\\s\x" -> \\, s, x.
std::vector<std::wstring_view> Components(std::wstring_view path)
{
    std::vector<std::wstring_view> parts;
    if (StartsWith(path, L"\\\\?\\UNC\\")) {
        parts.push_back(L"\\\\");
        path.remove_prefix(8);
    } else if (StartsWith(path, L"\\\\?\\")) {
        path.remove_prefix(4);
    } else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        parts.push_back(L"\\\\");
    }
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !IsSeparator(path[i])) continue;
        if (i > start) parts.push_back(path.substr(start, i - start));
        start = i + 1;
    }
    return parts;
}

bool SameName(std::wstring_view a, std::wstring_view b)
{
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

using UniqueSnapshot = UniqueFile;  // INVALID_HANDLE_VALUE when absent, as a file

std::wstring ImagePath(HANDLE process)
{
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
    path.resize(size);
    return path;
}

// CleanupVORN.exe or CleanupVORN.com, wherever it lies.
bool IsThisProgram(const std::wstring& image)
{
    const std::vector<std::wstring_view> parts = Components(image);
    if (parts.empty()) return false;
    for (const wchar_t* name : {L"CleanupVORN.exe", L"CleanupVORN.com"})
        if (SameName(parts.back(), name)) return true;
    return false;
}

// The long form of an existing path; as given when it cannot be told.
std::wstring LongPath(const std::wstring& path)
{
    const DWORD n = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (n == 0) return path;
    std::wstring out(n, L'\0');
    const DWORD got = GetLongPathNameW(path.c_str(), out.data(), n);
    if (got == 0 || got >= n) return path;
    out.resize(got);
    return out;
}

constexpr DWORD kNoSession = 0;  // session 0 is the services' session, no person's

std::wstring SidText(PSID sid)
{
    wchar_t* text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
    std::wstring out = text;
    LocalFree(text);
    return out;
}

}  // namespace

bool IsInsideFolder(const std::wstring& path, const std::wstring& folder)
{
    const std::vector<std::wstring_view> inner = Components(path);
    const std::vector<std::wstring_view> outer = Components(folder);
    if (outer.empty() || inner.size() <= outer.size()) return false;
    for (size_t i = 0; i < outer.size(); ++i)
        if (!SameName(inner[i], outer[i])) return false;
    return true;
}

bool IsProductImage(const std::wstring& image, const std::wstring& folder)
{
    const std::wstring longImage = LongPath(image);
    if (IsThisProgram(image) || IsThisProgram(longImage)) return false;
    return IsInsideFolder(image, folder) || IsInsideFolder(longImage, LongPath(folder));
}

RunningProduct FindRunningProduct()
{
    RunningProduct found;
    const RunningProducts products = FindRunningProducts();
    found.unknown = products.unknown;
    const std::wstring self = SidText(ProcessUser(GetCurrentProcess()).Sid());
    DWORD session = kNoSession;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = kNoSession;
    for (const ProductProcess& process : products.processes) {
        // this user's, or when either user cannot be read, one in this person's session
        const bool mine = !process.user.empty() && !self.empty() ? SameName(process.user, self)
                                                                 : session != kNoSession && process.session == session;
        if (!mine) continue;
        found.running = true;
        found.pid = process.pid;
        found.path = process.path;
        return found;
    }
    return found;
}

const ProductProcess* RunningProducts::For(const std::wstring& sid) const
{
    for (const ProductProcess& process : processes)
        if (SameName(process.user, sid)) return &process;
    for (const ProductProcess& process : processes)
        if (process.user.empty()) return &process;
    return nullptr;
}

RunningProducts FindRunningProducts()
{
    RunningProducts found;
    const std::wstring programFiles = GetSpecialFolder(CSIDL_PROGRAM_FILESX86);
    if (programFiles.empty()) {
        found.unknown = std::wstring(L"the Program Files (x86) folder is unknown");
        return found;
    }
    const std::wstring folder = Cat({programFiles, L"\\", PRODUCT});
    UniqueSnapshot snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        found.unknown = Cat({L"the processes cannot be listed: ", SystemMessage(GetLastError())});
        return found;
    }
    const DWORD self = GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        const DWORD pid = entry.th32ProcessID;
        if (pid == self) continue;
        const UniqueKernelObject process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process) continue;
        std::wstring path = ImagePath(process.get());
        if (!IsProductImage(path, folder)) continue;
        DWORD session = kNoSession;
        if (!ProcessIdToSessionId(pid, &session)) session = kNoSession;
        found.processes.push_back({pid, std::move(path), SidText(ProcessUser(process.get()).Sid()), session});
    }
    return found;
}
