/*
 * Creates a registry key under a restrictive access list, then renames it into place and gives it
 * the security an ordinary new key would have there. NewKeyAccess learns that security by making
 * and deleting a probe key, and builds the restrictive list from it. TemporaryKey must run Make
 * before Place: Make fills the access data and opens the handle that Place and Remove work
 * through. The caller writes the content between the two, while the restrictive list still holds.
 */
#include "newkey.h"

#include "regtree.h"
#include "runmark.h"
#include "text.h"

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
    // The buffer was sized for the largest SID; it is cut to the bytes in use.
    sid.resize(size);
    return sid;
}

// The TokenUser of this process's token.
std::vector<BYTE> OwnUser()
{
    UniqueKernelObject token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
    DWORD size = 0;
    // This call is expected to fail; it only reports the size needed, and a size still 0 means
    // that it could not.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return {};
    // The TOKEN_USER at the start points to a SID further on in this same buffer, so the vector
    // must outlive every use of that SID.
    return info;
}

// The owner, group and access list of `key`, self-relative.
DWORD ReadSecurity(HKEY key, std::vector<BYTE>& descriptor)
{
    constexpr SECURITY_INFORMATION kParts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD size = 0;
    LSTATUS rc = RegGetKeySecurity(key, kParts, nullptr, &size);
    // A null buffer should be answered with "insufficient buffer"; success here would give no
    // descriptor to keep, so it counts as an error too.
    if (rc != ERROR_INSUFFICIENT_BUFFER) return rc == ERROR_SUCCESS ? ERROR_INVALID_SECURITY_DESCR : rc;
    descriptor.resize(size);
    rc = RegGetKeySecurity(key, kParts, descriptor.data(), &size);
    // Emptied so that Final() gives null rather than a buffer without a valid descriptor.
    if (rc != ERROR_SUCCESS) descriptor.clear();
    return static_cast<DWORD>(rc);
}

// ACEs one after another, the ACL header put before them by Finish.
class AceList {
public:
    void Add(BYTE type, BYTE flags, ACCESS_MASK mask, PSID sid)
    {
        const DWORD sidSize = GetLengthSid(sid);
        // SidStart is the first DWORD of the SID itself, so the size counts from its offset, not
        // from the whole struct. For SYSTEM, 8 + 12 = 20 bytes; for Administrators, 8 + 16 = 24.
        // SID lengths are multiples of 4, which keeps the next entry aligned.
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
    std::vector<BYTE> Finish() const
    {
        // With just those two entries the list is 8 + 20 + 24 = 52 bytes.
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

DWORD NewKeyAccess::Read(HKEY parent, const std::wstring& name, REGSAM view)
{
    // volatile, so that a key a run left goes with the hive's next load, where the parent allows it
    const std::wstring probeName = Cat({name, L"-", RandomHex()});
    UniqueKey probe;
    DWORD disposition = 0;
    LSTATUS rc = ERROR_SUCCESS;
    for (const DWORD kind : {REG_OPTION_VOLATILE, REG_OPTION_NON_VOLATILE}) {
        // No security attributes are passed, so the system assigns what any new key gets here.
        // DELETE is asked for because the probe is removed through this handle. If both kinds
        // fail, the second error is the one reported.
        rc = RegCreateKeyExW(parent, probeName.c_str(), 0, nullptr, kind | REG_OPTION_OPEN_LINK,
                             KEY_READ | DELETE | view, nullptr, probe.put(), &disposition);
        if (rc == ERROR_SUCCESS) break;
    }
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    // RegCreateKeyExW also succeeds by opening an existing key; only the disposition tells the two
    // apart.
    if (disposition != REG_CREATED_NEW_KEY) return ERROR_ALREADY_EXISTS;  // someone else's: left alone
    const DWORD read = ReadSecurity(probe.get(), final_);
    // Deleted before the result of the read is looked at, so a failed read does not leave the
    // probe behind.
    if (!DeleteOpenKeyTree(probe.get(), view)) return ERROR_ACCESS_DENIED;
    if (read) return read;

    const std::vector<BYTE> user = OwnUser();
    std::vector<BYTE> system = WellKnown(WinLocalSystemSid), admins = WellKnown(WinBuiltinAdministratorsSid);
    if (user.empty() || system.empty() || admins.empty()) return ERROR_INVALID_SID;
    PSID userSid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    AceList making;
    making.Add(ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, system.data());
    making.Add(ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, admins.data());
    if (!EqualSid(userSid, system.data()) && !EqualSid(userSid, admins.data()))  // a run as SYSTEM: once
        making.Add(ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, userSid);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(final_.data(), &present, &dacl, &defaulted)) return GetLastError();
    // A descriptor without a list, or with a null one, adds no entries.
    for (WORD i = 0; present && dacl && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;  // the same layout for a denial
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) return GetLastError();
        const BYTE flags = ace->Header.AceFlags;
        const BYTE type = ace->Header.AceType;
        // Inherit-only entries grant or deny nothing on the key itself but still pass to its
        // subkeys. An entry with container inheritance, flags 2, is copied with 2 | 8 = 10; one
        // with neither inheritance flag is left out, since subkeys would not get it.
        if ((type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE) && (flags & kInheritance))
            making.Add(type, static_cast<BYTE>(flags | INHERIT_ONLY_ACE), ace->Mask, &ace->SidStart);
    }
    making_ = making.Finish();
    return NO_ERROR;
}

// The descriptor returned points into making_ and lives in this object, so it holds only until the
// next Read or the object's end.
PSECURITY_DESCRIPTOR NewKeyAccess::Making()
{
    if (making_.empty() || !InitializeSecurityDescriptor(&makingSd_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&makingSd_, TRUE, reinterpret_cast<ACL*>(making_.data()), FALSE) ||
        !SetSecurityDescriptorControl(&makingSd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return nullptr;
    return &makingSd_;
}

DWORD TemporaryKey::Make(HKEY parent, const std::wstring& name, REGSAM access, REGSAM view)
{
    view_ = view;
    if (const DWORD error = access_.Read(parent, name, view)) return error;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, access_.Making(), FALSE};
    if (!attributes.lpSecurityDescriptor) return ERROR_INVALID_SECURITY_DESCR;
    DWORD disposition = 0;
    // WRITE_DAC and WRITE_OWNER are added to the caller's access because the list is set again
    // below and Place later sets owner, group and list through this same handle.
    const LSTATUS rc = RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE | REG_OPTION_OPEN_LINK,
                                       access | view | DELETE | WRITE_DAC | WRITE_OWNER | KEY_READ, &attributes,
                                       key_.put(), &disposition);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    if (disposition != REG_CREATED_NEW_KEY) {
        // Let go at once, so that a later Remove cannot delete a key this object did not make.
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
    // UNICODE_STRING counts bytes, without the terminator: a name of 5 characters gives 10.
    const auto bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    UNICODE_STRING newName{bytes, bytes, const_cast<wchar_t*>(name.c_str())};
    const NTSTATUS status = NtRenameKey(key_.get(), &newName);
    if (status < 0) return RtlNtStatusToDosError(status);
    // The ordinary list comes only after the rename, so the key is still restricted when it
    // appears under its final name.
    PSECURITY_DESCRIPTOR final = access_.Final();
    if (!final) return ERROR_INVALID_SECURITY_DESCR;
    return static_cast<DWORD>(RegSetKeySecurity(
        key_.get(), OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, final));
}

bool TemporaryKey::Remove()
{
    // The view must be the one given to Make. The handle is closed even when deleting fails, so a
    // second call has no key and returns false.
    const bool removed = key_ && DeleteOpenKeyTree(key_.get(), view_);
    key_.reset();
    return removed;
}
