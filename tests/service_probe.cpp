// CleanupVORN run by a service account: the program itself (src/main.cpp),
// with the account check answering yes. Linked with --allow-multiple-definition
// (tests/CMakeLists.txt): these definitions come first and are the ones used;
// the rest of src/account.cpp is the library's own.
//   CLEANUP_PROBE_ACCOUNT=LocalSystem: runs as LocalSystem (else LocalService)
//   CLEANUP_PROBE_HIVE_RIGHTS=none: the rights of /allusers cannot be enabled
//   CLEANUP_PROBE_UNREADABLE=process: no other process's user can be read;
//     =session: nor the user of a session's token
#include "account.h"
#include "handles.h"

#include <windows.h>

namespace {

bool EnvironmentSays(const wchar_t* name, const wchar_t* value)
{
    wchar_t text[32] = {};
    const DWORD size = GetEnvironmentVariableW(name, text, 32);
    return size > 0 && size < 32 && lstrcmpiW(text, value) == 0;
}

}  // namespace

bool RunsAsServiceAccount()
{
    return true;
}

bool RunsAsLocalSystem()
{
    return EnvironmentSays(L"CLEANUP_PROBE_ACCOUNT", L"LocalSystem");
}

// The library's constructor is replaced as a whole: this one enables the two
// rights as it does, one at a time; the library's destructor disables them.
HivePrivileges::HivePrivileges()
{
    if (EnvironmentSays(L"CLEANUP_PROBE_HIVE_RIGHTS", L"none")) {
        error_ = ERROR_NOT_ALL_ASSIGNED;
        return;
    }
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token_.put())) {
        error_ = GetLastError();
        return;
    }
    for (const wchar_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME}) {
        TOKEN_PRIVILEGES wanted{1, {{{}, SE_PRIVILEGE_ENABLED}}};
        if (!LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid) ||
            !AdjustTokenPrivileges(token_.get(), FALSE, &wanted, 0, nullptr, nullptr))
            error_ = GetLastError();
        else if (const DWORD error = GetLastError())
            error_ = error;
        if (error_) return;
    }
}

ProcessUser::ProcessUser(HANDLE process)
{
    if (GetProcessId(process) != GetCurrentProcessId() && (EnvironmentSays(L"CLEANUP_PROBE_UNREADABLE", L"process") ||
                                                           EnvironmentSays(L"CLEANUP_PROBE_UNREADABLE", L"session")))
        return;
    UniqueKernelObject token;
    if (OpenProcessToken(process, TOKEN_QUERY, token.put())) Read(token.get());
}

ProcessUser ProcessUser::OfToken(HANDLE token)
{
    ProcessUser user;
    if (!EnvironmentSays(L"CLEANUP_PROBE_UNREADABLE", L"session")) user.Read(token);
    return user;
}
