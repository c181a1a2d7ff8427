#include "hive.h"

#include "account.h"
#include "text.h"

#include <cwchar>
#include <iterator>

const wchar_t kTemporaryHivePrefix[] = L"CleanupVORN-";

namespace {

constexpr size_t kPrefixLength = std::size(kTemporaryHivePrefix) - 1;

// "CleanupVORN-<pid>-<start>-": the process's id and start (16 hexadecimal
// digits), which name it even after the id is reused; "" when the start
// cannot be read.
std::wstring NamePrefix(HANDLE process, DWORD pid)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
    wchar_t name[64];
    const int n =
        wsprintfW(name, L"%s%lu-%08lx%08lx-", kTemporaryHivePrefix, pid, created.dwHighDateTime, created.dwLowDateTime);
    return std::wstring(name, static_cast<size_t>(n));
}

// A new name for a hive this process loads: NamePrefix, then a count.
std::wstring TemporaryName()
{
    static unsigned count = 0;
    return Cat({NamePrefix(GetCurrentProcess(), GetCurrentProcessId()), Decimal(++count)});
}

// The process that loaded the temporary hive `name` still runs, or cannot be
// told not to.
bool OwnerRuns(const wchar_t* name)
{
    wchar_t* end = nullptr;
    const DWORD pid = wcstoul(name + kPrefixLength, &end, 10);
    if (end == name + kPrefixLength || *end != L'-') return true;
    const UniqueKernelObject process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
    DWORD code = 0;
    if (GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) return false;
    const std::wstring prefix = NamePrefix(process.get(), pid);
    return prefix.empty() || wcsncmp(name, prefix.c_str(), prefix.size()) == 0;  // else the id was reused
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
    LSTATUS loaded = ERROR_SUCCESS;
    {
        const HivePrivileges privileges;
        loaded = RegLoadKeyW(HKEY_USERS, name.c_str(), file_.c_str());
        if (loaded != ERROR_SUCCESS)
            RegUnLoadKeyW(HKEY_USERS, name.c_str());  // Wine leaves the key of a file it could not read
    }
    if (loaded != ERROR_SUCCESS) {
        error_ = SystemMessage(static_cast<DWORD>(loaded));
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
    const HivePrivileges privileges;
    const LSTATUS rc = RegUnLoadKeyW(HKEY_USERS, mounted_.c_str());
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    mounted_.clear();
    return NO_ERROR;
}

StaleHives UnloadStaleHives()
{
    StaleHives stale;
    wchar_t name[256];
    for (DWORD index = 0;; ++index) {
        DWORD len = 256;
        if (RegEnumKeyExW(HKEY_USERS, index, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (wcsncmp(name, kTemporaryHivePrefix, kPrefixLength) != 0 || OwnerRuns(name)) continue;
        LSTATUS rc = ERROR_SUCCESS;
        {
            const HivePrivileges privileges;
            rc = RegUnLoadKeyW(HKEY_USERS, name);
        }
        if (rc != ERROR_SUCCESS) {
            stale.kept.push_back(Cat({name, L" (", SystemMessage(static_cast<DWORD>(rc)), L")"}));
            continue;
        }
        stale.unloaded.emplace_back(name);
        --index;  // the next one moved up
    }
    return stale;
}
