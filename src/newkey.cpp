#include "newkey.h"

#include "regtree.h"

#include <winternl.h>

#include <cstddef>
#include <cstring>

namespace {

// A SID as bytes, from CreateWellKnownSid.
std::vector<BYTE> WellKnown(WELL_KNOWN_SID_TYPE type)
{
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
    sid.resize(size);
    return sid;
}

// TokenUser, TokenOwner, TokenPrimaryGroup or TokenDefaultDacl of `token`.
std::vector<BYTE> TokenPart(HANDLE token, TOKEN_INFORMATION_CLASS kind)
{
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    if (size == 0 || !GetTokenInformation(token, kind, info.data(), size, &size)) return {};
    return info;
}

// ACEs one after another, the ACL header put before them by Finish.
class AceList {
public:
    void Add(BYTE type, BYTE flags, ACCESS_MASK mask, PSID sid)
    {
        const DWORD sidSize = GetLengthSid(sid);
        const size_t size = offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidSize;
        const size_t at = aces_.size();
        aces_.resize(at + size);
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(aces_.data() + at);
        ace->Header.AceType = type;
        ace->Header.AceFlags = flags;
        ace->Header.AceSize = static_cast<WORD>(size);
        ace->Mask = mask;
        std::memcpy(&ace->SidStart, sid, sidSize);
        ++count_;
    }
    WORD Count() const { return count_; }

    std::vector<BYTE> Finish() const
    {
        std::vector<BYTE> acl(sizeof(ACL) + aces_.size());
        auto* header = reinterpret_cast<ACL*>(acl.data());
        header->AclRevision = ACL_REVISION;
        header->AclSize = static_cast<WORD>(acl.size());
        header->AceCount = count_;
        std::memcpy(acl.data() + sizeof(ACL), aces_.data(), aces_.size());
        return acl;
    }

private:
    std::vector<BYTE> aces_;
    WORD count_ = 0;
};

constexpr BYTE kInheritance = CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE;

}  // namespace

DWORD NewKeyAccess::Read(HKEY parent)
{
    DWORD size = 0;
    LSTATUS rc = RegGetKeySecurity(parent, DACL_SECURITY_INFORMATION, nullptr, &size);
    if (rc != ERROR_INSUFFICIENT_BUFFER) return rc == ERROR_SUCCESS ? ERROR_INVALID_SECURITY_DESCR : rc;
    std::vector<BYTE> descriptor(size);
    rc = RegGetKeySecurity(parent, DACL_SECURITY_INFORMATION, descriptor.data(), &size);
    if (rc != ERROR_SUCCESS) return rc;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted)) return GetLastError();

    UniqueKernelObject token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return GetLastError();
    const std::vector<BYTE> user = TokenPart(token.get(), TokenUser), owner = TokenPart(token.get(), TokenOwner),
                            group = TokenPart(token.get(), TokenPrimaryGroup);
    std::vector<BYTE> creatorOwner = WellKnown(WinCreatorOwnerSid), creatorGroup = WellKnown(WinCreatorGroupSid),
                      system = WellKnown(WinLocalSystemSid), admins = WellKnown(WinBuiltinAdministratorsSid);
    if (user.empty() || owner.empty() || group.empty() || creatorOwner.empty() || creatorGroup.empty() ||
        system.empty() || admins.empty())
        return ERROR_INVALID_SID;
    PSID ownerSid = reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner;
    PSID groupSid = reinterpret_cast<const TOKEN_PRIMARY_GROUP*>(group.data())->PrimaryGroup;
    PSID userSid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;

    GENERIC_MAPPING mapping{KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
    AceList inherited;
    for (WORD i = 0; present && dacl && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;  // the same layout for a denial
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) return GetLastError();
        const BYTE type = ace->Header.AceType, flags = ace->Header.AceFlags;
        if ((type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE) || !(flags & kInheritance)) continue;
        PSID sid = &ace->SidStart;
        if (!(flags & CONTAINER_INHERIT_ACE)) {  // for files below: passed on to be passed on
            if (!(flags & NO_PROPAGATE_INHERIT_ACE))
                inherited.Add(type, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE, ace->Mask, sid);
            continue;
        }
        const bool creator = EqualSid(sid, creatorOwner.data()) || EqualSid(sid, creatorGroup.data());
        ACCESS_MASK mask = ace->Mask;
        MapGenericMask(&mask, &mapping);
        const bool propagate = !(flags & NO_PROPAGATE_INHERIT_ACE);
        if (propagate && !creator && mask == ace->Mask) {  // one entry does both
            inherited.Add(type, static_cast<BYTE>((flags & kInheritance) | INHERITED_ACE), mask, sid);
            continue;
        }
        PSID effective = !creator ? sid : EqualSid(sid, creatorOwner.data()) ? ownerSid : groupSid;
        inherited.Add(type, INHERITED_ACE, mask, effective);
        if (propagate)
            inherited.Add(type, static_cast<BYTE>((flags & kInheritance) | INHERIT_ONLY_ACE | INHERITED_ACE), ace->Mask,
                          sid);
    }
    if (inherited.Count()) {
        final_ = inherited.Finish();
    } else {  // nothing passed on: the token's default list, as for a new key
        const std::vector<BYTE> fallback = TokenPart(token.get(), TokenDefaultDacl);
        const PACL list =
            fallback.empty() ? nullptr : reinterpret_cast<const TOKEN_DEFAULT_DACL*>(fallback.data())->DefaultDacl;
        if (!list) return ERROR_INVALID_ACL;
        final_.assign(reinterpret_cast<const BYTE*>(list), reinterpret_cast<const BYTE*>(list) + list->AclSize);
    }

    AceList making;
    making.Add(ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, system.data());
    making.Add(ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, admins.data());
    if (!EqualSid(userSid, system.data()) && !EqualSid(userSid, admins.data()))  // a run as SYSTEM: once
        making.Add(ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, userSid);
    auto* finalAcl = reinterpret_cast<ACL*>(final_.data());
    for (WORD i = 0; i < finalAcl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(finalAcl, i, reinterpret_cast<void**>(&ace))) return GetLastError();
        const BYTE flags = ace->Header.AceFlags;
        const BYTE type = ace->Header.AceType;
        if ((type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE) && (flags & kInheritance))
            making.Add(type, static_cast<BYTE>(flags | INHERIT_ONLY_ACE), ace->Mask, &ace->SidStart);
    }
    making_ = making.Finish();
    return NO_ERROR;
}

PSECURITY_DESCRIPTOR NewKeyAccess::Descriptor(std::vector<BYTE>& acl, SECURITY_DESCRIPTOR& sd, bool protect)
{
    if (acl.empty() || !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL*>(acl.data()), FALSE))
        return nullptr;
    if (protect) SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    return &sd;
}

DWORD TemporaryKey::Make(HKEY parent, const std::wstring& name, REGSAM access, REGSAM view)
{
    view_ = view;
    if (const DWORD error = access_.Read(parent)) return error;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, access_.Making(), FALSE};
    if (!attributes.lpSecurityDescriptor) return ERROR_INVALID_SECURITY_DESCR;
    DWORD disposition = 0;
    const LSTATUS rc =
        RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE | REG_OPTION_OPEN_LINK,
                        access | view | DELETE | WRITE_DAC | KEY_READ, &attributes, key_.put(), &disposition);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    if (disposition != REG_CREATED_NEW_KEY) {
        key_.reset();
        return ERROR_ALREADY_EXISTS;
    }
    // again through the handle: Wine gives a new key its own list, whatever it was given
    const LSTATUS set = RegSetKeySecurity(key_.get(), DACL_SECURITY_INFORMATION, attributes.lpSecurityDescriptor);
    if (set != ERROR_SUCCESS) {
        Remove();
        return static_cast<DWORD>(set);
    }
    return NO_ERROR;
}

DWORD TemporaryKey::Place(const std::wstring& name)
{
    const auto bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    UNICODE_STRING newName{bytes, bytes, const_cast<wchar_t*>(name.c_str())};
    const NTSTATUS status = NtRenameKey(key_.get(), &newName);
    if (status < 0) return RtlNtStatusToDosError(status);
    PSECURITY_DESCRIPTOR final = access_.Final();
    if (!final) return ERROR_INVALID_SECURITY_DESCR;
    return static_cast<DWORD>(RegSetKeySecurity(key_.get(), DACL_SECURITY_INFORMATION, final));
}

bool TemporaryKey::Remove()
{
    const bool removed = key_ && DeleteOpenKeyTree(key_.get(), view_);
    key_.reset();
    return removed;
}
