// Changes to a registry tree while the program works on it: the backup and
// the deletion that follows it must see the same tree.
#pragma once

#include "handles.h"

#include <windows.h>

class TreeWatch {
public:
    // Watches `path` under `root` (not followed when it is a link) and
    // everything beneath it from now on, anew when it watched before: names
    // of keys and values, and values' data. NO_ERROR, or why not.
    DWORD Start(HKEY root, const wchar_t* path);
    // Something in the tree changed since Start (or the watch failed).
    bool Changed() const;

private:
    UniqueKey key_;
    UniqueKernelObject event_;
};
