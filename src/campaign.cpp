// A cleanup campaign: its Active Setup component, its versions, users' marks,
// and the run at a user's logon.
#include "campaign.h"

#include "newkey.h"
#include "regtree.h"
#include "targets.h"
#include "text.h"
#include "userpass.h"

#include <shlobj.h>

#include <algorithm>
#include <array>

namespace {

using Parts = std::array<unsigned long, 4>;

// Keeps a cleanup campaign in the registry and decides from it whether a user still has to be
// cleaned at logon. A version string ties the steps together: NextVersion makes it,
// RegisterCampaign stores it, StubPathFor puts it into the logon command, and IsMarked and Mark
// compare and write it in the user's hive. Versions are parsed into four numbers before they are
// compared, so leading zeros and missing parts do not count. Registration goes through a temporary
// key and an IsInstalled value set last, which lets ReadCampaign tell a finished component from
// one left halfway.
constexpr unsigned long kMaxPart = 65535;
constexpr wchar_t kTemporaryName[] = L"CleanupVORN.new";  // a registration being written
constexpr wchar_t kCleaned[] = L"Cleaned";                // the run's own mark beside Version
// the last version registered, in HKEY_LOCAL_MACHINE's 64-bit view: it outlasts the component
constexpr wchar_t kLastKey[] = L"SOFTWARE\\CleanupVORN";
constexpr wchar_t kLastVersion[] = L"LastCampaign";

// The parts of a version; false when it is none.
bool ParseVersion(const std::wstring& text, Parts& parts)
{
    parts = {};
    size_t part = 0, digits = 0;
    for (const wchar_t c : text) {
        if (c == L',') {
            // A comma needs a digit before it, and the fourth comma fails because `part` reaches
            // 4: ",1", "1,,2" and "1,2,3,4,5" are refused.
            if (!digits || ++part == parts.size()) return false;
            digits = 0;
        } else if (c >= L'0' && c <= L'9' && digits < 5) {
            // Five digits at most keep the number below 100000, so it cannot overflow before it is
            // held against kMaxPart. Leading zeros use up digits: "01218" gives 1218, "001218" is
            // refused.
            parts[part] = parts[part] * 10 + static_cast<unsigned long>(c - L'0');
            ++digits;
            if (parts[part] > kMaxPart) return false;
        } else {
            return false;
        }
    }
    // False for empty text and after a last comma, where `digits` is 0 again. On failure `parts`
    // may hold what was read so far, so a caller must not use it then.
    return digits > 0;
}

// The first `count` parts.
std::wstring VersionText(const Parts& parts, size_t count = 4)
{
    std::wstring text;
    for (size_t i = 0; i < count && i < parts.size(); ++i) text.append(i ? L"," : L"").append(Decimal(parts[i]));
    return text;
}

// A REG_SZ value of at most kMaxStubPath characters; "" when it is missing,
// of another type or longer.
std::wstring ShortString(HKEY key, const wchar_t* name)
{
    wchar_t text[kMaxStubPath + 1];  // and the value's NUL
    DWORD type = REG_NONE, size = sizeof text;
    // A value too long for the buffer fails here with ERROR_MORE_DATA and so reads as "".
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    // The length comes from the bytes returned, since a REG_SZ can be stored without its NUL or
    // with several; the loop then drops those at the end.
    std::wstring value(text, size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    // Still needed after the buffer's own limit: a value of 1024 characters stored without a NUL
    // fits the buffer but is one too long.
    return value.size() <= kMaxStubPath ? value : std::wstring();
}

DWORD SetString(HKEY key, const wchar_t* name, const std::wstring& value)
{
    // The size is in bytes and counts the NUL, as REG_SZ data should.
    return static_cast<DWORD>(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
}

DWORD SetNumber(HKEY key, const wchar_t* name, DWORD value)
{
    return static_cast<DWORD>(
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

// Installed Components in HKEY_LOCAL_MACHINE's 64-bit view, which Active
// Setup reads on 64-bit Windows (on 32-bit Windows there is no other).
DWORD OpenComponents(REGSAM access, UniqueKey& key)
{
    // Opens the key or makes it when missing, so RemoveCampaign also gets a key to work below.
    return static_cast<DWORD>(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kComponents, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                              access | KEY_WOW64_64KEY, nullptr, key.put(), nullptr));
}

// Keeps `version` as the last one registered.
DWORD KeepLastVersion(const std::wstring& version)
{
    UniqueKey key;
    size_t linkEnd = 0;
    const DWORD error = CreateKeyNoLinks(HKEY_LOCAL_MACHINE, kLastKey, KEY_SET_VALUE, key, linkEnd, KEY_WOW64_64KEY);
    return error ? error : SetString(key.get(), kLastVersion, version);
}

// The values of a component, written in an order where StubPath comes last.
DWORD WriteComponent(HKEY key, const Campaign& campaign)
{
    // Written first because a missing IsInstalled counts as installed. While it is 0, ReadCampaign
    // reports the component as half registered.
    DWORD error = SetNumber(key, L"IsInstalled", 0);
    // A null name sets the key's default value.
    if (!error) error = SetString(key, nullptr, kComponentName);
    if (!error) error = SetString(key, L"Version", campaign.version);
    if (!error) error = SetString(key, L"Actions", campaign.actions);
    if (!error) error = SetString(key, L"StubPath", campaign.stubPath);
    return error;
}

// A logon run that did not finish leaves the user unmarked, also where
// Windows wrote Active Setup's Version before it ran.
void Unmark(HKEY root)
{
    UniqueKey key;
    size_t linkEnd = 0;
    if (OpenKeyNoLinks(root, kUserMarkKey, KEY_SET_VALUE, key, linkEnd)) return;
    // Both values have to go: Version would keep Active Setup from starting the command again, and
    // Cleaned would make IsMarked answer true.
    RegDeleteValueW(key.get(), L"Version");
    RegDeleteValueW(key.get(), kCleaned);
}

}  // namespace

bool IsSetupVersion(const std::wstring& text)
{
    Parts parts;
    return ParseVersion(text, parts);
}

std::wstring VersionForm(const std::wstring& text)
{
    Parts parts;
    if (!ParseVersion(text, parts)) return {};
    // Commas plus one is the number of parts given, so none is added: "2026,01218" has one comma
    // and becomes "2026,1218", not "2026,1218,0,0".
    return VersionText(parts, static_cast<size_t>(std::count(text.begin(), text.end(), L',')) + 1);
}

int CompareVersions(const std::wstring& a, const std::wstring& b)
{
    Parts first, second;
    // The reset matters because a failed parse can leave numbers behind: "7,x" would otherwise
    // compare as 7 instead of 0.
    if (!ParseVersion(a, first)) first = {};
    if (!ParseVersion(b, second)) second = {};
    // Arrays compare from the first part on, as numbers: "2026,9" is lower than "2026,10", and
    // "2026,1218" equals "2026,1218,0,0".
    return first < second ? -1 : first > second ? 1 : 0;
}

std::wstring NextVersion(const SYSTEMTIME& now, const std::wstring& last)
{
    // 18 December 2026, 09:30:05 gives 2026,1218,930,5. The UL suffixes make the products unsigned
    // long, which the braces need to avoid a narrowing conversion.
    Parts parts = {now.wYear, now.wMonth * 100UL + now.wDay, now.wHour * 100UL + now.wMinute, now.wSecond};
    Parts before;
    // The clock's version must be strictly higher, so two campaigns begun in the same second still
    // differ.
    if (!ParseVersion(last, before) || parts > before) return VersionText(parts);
    parts = before;
    // Adds one to the last part and carries when it is full: 2026,1218,930,65535 becomes
    // 2026,1218,931,0. The index is tested before it is lowered, so the unsigned loop ends after
    // part 0.
    for (size_t i = parts.size(); i-- > 0;) {  // one more than `last`
        if (parts[i] < kMaxPart) {
            ++parts[i];
            break;
        }
        parts[i] = 0;
    }
    return VersionText(parts);
}

std::wstring CampaignActions(const Command& command)
{
    std::wstring actions;
    for (const auto& [on, name] : {std::pair{command.removeSettings, L"/A"}, std::pair{command.setAside, L"/B"},
                                   std::pair{command.restore, L"/undoB"}})
        if (on) actions.append(actions.empty() ? L"" : L" ").append(name);
    return actions;
}

std::wstring StubPathFor(const std::wstring& program, const std::wstring& actions, const std::wstring& version)
{
    // The quotes keep a path with spaces one argument: "C:\My Tools\x.exe" /A /B
    // /logon:2026,1218,930,5.
    return Cat({L"\"", program, L"\" ", actions, L" /logon:", version});
}

DWORD ReadCampaign(Campaign& campaign)
{
    campaign = {};
    UniqueKey components, key;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kComponents, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, components.put());
    if (rc == ERROR_FILE_NOT_FOUND) return NO_ERROR;
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    UniqueKey temporary;
    // REG_OPTION_OPEN_LINK opens a link itself instead of its target, so a link under this name is
    // also noticed.
    rc = RegOpenKeyExW(components.get(), kTemporaryName, REG_OPTION_OPEN_LINK, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                       temporary.put());
    if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    const bool temporaryLeft = rc == ERROR_SUCCESS;
    rc = RegOpenKeyExW(components.get(), kComponentName, REG_OPTION_OPEN_LINK, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                       key.put());
    // Set before the component's own result is looked at, so a leftover temporary key is reported
    // even when no component exists.
    campaign.halfRegistered = temporaryLeft;
    if (rc == ERROR_FILE_NOT_FOUND) return NO_ERROR;
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    DWORD installed = 1, size = sizeof installed;  // as Active Setup reads a missing IsInstalled
    RegQueryValueExW(key.get(), L"IsInstalled", nullptr, nullptr, reinterpret_cast<BYTE*>(&installed), &size);
    campaign.version = ShortString(key.get(), L"Version");
    campaign.actions = ShortString(key.get(), L"Actions");
    campaign.stubPath = ShortString(key.get(), L"StubPath");
    // A component with any of these signs is treated as unfinished and cleared, so callers see an
    // empty version and the flag. Missing actions alone do not count.
    const bool half = !installed || !IsSetupVersion(campaign.version) || campaign.stubPath.empty();
    if (half) campaign = {};
    // Must follow the clearing above, which resets this flag too.
    campaign.halfRegistered = half || temporaryLeft;
    return NO_ERROR;
}

DWORD ReadLastVersion(std::wstring& last)
{
    last.clear();
    UniqueKey key;
    size_t linkEnd = 0;
    const DWORD error = OpenKeyNoLinks(HKEY_LOCAL_MACHINE, kLastKey, KEY_QUERY_VALUE, key, linkEnd, KEY_WOW64_64KEY);
    if (error == ERROR_FILE_NOT_FOUND) return NO_ERROR;
    if (error) return error;
    // A stored text that is no version becomes "", the same as none kept.
    last = VersionForm(ShortString(key.get(), kLastVersion));
    return NO_ERROR;
}

DWORD RegisterCampaign(const Campaign& campaign)
{
    UniqueKey components;
    // Kept before anything else is written: if a later step fails, the next version is still made
    // higher than this one.
    if (const DWORD error = KeepLastVersion(campaign.version)) return error;
    if (const DWORD error = OpenComponents(KEY_READ | KEY_CREATE_SUB_KEY | READ_CONTROL, components)) return error;
    DeleteRegistryTree(components.get(), kTemporaryName, KEY_WOW64_64KEY);  // left by a run that ended halfway
    TemporaryKey key;
    if (const DWORD error = key.Make(components.get(), kTemporaryName, KEY_WRITE, KEY_WOW64_64KEY)) return error;
    DWORD error = WriteComponent(key.get(), campaign);
    // The old component goes only once the new one is written whole, so a failed write leaves the
    // old campaign in place.
    if (!error && !DeleteRegistryTree(components.get(), kComponentName, KEY_WOW64_64KEY)) error = ERROR_ACCESS_DENIED;
    if (error) {
        key.Remove();
        return error;
    }
    // The old component is gone by now, so when placing fails no campaign is registered.
    if (const DWORD placed = key.Place(kComponentName)) {
        key.Remove();
        return placed;
    }
    // The last step makes the component count for Active Setup. If it fails, IsInstalled stays 0
    // and ReadCampaign reports a half registration.
    return SetNumber(key.get(), L"IsInstalled", 1);
}

DWORD RemoveCampaign()
{
    UniqueKey components;
    if (const DWORD error = OpenComponents(KEY_READ, components)) return error;
    // The component goes first, as it is the one Windows would run; the temporary key is tried
    // only after that worked.
    return DeleteRegistryTree(components.get(), kComponentName, KEY_WOW64_64KEY) &&
                   DeleteRegistryTree(components.get(), kTemporaryName, KEY_WOW64_64KEY)
               ? NO_ERROR
               : ERROR_ACCESS_DENIED;
}

bool IsMarked(HKEY root, const std::wstring& version)
{
    UniqueKey key;
    size_t linkEnd = 0;
    if (OpenKeyNoLinks(root, kUserMarkKey, KEY_QUERY_VALUE, key, linkEnd)) return false;
    // Reads the run's own mark and not Version, which Windows may have written before the cleaning
    // ran.
    const std::wstring cleaned = ShortString(key.get(), kCleaned);
    // The validity check is needed because CompareVersions takes a bad text as 0, which would
    // equal version "0".
    return IsSetupVersion(cleaned) && CompareVersions(cleaned, version) >= 0;
}

DWORD Mark(HKEY root, const std::wstring& version)
{
    UniqueKey key;
    size_t linkEnd = 0;
    if (const DWORD error = CreateKeyNoLinks(root, kUserMarkKey, KEY_SET_VALUE, key, linkEnd)) return error;
    // Cleaned is written last, so a failure between the two leaves the user unmarked for IsMarked.
    const DWORD error = SetString(key.get(), L"Version", version);
    return error ? error : SetString(key.get(), kCleaned, version);
}

std::wstring RegistryErrorText(DWORD error)
{
    return error == kErrorLinkOnTheWay ? L"a key on the way is a registry link" : SystemMessage(error);
}

std::wstring MarkFailure(const std::wstring& rootShown, const std::wstring& version, DWORD error)
{
    return Cat({L"the mark of campaign ", version, L" cannot be written in \"", rootShown, L"\\", kUserMarkKey, L"\" (",
                RegistryErrorText(error), L"): this user would be cleaned again at their next logon"});
}

bool SetLogonPlaces(Command& command)
{
    const std::wstring local = GetSpecialFolder(CSIDL_LOCAL_APPDATA);
    if (local.empty()) return false;
    // The separator is added only where the folder does not end in one, as a drive's root does.
    const std::wstring folder = Cat({local, local.back() == L'\\' ? L"" : L"\\", kProgram, L"\\"});
    if (command.removeSettings) command.backupFile = Cat({folder, L"Backups\\"});
    command.logFile = Cat({folder, kProgram, L".log"});
    return true;
}

int RunAtLogon(const Command& command, const SYSTEMTIME& started, Output& out)
{
    const std::wstring& version = command.logonVersion;
    if (IsMarked(HKEY_CURRENT_USER, version)) {
        out.Line(Cat({L"Already cleaned in this campaign (", version, L"): nothing touched."}));
        return kExitDone;
    }
    const int code = CheckOrAct(command, started, out);
    out.Line(L"");
    if (code != kExitDone) {
        // Any code but kExitDone counts as unfinished; without the marks Active Setup can start
        // the command again at the next logon.
        Unmark(HKEY_CURRENT_USER);
        out.Line(Cat({L"Not marked as cleaned in campaign ", version, L"."}));
        return code;
    }
    // The cleaning itself is done here, but without a mark it would be repeated, so the run counts
    // as failed.
    if (const DWORD error = Mark(HKEY_CURRENT_USER, version)) {
        out.Problem(Cat({kProgram, L": ", MarkFailure(L"HKEY_CURRENT_USER", version, error)}));
        return kExitFailed;
    }
    out.Line(Cat({L"Marked as cleaned in campaign ", version, L"."}));
    return kExitDone;
}
