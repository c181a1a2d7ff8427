#include "trust.h"

std::wstring UntrustedChanger(PSECURITY_DESCRIPTOR, TrustedAs, PSID) { return {}; }

DWORD UntrustedChangerOf(HANDLE, TrustedAs, PSID, std::wstring& changer)
{
    changer.clear();
    return NO_ERROR;
}

std::wstring UntrustedPlaceProblem(const std::wstring&, const std::wstring&, PSID) { return {}; }
