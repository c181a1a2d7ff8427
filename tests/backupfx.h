// The backup tests' registry trees, for the restore tests: random trees below
// the settings key and their values read back (backup_tests.cpp).
#pragma once

#include "support/step.h"

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace backupfx {

using Bytes = std::vector<BYTE>;
// key path below the settings key -> value name -> (type, data)
using Values = std::map<std::wstring, std::map<std::wstring, std::pair<DWORD, Bytes>>>;

// Every key and value below `path` under `root`, links not followed.
Values ReadTree(HKEY root, const std::wstring& path);
// One random tree below HKCU\Software\VORN, named after its seed.
th::Step MakeTree(uint32_t seed);
// CLEANUP_TEST_SEED, or a new seed.
uint32_t Seed();
// `got` holds exactly the keys and values of `expected`, type and bytes.
void CheckSameTree(const Values& expected, const Values& got, const char* what);
// `path` under `root` and every key below it have the owner, group and access
// list of a key made beside them normally by this process, which may set a
// value and make a subkey in `path`.
void CheckAsMadeThere(HKEY root, const std::wstring& path);

}  // namespace backupfx
