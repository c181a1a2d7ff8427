// Registry fixtures: scratch keys, trees with values, links, locked keys, and
// snapshots to compare a tree before and after.
#pragma once

#include "handles.h"
#include "support/step.h"

#include <windows.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace regfx {

// A scratch key HKCU\Software\CleanupVORNTests\<name>; with `redirect`,
// HKEY_CURRENT_USER itself points at it in this process until destruction.
class ScratchHive {
public:
    ScratchHive(const std::wstring& name, bool redirect);
    ~ScratchHive();
    ScratchHive(const ScratchHive&) = delete;
    ScratchHive& operator=(const ScratchHive&) = delete;

    HKEY get() const { return key_.get(); }
    const th::Step& made() const { return made_; }
    std::wstring NativePath() const;  // \REGISTRY\USER\...

private:
    std::wstring name_;
    UniqueKey key_;
    th::Step made_;
    bool redirected_ = false;
};

std::wstring NativePath(HKEY key);
// `path` under `root` as a reader knows it: HKCU\..., HKU\..., HKLM\..., or the key's native path.
std::wstring Named(HKEY root, const std::wstring& path);

// Creates `path` (and every missing key on the way) under `root`, with a few
// values of several types when `values` is set.
th::Step CreateKey(HKEY root, const std::wstring& path, bool values = true);
// Creates the subkey `name` of `root\\parent` by its counted name, which may
// hold NULs (only the native API makes such a name).
th::Step CreateCountedKey(HKEY root, const std::wstring& parent, std::wstring_view name);
// Deletes that key again (it must have no subkeys).
th::Step DeleteCountedKey(HKEY root, const std::wstring& parent, std::wstring_view name);
// A registry link `path` under `root` that points at the native path `target`.
// With `isVolatile`, a volatile link (gone when the hive is unloaded).
th::Step CreateLink(HKEY root, const std::wstring& path, const std::wstring& target, bool isVolatile = false);
// Denies reading (listing subkeys, reading values) of `path` to everyone, or allows everything again.
th::Step DenyRead(HKEY root, const std::wstring& path);
th::Step AllowAll(HKEY root, const std::wstring& path);

// The owner, group and access list of `path` under `root` (not followed, in
// the registry view `view`) in SDDL; "" when they cannot be read.
std::wstring KeySddl(HKEY root, const std::wstring& path, REGSAM view = 0);
// The same of a key that this process makes normally beside `path` (no
// security attributes) and deletes again: what the system gives a key made there.
std::wstring NewKeySddl(HKEY root, const std::wstring& path, REGSAM view = 0);
// This process sets a value in `path` and makes a subkey there, and removes both again.
th::Step WriteIn(HKEY root, const std::wstring& path);

// The names of the subkeys of `path` under `root` (in the view `view`) that start with `prefix`.
std::vector<std::wstring> SubkeysStarting(HKEY root, const std::wstring& path, const std::wstring& prefix,
                                          REGSAM view = 0);

// True unless opening reports that the key does not exist. Links are not followed.
bool Exists(HKEY root, const std::wstring& path);
// Deletes `path` with everything beneath it, following no link: a link is
// deleted as the link, dangling or not, and its target is left alone; a key
// that denies reading is given access first. Fails with the first key that stayed.
th::Step DeleteTree(HKEY root, const std::wstring& path);
// Deletes the registry link `path` itself, never its target; nothing else.
void DeleteLink(HKEY root, const std::wstring& path);

// Every key below `root`, links not followed, as path -> its values (or a
// marker when it cannot be read).
using Snapshot = std::map<std::wstring, std::wstring>;
Snapshot Take(HKEY root);
// Leaves out `path` and everything beneath it.
Snapshot Without(Snapshot snapshot, const std::wstring& path);

}  // namespace regfx
