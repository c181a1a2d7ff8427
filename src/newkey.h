// Access lists for a key that the run makes below a key of a user's hive:
// while it is being written only SYSTEM, the administrators and the run's
// own account may open it, and once it is in place it gets the owner, group
// and list that the system gives a key made there by the same account.
#pragma once

#include "handles.h"

#include <windows.h>

#include <string>
#include <vector>

class NewKeyAccess {
public:
    // Makes a key below `parent` (open with KEY_CREATE_SUB_KEY), new, under
    // `name` and random digits, as any key is made there; keeps its owner,
    // group and access list, and deletes it through its handle. NO_ERROR,
    // or why not (ERROR_ALREADY_EXISTS: the name was taken). `view` goes
    // with every call below `parent`.
    DWORD Read(HKEY parent, const std::wstring& name, REGSAM view = 0);

    // That owner, group and list.
    PSECURITY_DESCRIPTOR Final() { return final_.empty() ? nullptr : final_.data(); }

    // While the key is made and written: full access for SYSTEM, the
    // Administrators and the token's user, on the key itself only, and the
    // inheritable entries of Final() as inherit-only, so that its subkeys
    // get what they would get below Final(). Protected: nothing of the
    // parent's is added.
    PSECURITY_DESCRIPTOR Making();

private:
    std::vector<BYTE> final_;   // self-relative
    std::vector<BYTE> making_;  // an ACL
    SECURITY_DESCRIPTOR makingSd_{};
};

// A key made new below an open key, written through its handle and renamed
// into place by that handle: renaming, deleting or a registry link put in
// place of its name meanwhile never moves the rename elsewhere.
class TemporaryKey {
public:
    // Makes `name` below `parent` (open with KEY_CREATE_SUB_KEY, not
    // followed) with the access list NewKeyAccess::Making(): a new key, never
    // one that exists (ERROR_ALREADY_EXISTS), opened without following it.
    // `view` (KEY_WOW64_64KEY, KEY_WOW64_32KEY or 0) goes with it and with
    // Remove.
    DWORD Make(HKEY parent, const std::wstring& name, REGSAM access, REGSAM view = 0);
    HKEY get() const { return key_.get(); }
    // Renames it to `name` beside it, never replacing a key, and gives it the
    // owner, group and list a new key gets there (NewKeyAccess::Final());
    // NO_ERROR, or why not (then it may have been renamed, with the list of
    // Making()).
    DWORD Place(const std::wstring& name);
    // Deletes it and everything below it through its handle.
    bool Remove();

private:
    NewKeyAccess access_;
    UniqueKey key_;
    REGSAM view_ = 0;
};
