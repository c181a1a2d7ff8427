// The /allusers /A baseline: the calls a plain program makes for every
// person's profile of ProfileList, and nothing more: the loaded hive's key
// deleted, or NTUSER.DAT loaded, its key deleted, unloaded.
#include <windows.h>

#include <string>

namespace {

// Loading and unloading a hive needs both privileges enabled in the process token. After one
// failure `ok` short-circuits the remaining calls.
bool EnablePrivileges()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
    bool ok = true;
    for (const wchar_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME}) {
        TOKEN_PRIVILEGES privileges{1, {}};
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        // AdjustTokenPrivileges succeeds even when the token lacks the privilege; only the last
        // error tells, so both are checked.
        ok = ok && LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid) &&
             AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS;
    }
    CloseHandle(token);
    return ok;
}

// True also when there is nothing to clean: no VORN key, no profile path or no hive file.
bool CleanProfile(HKEY list, const std::wstring& sid)
{
    HKEY loaded = nullptr;
    // A signed-in user's hive is already mounted under its SID and its file is in use, so the key
    // is deleted in place.
    if (RegOpenKeyExW(HKEY_USERS, sid.c_str(), 0, KEY_READ, &loaded) == ERROR_SUCCESS) {
        const LSTATUS rc = RegDeleteTreeW(loaded, L"Software\\VORN");
        RegCloseKey(loaded);
        return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
    }
    wchar_t raw[MAX_PATH] = {}, folder[MAX_PATH] = {};
    DWORD size = sizeof raw;
    if (RegGetValueW(list, sid.c_str(), L"ProfileImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, raw, &size) != ERROR_SUCCESS)
        return true;
    ExpandEnvironmentStringsW(raw, folder, MAX_PATH);
    const std::wstring hive = std::wstring(folder) + L"\\NTUSER.DAT";
    if (GetFileAttributesW(hive.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
    const wchar_t* name = L"PlainHivesTemporary";
    if (RegLoadKeyW(HKEY_USERS, name, hive.c_str()) != ERROR_SUCCESS) return false;
    HKEY root = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_USERS, name, 0, KEY_ALL_ACCESS, &root);
    if (rc == ERROR_SUCCESS) {
        rc = RegDeleteTreeW(root, L"Software\\VORN");
        // An open key would keep the hive from being unloaded.
        RegCloseKey(root);
    }
    // The unload stands first in the condition so that it runs even after a failed deletion;
    // otherwise the name would stay taken for the next profile.
    return RegUnLoadKeyW(HKEY_USERS, name) == ERROR_SUCCESS && (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    if (!EnablePrivileges()) return 5;
    HKEY list = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", 0,
                      KEY_READ | KEY_WOW64_64KEY, &list) != ERROR_SUCCESS)
        return 1;
    bool ok = true;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // RegEnumKeyExW overwrites the length with that of the name found, so the full capacity is
        // set again each round.
        DWORD len = 256;
        if (RegEnumKeyExW(list, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::wstring sid(name, len);
        // Passes a SID such as S-1-5-21-…-1001 and skips built-in ones such as S-1-5-18.
        if (sid.rfind(L"S-1-5-21-", 0) != 0 && sid.rfind(L"S-1-12-1-", 0) != 0) continue;
        if (sid.find(L'.') != std::wstring::npos) continue;
        // CleanProfile stands left of && so that one failed profile doesn't stop the others from
        // being cleaned.
        ok = CleanProfile(list, sid) && ok;
    }
    RegCloseKey(list);
    return ok ? 0 : 1;
}
