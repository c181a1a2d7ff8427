// One user's pass: /check, or the actions, for the current user or, with
// /allusers, one user's hive and folders.
#pragma once

#include "commandline.h"
#include "output.h"
#include "targets.h"

#include <windows.h>

#include <string>

// Whose state one pass of the actions cleans: the current user's, or with
// /allusers one user's hive and folders.
struct UserState {
    HKEY root = HKEY_CURRENT_USER;
    std::wstring keyShown = kSettingsKeyShown;  // as the lines name the key
    VirtualStore store;                         // read when a folder action or /check needs it
    std::wstring storeUnknown;                  // why `store` cannot be told; "": the current user's words
    std::wstring sid;                           // "": the current user
    std::wstring name;                          // DOMAIN\name, or the SID
    HANDLE backupFolder = nullptr;              // a privileged /allusers run's backup folder, open
};

enum class CheckState {
    nothingToClean,
    somethingToClean,
    unknown,  // the folders cannot be checked
};

// /check: the key's and both folders' state.
CheckState Check(const UserState& user, Output& out);

// What the actions did for one user.
struct Outcome {
    bool failed = false;   // some action failed
    bool changed = false;  // the key was removed or a folder renamed
};

// The actions the command asks for, in the order A, B, undoB, each even when
// an earlier one failed.
Outcome Act(const Command& command, const SYSTEMTIME& started, const UserState& user, Output& out);

// /restore: the backup `file` put back as the user's key, only while that
// key does not exist; all or nothing (regimport.h). With `opened`, the
// backup is read from that handle (from OpenBackup), `file` only names it.
Outcome RestoreSettings(const UserState& user, const std::wstring& file, Output& out, HANDLE opened = nullptr);

// "VORN is running: "<path>" (process <pid>)"
std::wstring RunningLine(const std::wstring& path, unsigned long pid);
// Says on standard error that whether the product runs cannot be told, when `unknown` is not empty.
void WarnUnknown(const std::wstring& unknown, Output& out);

// The current user's run: with the product running the actions touch nothing;
// /check says so after its lines. Returns the exit code.
int CheckOrAct(const Command& command, const SYSTEMTIME& started, Output& out);
