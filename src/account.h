// Who the program runs as: the built-in service accounts have a registry hive
// and a local application data folder that belong to no person.
#pragma once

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

// The user of a process's token; no SID when it cannot be read.
class ProcessUser {
public:
    explicit ProcessUser(HANDLE process);
    PSID Sid() const;

private:
    std::vector<BYTE> info_;  // TOKEN_USER
};
