// Who the program runs as: the built-in service accounts have a registry hive
// and a local application data folder that belong to no person.
#pragma once

#include "handles.h"

#include <windows.h>

#include <vector>

// LocalSystem, LocalService or NetworkService.
bool IsServiceAccount(PSID user);

// The user of this process's token is a service account.
bool RunsAsServiceAccount();

// This process's token is elevated (an administrator's "Run as
// administrator", or SYSTEM); also true when the token cannot be read, so
// that the careful way is taken.
bool RunsElevated();

// Elevated or a service account: rights that users who can write the same
// folders lack, so the files and folders there are reached without links.
bool RunsPrivileged();

// LocalSystem, which may clean every user (/allusers), unlike the other two.
bool IsLocalSystem(PSID user);
bool RunsAsLocalSystem();

// SeBackupPrivilege and SeRestorePrivilege, the rights to load and unload
// other users' registry hives, enabled in this process's token for the life
// of the object and disabled again after it: while they are enabled, opens
// that ask for them pass every access list, so they are held only around
// the loads and unloads.
class HivePrivileges {
public:
    HivePrivileges();
    ~HivePrivileges();
    HivePrivileges(const HivePrivileges&) = delete;
    HivePrivileges& operator=(const HivePrivileges&) = delete;
    // NO_ERROR, or why they are not enabled (ERROR_NOT_ALL_ASSIGNED: the
    // token does not hold them both).
    DWORD Error() const { return error_; }

private:
    UniqueKernelObject token_;
    DWORD error_ = NO_ERROR;
};

// The user of a process's token; no SID when it cannot be read.
class ProcessUser {
public:
    explicit ProcessUser(HANDLE process);
    // The user of a token (TOKEN_QUERY) rather than of a process's.
    static ProcessUser OfToken(HANDLE token);
    PSID Sid() const;

private:
    ProcessUser() = default;
    void Read(HANDLE token);
    std::vector<BYTE> info_;  // TOKEN_USER
};
