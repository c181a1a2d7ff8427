// Who the program runs as: the built-in service accounts have a registry hive
// and a local application data folder that belong to no person.
#pragma once

#include <windows.h>

// LocalSystem, LocalService or NetworkService.
bool IsServiceAccount(PSID user);

// The user of this process's token is a service account.
bool RunsAsServiceAccount();
