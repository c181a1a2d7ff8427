#include "targets.h"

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
    return {base + kVirtualStoreSuffix, !base.empty(), {}, false};
}
