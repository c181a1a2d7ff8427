#include "targets.h"

#include "account.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <iterator>

std::wstring GetSpecialFolder(int csidl)
{
    wchar_t buffer[MAX_PATH + 1] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer))) return {};
    return std::wstring(buffer, std::find(std::begin(buffer), std::end(buffer), L'\0'));
}

VirtualStore LocateVirtualStore()
{
    const std::wstring base = GetSpecialFolder(CSIDL_LOCAL_APPDATA);
    VirtualStore store;
    store.dir = base + kVirtualStoreSuffix;
    store.found = !base.empty();
    store.guarded = RunsElevated();
    if (store.guarded) store.guardRoot = GetSpecialFolder(CSIDL_PROFILE);
    return store;
}
