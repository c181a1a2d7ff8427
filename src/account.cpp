#include "account.h"

#include "handles.h"

#include <vector>

bool IsServiceAccount(PSID user)
{
    if (!user || !IsValidSid(user)) return false;
    for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinLocalServiceSid, WinNetworkServiceSid})
        if (IsWellKnownSid(user, type)) return true;
    return false;
}

bool RunsAsServiceAccount()
{
    UniqueKernelObject token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return false;
    return IsServiceAccount(reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid);
}
