/*
 * Reads access tokens to tell which user a process runs as and whether it is elevated, and
 * switches the hive privileges on and off. ProcessUser copies the token's user into its own
 * buffer, and the service account checks compare that SID with well-known ones. An unreadable
 * token thus counts as no service account, while RunsElevated takes it as elevated. HivePrivileges
 * keeps its token open so that the destructor can disable what the constructor enabled.
 */
#include "account.h"

#include "handles.h"

bool IsServiceAccount(PSID user)
{
    if (!user || !IsValidSid(user)) return false;
    for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinLocalServiceSid, WinNetworkServiceSid})
        if (IsWellKnownSid(user, type)) return true;
    return false;
}

ProcessUser::ProcessUser(HANDLE process)
{
    UniqueKernelObject token;
    if (OpenProcessToken(process, TOKEN_QUERY, token.put())) Read(token.get());
}

ProcessUser ProcessUser::OfToken(HANDLE token)
{
    ProcessUser user;
    user.Read(token);
    return user;
}

void ProcessUser::Read(HANDLE token)
{
    DWORD size = 0;
    // Without a buffer this call fails and only reports the size needed; the second one fetches
    // the data. Any failure leaves info_ empty, which Sid turns into null.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    info_.resize(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, info_.data(), size, &size)) info_.clear();
}

// The pointer leads into info_, so it is valid only as long as this object. A temporary
// ProcessUser lasts to the end of the full expression, long enough for the checks in this file.
PSID ProcessUser::Sid() const
{
    return info_.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(info_.data())->User.Sid;
}

bool RunsAsServiceAccount()
{
    return IsServiceAccount(ProcessUser(GetCurrentProcess()).Sid());
}

bool RunsElevated()
{
    UniqueKernelObject token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return true;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return true;
    return elevation.TokenIsElevated != 0;
}

bool RunsPrivileged()
{
    return RunsElevated() || RunsAsServiceAccount();
}

bool IsLocalSystem(PSID user)
{
    return user && IsValidSid(user) && IsWellKnownSid(user, WinLocalSystemSid);
}

bool RunsAsLocalSystem()
{
    return IsLocalSystem(ProcessUser(GetCurrentProcess()).Sid());
}

namespace {

// Both privileges enabled or disabled in `token`; NO_ERROR, or why not.
DWORD SetHivePrivileges(HANDLE token, bool enable)
{
    // TOKEN_PRIVILEGES declares room for one entry; this has the same layout with two.
    struct {
        DWORD count;
        LUID_AND_ATTRIBUTES privileges[2];
    } wanted{2, {}};
    const wchar_t* const names[2] = {SE_BACKUP_NAME, SE_RESTORE_NAME};
    for (int i = 0; i < 2; ++i) {
        if (!LookupPrivilegeValueW(nullptr, names[i], &wanted.privileges[i].Luid)) return GetLastError();
        wanted.privileges[i].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    }
    if (!AdjustTokenPrivileges(token, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&wanted), 0, nullptr, nullptr))
        return GetLastError();
    return GetLastError();  // ERROR_NOT_ALL_ASSIGNED when either is missing
}

}  // namespace

HivePrivileges::HivePrivileges()
{
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token_.put()))
        error_ = GetLastError();
    else
        error_ = SetHivePrivileges(token_.get(), true);
}

HivePrivileges::~HivePrivileges()
{
    // Runs after a failed constructor too, since one privilege may have been enabled when the
    // other was missing.
    if (token_) SetHivePrivileges(token_.get(), false);
}
