// Where the product keeps its per-user state, and the texts that name it.
#pragma once

#define PRODUCT L"VORN"

inline constexpr const wchar_t kSettingsKey[] = L"Software\\" PRODUCT;
inline constexpr const wchar_t kSettingsKeyShown[] = L"HKEY_CURRENT_USER\\Software\\" PRODUCT;
inline constexpr const wchar_t kVirtualStoreSuffix[] = L"\\VirtualStore\\Program Files (x86)\\" PRODUCT;
inline constexpr const wchar_t kSetAsideSuffix[] = L"bak";
