// CleanupVORN whose watch of the key sees a change at one look: the program
// itself (src/main.cpp) with TreeWatch::Changed replaced (linked as
// tests/service_probe.cpp is). A tree of fewer than 256 keys is looked at
// three times when nothing changes: before the backup's temporary file is
// renamed into place, after it, and once its "saved to" line is written.
//   CLEANUP_PROBE_CHANGE_AT=N: the Nth look (from 1) sees a change
#include "treewatch.h"

#include <windows.h>

#include <cwchar>

namespace {

int looks = 0;

}  // namespace

bool TreeWatch::Changed() const
{
    ++looks;
    wchar_t text[16] = {};
    const DWORD size = GetEnvironmentVariableW(L"CLEANUP_PROBE_CHANGE_AT", text, 16);
    if (size > 0 && size < 16 && std::wcstol(text, nullptr, 10) == looks) return true;
    return !key_ || !event_ || WaitForSingleObject(event_.get(), 0) != WAIT_TIMEOUT;
}
