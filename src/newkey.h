// Access lists for a key that the run makes below a key of a user's hive:
// while it is being written only SYSTEM, the administrators and the run's
// own account may open it, and once it is in place it gets the list that a
// new key gets there.
#pragma once

#include "handles.h"

#include <windows.h>

#include <string>
#include <vector>

class NewKeyAccess {
public:
    // Reads the access list of `parent` (open with READ_CONTROL) and this
    // process's token; NO_ERROR, or why not.
    DWORD Read(HKEY parent);

    // The list a new subkey of `parent` inherits, as Windows passes a key's
    // inheritable entries to a new subkey made by this process (CREATOR OWNER
    // and CREATOR GROUP become the token's owner and group, generic rights
    // the key rights). Only allow and deny entries are passed on. A parent
    // that passes nothing on gives the token's default list.
    PSECURITY_DESCRIPTOR Final() { return Descriptor(final_, finalSd_, false); }

    // While the key is made and written: full access for SYSTEM, the
    // Administrators and the token's user, on the key itself only, and the
    // inheritable entries of Final() as inherit-only, so that its subkeys
    // get what they would get below Final(). Protected: nothing of the
    // parent's is added.
    PSECURITY_DESCRIPTOR Making() { return Descriptor(making_, makingSd_, true); }

private:
    PSECURITY_DESCRIPTOR Descriptor(std::vector<BYTE>& acl, SECURITY_DESCRIPTOR& sd, bool protect);

    std::vector<BYTE> final_, making_;  // ACLs
    SECURITY_DESCRIPTOR finalSd_{}, makingSd_{};
};

// A key made new below an open key, written through its handle and renamed
// into place by that handle: renaming, deleting or a registry link put in
// place of its name meanwhile never moves the rename elsewhere.
class TemporaryKey {
public:
    // Makes `name` below `parent` (open with READ_CONTROL, not followed) with
    // the access list NewKeyAccess::Making(): a new key, never one that
    // exists (ERROR_ALREADY_EXISTS), opened without following it. `view`
    // (KEY_WOW64_64KEY, KEY_WOW64_32KEY or 0) goes with it and with Remove.
    DWORD Make(HKEY parent, const std::wstring& name, REGSAM access, REGSAM view = 0);
    HKEY get() const { return key_.get(); }
    // Renames it to `name` beside it, never replacing a key, and gives it the
    // list a new key gets there (NewKeyAccess::Final()); NO_ERROR, or why not
    // (then it may have been renamed, with the list of Making()).
    DWORD Place(const std::wstring& name);
    // Deletes it and everything below it through its handle.
    bool Remove();

private:
    NewKeyAccess access_;
    UniqueKey key_;
    REGSAM view_ = 0;
};
