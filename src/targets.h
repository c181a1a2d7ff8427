// Where the product keeps its per-user state, and the texts that name it.
#pragma once

#include <string>

#define PRODUCT L"VORN"

inline constexpr const wchar_t kSettingsKey[] = L"Software\\" PRODUCT;
inline constexpr const wchar_t kSettingsParent[] = L"Software";  // kSettingsKey's parent
inline constexpr const wchar_t kSettingsName[] = PRODUCT;        // kSettingsKey below it
inline constexpr const wchar_t kSettingsKeyShown[] = L"HKEY_CURRENT_USER\\Software\\" PRODUCT;
inline constexpr const wchar_t kSettingsKeyLine[] = L"Registry key \"HKEY_CURRENT_USER\\Software\\" PRODUCT L"\"";
inline constexpr const wchar_t kVirtualStoreSuffix[] = L"\\VirtualStore\\Program Files (x86)\\" PRODUCT;
inline constexpr const wchar_t kSetAsideSuffix[] = L"bak";

// The path of a shell special folder of the current user, or "" when the
// shell cannot provide it.
std::wstring GetSpecialFolder(int csidl);

// The product's VirtualStore folder of a user. Without the local application
// data folder `dir` is the bare suffix and `found` is false. `guarded`: it is
// renamed without following links (safefolder.h); below `guardRoot` (the
// user's profile folder; "" for none) no folder on its way may be a link,
// outside it none at all.
struct VirtualStore {
    std::wstring dir;
    bool found = false;
    std::wstring guardRoot;  // the profile folder, for a run with rights the folder's user lacks
    bool guarded = false;    // no link on the way below (or, outside it, anywhere on) the path may be followed
    std::wstring SetAside() const { return dir + kSetAsideSuffix; }
};

// The current user's; guarded when the process runs elevated, where the
// user's own unelevated programs could have put a link on the way.
VirtualStore LocateVirtualStore();
