#include "hive.h"

#include "text.h"

#include <string_view>

const wchar_t kTemporaryHivePrefix[] = L"CleanupVORN-";

namespace {

// A process's start, 16 hexadecimal digits: with its id it names the process
// even after the id is reused. "" when it cannot be read.
std::wstring StartStamp(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring out;
    for (const DWORD part : {created.dwHighDateTime, created.dwLowDateTime})
        for (int shift = 28; shift >= 0; shift -= 4) out += digits[(part >> shift) & 15];
    return out;
}

// "CleanupVORN-<pid>-<start>-<n>": the loading process's id and start.
std::wstring TemporaryName()
{
    static unsigned count = 0;
    return Cat({kTemporaryHivePrefix, Decimal(GetCurrentProcessId()), L"-", StartStamp(GetCurrentProcess()), L"-",
                Decimal(++count)});
}

// The process that loaded the temporary hive `name` still runs, or cannot be
// told not to.
bool OwnerRuns(std::wstring_view name)
{
    name.remove_prefix(std::wstring_view(kTemporaryHivePrefix).size());
    const size_t dash = name.find(L'-');
    if (dash == 0 || dash == std::wstring_view::npos || dash > 10) return true;
    unsigned long long pid = 0;
    for (const wchar_t c : name.substr(0, dash)) {
        if (c < L'0' || c > L'9') return true;
        pid = pid * 10 + static_cast<unsigned>(c - L'0');
    }
    const std::wstring_view stamp = name.substr(dash + 1, 16);
    const UniqueKernelObject process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
    DWORD code = 0;
    if (GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) return false;
    const std::wstring started = StartStamp(process.get());
    return started.empty() || started == stamp;  // a process that reuses the id started later
}

}  // namespace

UserHive::~UserHive()
{
    Unload();
}

UserHive::Status UserHive::Open(const std::wstring& sid, const std::wstring& profileFolder)
{
    const LSTATUS opened = RegOpenKeyExW(HKEY_USERS, sid.c_str(), 0, KEY_READ, root_.put());
    if (opened == ERROR_SUCCESS) return Status::loaded;
    if (opened != ERROR_FILE_NOT_FOUND) {
        error_ = SystemMessage(static_cast<DWORD>(opened));
        return Status::failed;
    }
    file_ = Cat({profileFolder, L"\\NTUSER.DAT"});
    if (profileFolder.empty() || GetFileAttributesW(file_.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (profileFolder.empty() || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return Status::absent;
        error_ = SystemMessage(error);
        return Status::failed;
    }
    const std::wstring name = TemporaryName();
    const LSTATUS loaded = RegLoadKeyW(HKEY_USERS, name.c_str(), file_.c_str());
    if (loaded != ERROR_SUCCESS) {
        error_ = SystemMessage(static_cast<DWORD>(loaded));
        RegUnLoadKeyW(HKEY_USERS, name.c_str());  // Wine leaves the key of a file it could not read
        return Status::failed;
    }
    mounted_ = name;
    const LSTATUS reopened = RegOpenKeyExW(HKEY_USERS, name.c_str(), 0, KEY_READ, root_.put());
    if (reopened != ERROR_SUCCESS) {
        error_ = SystemMessage(static_cast<DWORD>(reopened));
        Unload();
        return Status::failed;
    }
    return Status::mounted;
}

DWORD UserHive::Unload()
{
    root_.reset();
    if (mounted_.empty()) return NO_ERROR;
    const LSTATUS rc = RegUnLoadKeyW(HKEY_USERS, mounted_.c_str());
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    mounted_.clear();
    return NO_ERROR;
}

StaleHives UnloadStaleHives()
{
    StaleHives stale;
    std::vector<std::wstring> names;
    wchar_t name[256];
    for (DWORD index = 0;; ++index) {
        DWORD len = 256;
        if (RegEnumKeyExW(HKEY_USERS, index, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::wstring_view found(name, len);
        if (found.substr(0, std::wstring_view(kTemporaryHivePrefix).size()) == kTemporaryHivePrefix)
            names.emplace_back(found);
    }
    for (const std::wstring& hive : names) {
        if (OwnerRuns(hive)) continue;
        const LSTATUS rc = RegUnLoadKeyW(HKEY_USERS, hive.c_str());
        if (rc == ERROR_SUCCESS)
            stale.unloaded.push_back(hive);
        else
            stale.kept.push_back(Cat({hive, L" (", SystemMessage(static_cast<DWORD>(rc)), L")"}));
    }
    return stale;
}
