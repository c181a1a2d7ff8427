/*
 * Gives access to a user's hive by first trying the key under HKEY_USERS and, only when that is
 * not found, loading NTUSER.DAT under a temporary name. The object remembers that name, and it
 * alone decides whether Unload has a hive to unload or just a key to close. The run mark inside
 * the name lets UnloadStaleHives tell the leftovers of ended runs from hives still in use.
 */
#include "hive.h"

#include "account.h"
#include "runmark.h"
#include "text.h"

#include <cwchar>
#include <iterator>

const wchar_t kTemporaryHivePrefix[] = L"CleanupVORN-";

namespace {

// Without the terminating null: 13 array elements give 12 characters.
constexpr size_t kPrefixLength = std::size(kTemporaryHivePrefix) - 1;

// A new name for a hive this process loads: "CleanupVORN-<run mark>-<count>".
std::wstring TemporaryName()
{
    static unsigned count = 0;
    return Cat({kTemporaryHivePrefix, OwnRunMark(), L"-", Decimal(++count)});
}

// The run that loaded the temporary hive `name` still goes, or cannot be told not to.
bool OwnerRuns(const wchar_t* name)
{
    // The caller must have matched the prefix first: substr throws when the name is shorter than
    // it.
    return RunGoes(std::wstring_view(name).substr(kPrefixLength));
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
    // Any other error means the key may well be there, so loading the file a second time is not
    // tried.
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
    // Recorded before the key is opened, so that the Unload below, or the destructor, can find the
    // hive if opening fails.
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
    // The system refuses to unload a hive while a key in it is open, so the root goes first.
    root_.reset();
    if (mounted_.empty()) return NO_ERROR;
    const HivePrivileges privileges;
    const LSTATUS rc = RegUnLoadKeyW(HKEY_USERS, mounted_.c_str());
    // The name is kept on failure, so a later call or the destructor tries again.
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
            stale.kept.push_back({name, SystemMessage(static_cast<DWORD>(rc))});
            continue;
        }
        stale.unloaded.emplace_back(name);
        // With index 5 unloaded, 4 becomes 5 again in the loop header; at 0 the unsigned value
        // wraps round and returns to 0. A hive that stays is passed over instead, so the loop
        // ends.
        --index;  // the next one moved up
    }
    return stale;
}
