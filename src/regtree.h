// Removal of a registry key with everything beneath it.
#pragma once

#include "handles.h"

#include <windows.h>

#include <string_view>

// Deletes `path` under `root` and all its subkeys, deepest first. Registry
// links inside the tree are removed as links; their targets are never touched.
// True when the key is gone afterwards (or was never there); false when it
// still exists. `view` (KEY_WOW64_64KEY, KEY_WOW64_32KEY or 0) goes with
// every open below `root`.
bool DeleteRegistryTree(HKEY root, const wchar_t* path, REGSAM view = 0);

// The same for the key open as `key` (with DELETE and KEY_READ, not
// following it), through that handle: a key renamed meanwhile is still the
// one deleted. True when it is deleted.
bool DeleteOpenKeyTree(HKEY key, REGSAM view = 0);

// The key opened without following it is a registry link: it holds the link's
// target, SymbolicLinkValue.
bool IsRegistryLink(HKEY key);

// Opens `path` under `root` one key at a time, each relative to the one before
// and without following it, so that no registry link on the way can lead out
// of `root`. NO_ERROR; kErrorLinkOnTheWay (text.h) when a key on the way, or
// the key itself, is a link, with `linkEnd` the length of `path` up to its end;
// or the system's error. `view` goes with each open, as above.
DWORD OpenKeyNoLinks(HKEY root, std::wstring_view path, REGSAM access, UniqueKey& key, size_t& linkEnd,
                     REGSAM view = 0);
// The same, making each key on the way that is missing (non-volatile, with
// the list it inherits there).
DWORD CreateKeyNoLinks(HKEY root, std::wstring_view path, REGSAM access, UniqueKey& key, size_t& linkEnd,
                       REGSAM view = 0);
