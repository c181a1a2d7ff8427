#include "running.h"

#include "account.h"
#include "handles.h"
#include "targets.h"
#include "text.h"

#include <windows.h>
#include <sddl.h>
#include <shlobj.h>
#include <psapi.h>

#include <algorithm>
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

// IsProductImage with the long forms of both paths already found.
bool IsProductImage(const std::wstring& image, const std::wstring& longImage, const std::wstring& folder,
                    const std::wstring& longFolder)
{
    if (IsThisProgram(image) || IsThisProgram(longImage)) return false;
    return IsInsideFolder(image, folder) || IsInsideFolder(longImage, longFolder);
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
    return IsProductImage(image, LongPath(image), folder, LongPath(folder));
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
    return ProductWatch().Look();
}

RunningProducts ProductWatch::Look()
{
    RunningProducts found;
    if (folder_.empty()) {
        const std::wstring programFiles = GetSpecialFolder(CSIDL_PROGRAM_FILESX86);
        if (programFiles.empty()) {
            found.unknown = std::wstring(L"the Program Files (x86) folder is unknown");
            return found;
        }
        folder_ = Cat({programFiles, L"\\", PRODUCT});
        longFolder_ = LongPath(folder_);
    }
    std::vector<DWORD> pids(256);
    for (;;) {
        const DWORD room = static_cast<DWORD>(pids.size() * sizeof(DWORD));
        DWORD used = 0;
        if (!K32EnumProcesses(pids.data(), room, &used)) {
            found.unknown = Cat({L"the processes cannot be listed: ", SystemMessage(GetLastError())});
            return found;
        }
        if (used < room) {
            pids.resize(used / sizeof(DWORD));
            break;
        }
        pids.resize(pids.size() * 2);  // a full list may have been cut
    }
    const DWORD self = GetCurrentProcessId();
    std::vector<Seen> seen;
    seen.reserve(pids.size());
    for (const DWORD pid : pids) {
        if (pid == self) continue;
        const auto known = std::find_if(seen_.begin(), seen_.end(), [pid](const Seen& s) { return s.pid == pid; });
        if (known != seen_.end()) {
            seen.push_back(std::move(*known));
        } else {
            UniqueKernelObject process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
            if (!process) continue;
            Seen next{pid, std::move(process), false, {}};
            std::wstring path = ImagePath(next.process.get());
            if (IsProductImage(path, LongPath(path), folder_, longFolder_)) {
                DWORD session = kNoSession;
                if (!ProcessIdToSessionId(pid, &session)) session = kNoSession;
                next.product = true;
                next.details = {pid, std::move(path), SidText(ProcessUser(next.process.get()).Sid()), session};
            }
            seen.push_back(std::move(next));
        }
        if (seen.back().product) found.processes.push_back(seen.back().details);
    }
    seen_ = std::move(seen);  // closes the processes no longer listed
    return found;
}
