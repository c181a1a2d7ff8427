// Who the program runs as: the built-in service accounts have a registry hive
// and a local application data folder that belong to no person.
#pragma once

#include <windows.h>

#include <vector>

// LocalSystem, LocalService or NetworkService.
bool IsServiceAccount(PSID user);

// The user of this process's token is a service account.
bool RunsAsServiceAccount();

// The user of a process's token; no SID when it cannot be read.
class ProcessUser {
public:
    explicit ProcessUser(HANDLE process);
    PSID Sid() const;

private:
    std::vector<BYTE> info_;  // TOKEN_USER
};
