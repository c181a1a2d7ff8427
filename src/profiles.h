// Every user of the machine (/allusers): the profiles Windows keeps, and
// where each user's state lies.
#pragma once

#include "targets.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

struct Profile {
    std::wstring sid;     // S-1-5-21-... or S-1-12-1-...
    std::wstring folder;  // ProfileImagePath, expanded; "" when not recorded
    std::wstring name;    // DOMAIN\name, or the SID when the account cannot be named
};

// A person's SID: a local or domain account (S-1-5-21-...) or a cloud
// account (S-1-12-1-...), nothing before or after it.
bool IsPersonSid(std::wstring_view text);

// DOMAIN\name as LookupAccountSidW names the SID `sidText`, or the SID
// itself when the account cannot be named.
std::wstring AccountName(const std::wstring& sidText);

// The profiles of ProfileList (its 64-bit view) that belong to people, in
// the list's order; false, with `error` set, when the list cannot be read.
bool ListProfiles(std::vector<Profile>& profiles, std::wstring& error);

// The user's local application data folder, from the value `Local AppData`
// of the user's own User Shell Folders in the hive `userRoot`, where
// %USERPROFILE% stands for the profile folder and %SystemDrive% and
// %SystemRoot% for the machine's; without the value, <profile>\AppData\Local.
// Any other variable, a result that is no full path on a fixed drive of this
// machine (a share, a device, a \\?\ path), a value longer than 32,767
// characters, or a registry link on the way to User Shell Folders means the
// folder cannot be told: then `found` is false and `why` says so, naming keys
// below `rootShown` (HKEY_USERS\<SID>).
VirtualStore LocateUserVirtualStore(HKEY userRoot, const std::wstring& rootShown, const std::wstring& profileFolder,
                                    std::wstring& why);

// Another account owns it (text.h's range of the program's own codes).
inline constexpr unsigned long kErrorNotOwner = 0x20000100;

// The object open as `opened` (with READ_CONTROL) is owned by the account
// `sid` ("S-1-5-21-..."): NO_ERROR; kErrorNotOwner when another account
// owns it or it shows no owner; or why its owner cannot be read.
DWORD CheckOwnedBy(HANDLE opened, const std::wstring& sid);

// The account name as a part of a file name: `\` and what Windows refuses
// in names replaced by `_`.
std::wstring FileNamePart(const std::wstring& name);
