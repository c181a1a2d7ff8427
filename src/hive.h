// Another user's registry hive, for /allusers: the one loaded in HKEY_USERS
// while the user is logged on, or else the profile's NTUSER.DAT, loaded for
// the run under a temporary name that holds this process's id and unloaded
// again on every path out. Loads and unloads need SeBackupPrivilege and
// SeRestorePrivilege, which are enabled around them only (HivePrivileges).
#pragma once

#include "handles.h"

#include <windows.h>

#include <string>
#include <vector>

class UserHive {
public:
    enum class Status {
        loaded,   // HKEY_USERS\<SID> was there
        mounted,  // NTUSER.DAT loaded under a temporary name
        absent,   // no NTUSER.DAT: the profile is not kept on this machine
        failed,   // the hive exists but cannot be opened or loaded
    };

    UserHive() = default;
    ~UserHive();  // unloads a mounted hive, when Unload was not called
    UserHive(const UserHive&) = delete;
    UserHive& operator=(const UserHive&) = delete;

    Status Open(const std::wstring& sid, const std::wstring& profileFolder);
    HKEY Root() const { return root_.get(); }
    const std::wstring& File() const { return file_; }    // <profile folder>\NTUSER.DAT
    const std::wstring& Error() const { return error_; }  // why it failed

    // Closes the hive, unloading it when mounted; NO_ERROR, or why it stays loaded.
    DWORD Unload();

private:
    UniqueKey root_;
    std::wstring file_;
    std::wstring error_;
    std::wstring mounted_;  // the temporary name in HKEY_USERS, or ""
};

// Unloads the temporary hives that runs which have ended (killed, say) left
// in HKEY_USERS; those of runs still going are left alone. The names of the
// hives unloaded, and of those that could not be, each with the reason.
struct StaleHives {
    struct Kept {
        std::wstring name, reason;
    };
    std::vector<std::wstring> unloaded;
    std::vector<Kept> kept;
};
StaleHives UnloadStaleHives();

// The temporary name prefix, "CleanupVORN-" (for the tests).
extern const wchar_t kTemporaryHivePrefix[];
