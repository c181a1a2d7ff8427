// Removal of a registry key with everything beneath it.
#pragma once

#include <windows.h>

// Deletes `path` under `root` and all its subkeys, deepest first. Registry
// links inside the tree are removed as links; their targets are never touched.
// True when the key is gone afterwards (or was never there); false when it
// still exists.
bool DeleteRegistryTree(HKEY root, const wchar_t* path);
