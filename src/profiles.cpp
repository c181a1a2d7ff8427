/*
 * Lists the people who have a profile on this machine and works out where each one's virtual store
 * lies. ListProfiles walks the registry's profile list, keeps the subkeys whose names IsPersonSid
 * accepts, and fills in folder and account name. LocateUserVirtualStore takes a profile folder and
 * the user's hive, puts the machine's values into the recorded Local AppData text and accepts only
 * a path on a fixed drive. The functions share no state: results and reasons go back through
 * return values and reference parameters.
 */
#include "profiles.h"

#include "handles.h"
#include "regtree.h"
#include "text.h"

#include <aclapi.h>
#include <sddl.h>

namespace {

constexpr wchar_t kProfileList[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr wchar_t kUserShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr DWORD kMaxValueChars = 32767;  // a longer Local AppData is no path

bool StartsWith(std::wstring_view text, std::wstring_view prefix)
{
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of reading past its end.
    return text.substr(0, prefix.size()) == prefix;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b)
{
    // Ordinal, so the result does not depend on the user's locale; the lengths are passed because
    // a view need not end in a NUL.
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// A string value (REG_SZ or REG_EXPAND_SZ) without its terminating NULs;
// false when absent or of another type.
bool ReadString(HKEY key, const wchar_t* name, std::wstring& value, DWORD& type)
{
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    // Registry strings may lack a terminator or have an odd byte count, so there is one character
    // to spare: 5 bytes give 5 / 2 + 1 = 3 characters, room for 6 bytes.
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    // A value that outgrew the buffer since the size was asked for fails here and counts as
    // absent.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
        return false;
    data.resize(size / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    value = std::move(data);
    return true;
}

std::wstring Expanded(const std::wstring& text)
{
    const DWORD n = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (n == 0) return text;
    std::wstring out(n, L'\0');
    // The count includes the terminating NUL, which the resize below drops. More than n means that
    // the environment changed between the two calls; the text is then returned unexpanded.
    const DWORD got = ExpandEnvironmentStringsW(text.c_str(), out.data(), n);
    if (got == 0 || got > n) return text;
    out.resize(got - 1);
    return out;
}

std::wstring WindowsFolder()
{
    wchar_t dir[MAX_PATH + 1] = {};
    const UINT n = GetSystemWindowsDirectoryW(dir, MAX_PATH + 1);
    // When the buffer is too small the call returns the size it needs, which is above MAX_PATH, so
    // that case yields an empty string like a failure.
    return n && n <= MAX_PATH ? std::wstring(dir, n) : std::wstring();
}

// `text` with %USERPROFILE%, %SystemDrive% and %SystemRoot% put in; false
// for any other variable. A lone % is a character of the name.
bool Substitute(const std::wstring& text, const std::wstring& profile, std::wstring& out)
{
    const std::wstring windows = WindowsFolder();
    out.clear();
    for (size_t at = 0; at < text.size();) {
        const size_t open = text.find(L'%', at);
        // With no opening % this stays npos, so one test below covers both a missing and a lone %.
        const size_t close = open == std::wstring::npos ? open : text.find(L'%', open + 1);
        if (close == std::wstring::npos) {
            out.append(text, at, std::wstring::npos);
            break;
        }
        out.append(text, at, open - at);
        // For "%USERPROFILE%\AppData", open is 0 and close is 12, the name is the 11 characters
        // between, and the search resumes at 13. Text put in is not searched again, so a % inside
        // the profile folder stays as it is. "%%" gives an empty name, which is refused.
        const std::wstring_view name = std::wstring_view(text).substr(open + 1, close - open - 1);
        if (EqualNoCase(name, L"USERPROFILE") && !profile.empty())
            out += profile;
        else if (EqualNoCase(name, L"SystemRoot") && !windows.empty())
            out += windows;
        else if (EqualNoCase(name, L"SystemDrive") && windows.size() >= 2 && windows[1] == L':')
            out.append(windows, 0, 2);
        else
            return false;
        at = close + 1;
    }
    return true;
}

// "C:\..." on a fixed drive of this machine, with no other colon (a stream's
// name): no share, device or \\?\ path, nothing that a privileged run would
// open on another machine or a drive that comes and goes.
bool IsLocalFixedPath(const std::wstring& path)
{
    const bool drive = path.size() >= 3 && iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\';
    // The search starts at 2, just past the drive's own colon.
    if (!drive || path.find(L':', 2) != std::wstring::npos) return false;
    const wchar_t root[] = {path[0], L':', L'\\', L'\0'};
    return GetDriveTypeW(root) == DRIVE_FIXED;
}

}  // namespace

std::wstring AccountName(const std::wstring& sidText)
{
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(sidText.c_str(), &sid)) return sidText;
    wchar_t name[256] = {}, domain[256] = {};
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    // A name or domain too long for its buffer makes the lookup fail, and the SID text is returned
    // instead.
    const bool named = LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use) && *name;
    LocalFree(sid);
    if (!named) return sidText;
    return *domain ? Cat({domain, L"\\", name}) : std::wstring(name);
}

bool IsPersonSid(std::wstring_view text)
{
    if (!StartsWith(text, L"S-1-5-21-") && !StartsWith(text, L"S-1-12-1-")) return false;
    const std::wstring_view rest = text.substr(9);  // both prefixes are 9 characters long
    if (rest.empty() || rest.back() == L'-') return false;
    // True while the last character seen was a digit, so each hyphen must follow a number: "1--2"
    // fails at its second hyphen. A suffix such as ".bak" fails at the dot.
    bool digit = false;
    for (const wchar_t c : rest) {
        if (c == L'-') {
            if (!digit) return false;
            digit = false;
        } else if (c >= L'0' && c <= L'9') {
            digit = true;
        } else {
            return false;
        }
    }
    return true;
}

bool ListProfiles(std::vector<Profile>& profiles, std::wstring& error)
{
    UniqueKey list;
    const LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileList, 0, KEY_READ | KEY_WOW64_64KEY, list.put());
    if (rc != ERROR_SUCCESS) {
        error = SystemMessage(static_cast<DWORD>(rc));
        return false;
    }
    wchar_t name[256];
    for (DWORD index = 0;; ++index) {
        // The call overwrites this with the name's length, so it must be set to the buffer's size
        // again on each turn.
        DWORD len = 256;
        const LSTATUS got = RegEnumKeyExW(list.get(), index, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (got == ERROR_NO_MORE_ITEMS) return true;
        if (got != ERROR_SUCCESS) {
            error = SystemMessage(static_cast<DWORD>(got));
            return false;
        }
        Profile profile;
        profile.sid.assign(name, len);
        if (!IsPersonSid(profile.sid)) continue;
        UniqueKey entry;
        std::wstring path;
        DWORD type = 0;
        // An entry that cannot be opened or has no path is still listed, with an empty folder.
        if (RegOpenKeyExW(list.get(), profile.sid.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, entry.put()) ==
                ERROR_SUCCESS &&
            ReadString(entry.get(), L"ProfileImagePath", path, type))
            profile.folder = type == REG_EXPAND_SZ ? Expanded(path) : path;
        while (profile.folder.size() > 3 && profile.folder.back() == L'\\') profile.folder.pop_back();
        profile.name = AccountName(profile.sid);
        profiles.push_back(std::move(profile));
    }
}

VirtualStore LocateUserVirtualStore(HKEY userRoot, const std::wstring& rootShown, const std::wstring& profileFolder,
                                    std::wstring& why)
{
    auto unknown = [&profileFolder] { return VirtualStore{kVirtualStoreSuffix, false, profileFolder, true}; };
    std::wstring base;
    UniqueKey folders;
    std::wstring value;
    DWORD type = 0, size = 0;
    size_t linkEnd = 0;
    const DWORD opened = OpenKeyNoLinks(userRoot, kUserShellFolders, KEY_QUERY_VALUE, folders, linkEnd);
    if (opened == kErrorLinkOnTheWay) {
        why = Cat({L"the local application data folder cannot be told (registry key \"", rootShown, L"\\",
                   std::wstring_view(kUserShellFolders, linkEnd), L"\" is a link)"});
        return unknown();
    }
    // The size is checked before any data is read, so an oversized value is neither loaded nor
    // quoted in the message. The limit is 65,536 bytes: 32,767 characters and a NUL.
    if (opened == NO_ERROR &&
        RegQueryValueExW(folders.get(), L"Local AppData", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > (kMaxValueChars + 1) * sizeof(wchar_t)) {
        why = Cat({L"the local application data folder cannot be told (Local AppData is longer than ",
                   Decimal(kMaxValueChars), L" characters)"});
        return unknown();
    }
    if (opened == NO_ERROR && ReadString(folders.get(), L"Local AppData", value, type)) {
        // An unterminated value of 32,768 characters passes the byte limit above and is caught
        // here. Substitute must run before the path check, as it fills base.
        if (value.size() > kMaxValueChars || !Substitute(value, profileFolder, base) || !IsLocalFixedPath(base)) {
            why = Cat({L"the local application data folder cannot be told (Local AppData is \"", value, L"\")"});
            return unknown();
        }
    } else if (profileFolder.empty()) {
        why = std::wstring(L"the local application data folder cannot be told (no profile folder is recorded)");
        return unknown();
    } else {
        base = profileFolder + L"\\AppData\\Local";
    }
    while (base.size() > 2 && base.back() == L'\\') base.pop_back();
    return {base + kVirtualStoreSuffix, true, profileFolder, true};
}

std::wstring FileNamePart(const std::wstring& name)
{
    std::wstring out = name;
    // One character for one, so "DOMAIN\name" becomes "DOMAIN_name"; different names can end up
    // the same.
    for (wchar_t& c : out)
        if (c < 0x20 || std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos) c = L'_';
    return out;
}

DWORD CheckOwnedBy(HANDLE opened, const std::wstring& sid)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(opened, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                        nullptr, &descriptor);
    if (error) return error;
    PSID expected = nullptr;
    // The owner points into the descriptor, so the comparison must come before the descriptor is
    // freed. A SID text that does not convert counts as another owner.
    const bool same = owner && ConvertStringSidToSidW(sid.c_str(), &expected) && EqualSid(owner, expected);
    LocalFree(expected);
    LocalFree(descriptor);
    return same ? NO_ERROR : kErrorNotOwner;
}
