#include "regfixture.h"

#include <sddl.h>
#include <winternl.h>

#include <cwchar>
#include <vector>

extern "C" __declspec(dllimport) LONG NTAPI NtCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                                                        ULONG titleIndex, UNICODE_STRING* className, ULONG options,
                                                        ULONG* disposition);
extern "C" __declspec(dllimport) LONG NTAPI NtOpenKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
extern "C" __declspec(dllimport) LONG NTAPI NtDeleteKey(HANDLE key);
extern "C" __declspec(dllimport) LONG NTAPI NtQueryKey(HANDLE key, int infoClass, void* info, ULONG length,
                                                       ULONG* resultLength);

namespace regfx {
namespace {

constexpr wchar_t kScratchParent[] = L"Software\\CleanupVORNTests";
constexpr int kKeyNameInformation = 3;

std::wstring Join(const std::wstring& a, const std::wstring& b)
{
    return a.empty() ? b : a + L"\\" + b;
}

th::Step SetDacl(HKEY root, const std::wstring& path, const wchar_t* sddl)
{
    const std::wstring name = Named(root, path);
    UniqueKey key;
    if (auto opened = th::Status(RegOpenKeyExW(root, path.c_str(), REG_OPTION_OPEN_LINK, WRITE_DAC, key.put()),
                                 L"RegOpenKeyExW(WRITE_DAC) " + name);
        !opened)
        return opened;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (auto made =
            th::LastError(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr),
                          L"ConvertStringSecurityDescriptorToSecurityDescriptorW " + std::wstring(sddl));
        !made)
        return made;
    const LSTATUS rc = RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
    return th::Status(rc, L"RegSetKeySecurity " + name + L" " + sddl);
}

std::wstring DescribeValues(HKEY key)
{
    std::wstring out;
    std::vector<wchar_t> name(16384);
    std::vector<BYTE> data(1 << 16);
    for (DWORD i = 0;; ++i) {
        DWORD nameLen = static_cast<DWORD>(name.size());
        DWORD dataLen = static_cast<DWORD>(data.size());
        DWORD type = 0;
        if (RegEnumValueW(key, i, name.data(), &nameLen, nullptr, &type, data.data(), &dataLen) != ERROR_SUCCESS) break;
        out += std::wstring(name.data(), nameLen) + L"=" + std::to_wstring(type) + L":";
        for (DWORD b = 0; b < dataLen; ++b)
            out += static_cast<wchar_t>(L'a' + (data[b] >> 4)), out += static_cast<wchar_t>(L'a' + (data[b] & 15));
        out += L";";
    }
    return out;
}

// The names of the subkeys of `key`, listed before any is changed.
std::vector<std::wstring> SubkeyNames(HKEY key)
{
    std::vector<std::wstring> names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD len = 256;
        if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, len);
    }
    return names;
}

void TakeInto(HKEY parent, const std::wstring& name, const std::wstring& path, Snapshot& snapshot)
{
    UniqueKey key;
    if (RegOpenKeyExW(parent, name.c_str(), REG_OPTION_OPEN_LINK, KEY_READ, key.put()) != ERROR_SUCCESS) {
        snapshot[path] = L"<unreadable>";
        return;
    }
    snapshot[path] = DescribeValues(key.get());
    for (const std::wstring& c : SubkeyNames(key.get())) TakeInto(key.get(), c, Join(path, c), snapshot);
}

// Opens or makes the subkey `name` of `root\\parent` by its counted name.
th::Step CountedKey(HKEY root, const std::wstring& parent, std::wstring_view name, bool create, UniqueKey& key)
{
    UniqueKey parentKey;
    if (auto opened = th::Status(
            RegOpenKeyExW(root, parent.c_str(), 0, KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS, parentKey.put()),
            L"RegOpenKeyExW " + Named(root, parent));
        !opened)
        return opened;
    const auto bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    UNICODE_STRING objectName{bytes, bytes, const_cast<wchar_t*>(name.data())};
    OBJECT_ATTRIBUTES attributes{sizeof attributes,    parentKey.get(), &objectName,
                                 OBJ_CASE_INSENSITIVE, nullptr,         nullptr};
    HANDLE handle = nullptr;
    const LONG status = create ? NtCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr)
                               : NtOpenKey(&handle, DELETE, &attributes);
    std::wstring shown;
    for (wchar_t c : name) shown += c ? std::wstring(1, c) : std::wstring(L"\\0");
    if (auto done = th::NtStatus(status, std::wstring(create ? L"NtCreateKey " : L"NtOpenKey ") + Named(root, parent) +
                                             L"\\" + shown);
        !done)
        return done;
    key.reset(static_cast<HKEY>(handle));
    return {};
}

th::Step DeleteTreeBelow(HKEY parent, const std::wstring& name, const std::wstring& shown)
{
    UniqueKey key;
    const REGSAM access = DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
    LSTATUS rc = RegOpenKeyExW(parent, name.c_str(), REG_OPTION_OPEN_LINK, access, key.put());
    if (rc == ERROR_ACCESS_DENIED) {
        AllowAll(parent, name);
        rc = RegOpenKeyExW(parent, name.c_str(), REG_OPTION_OPEN_LINK, access, key.put());
    }
    if (rc == ERROR_FILE_NOT_FOUND) return {};
    if (rc != ERROR_SUCCESS) return th::Step::Failed(L"RegOpenKeyExW(REG_OPTION_OPEN_LINK) " + shown, rc);
    DWORD type = 0;
    const bool link =
        RegQueryValueExW(key.get(), L"SymbolicLinkValue", nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS &&
        type == REG_LINK;
    th::Step deleted;
    if (!link) {
        for (const std::wstring& c : SubkeyNames(key.get()))
            deleted &= DeleteTreeBelow(key.get(), c, shown + L"\\" + c);
    }
    deleted &= th::NtStatus(NtDeleteKey(key.get()),
                            std::wstring(link ? L"NtDeleteKey of the link " : L"NtDeleteKey ") + shown);
    return deleted;
}

}  // namespace

ScratchHive::ScratchHive(const std::wstring& name, bool redirect) : name_(name)
{
    const std::wstring path = std::wstring(kScratchParent) + L"\\" + name;
    RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
    made_ = th::Status(
        RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key_.put(), nullptr),
        L"RegCreateKeyExW " + Named(HKEY_CURRENT_USER, path));
    if (redirect && key_) {
        made_ = th::Status(RegOverridePredefKey(HKEY_CURRENT_USER, key_.get()),
                           L"RegOverridePredefKey HKCU -> " + Named(HKEY_CURRENT_USER, path));
        redirected_ = static_cast<bool>(made_);
    }
}

ScratchHive::~ScratchHive()
{
    if (redirected_) RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
}

std::wstring ScratchHive::NativePath() const
{
    return regfx::NativePath(key_.get());
}

std::wstring NativePath(HKEY key)
{
    std::vector<BYTE> buffer(4096);
    ULONG got = 0;
    if (NtQueryKey(key, kKeyNameInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &got) < 0) return {};
    const ULONG bytes = *reinterpret_cast<const ULONG*>(buffer.data());
    return std::wstring(reinterpret_cast<const wchar_t*>(buffer.data() + sizeof(ULONG)), bytes / sizeof(wchar_t));
}

std::wstring Named(HKEY root, const std::wstring& path)
{
    std::wstring base;
    if (root == HKEY_CURRENT_USER)
        base = L"HKCU";
    else if (root == HKEY_USERS)
        base = L"HKU";
    else if (root == HKEY_LOCAL_MACHINE)
        base = L"HKLM";
    else
        base = NativePath(root);
    if (base.empty()) {
        wchar_t handle[32];
        swprintf(handle, 32, L"key %p", static_cast<void*>(root));
        base = handle;
    }
    return path.empty() ? base : base + L"\\" + path;
}

th::Step CreateKey(HKEY root, const std::wstring& path, bool values)
{
    const std::wstring name = Named(root, path);
    UniqueKey key;
    if (auto made =
            th::Status(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
                       L"RegCreateKeyExW " + name);
        !made || !values)
        return made;
    const std::wstring text = L"value of " + path;
    const DWORD number = static_cast<DWORD>(path.size());
    const ULONGLONG big = 0x0123456789abcdefULL + path.size();
    const BYTE binary[] = {0, 1, 2, 0xfe, 0xff};
    const wchar_t multi[] = L"one\0two\0";
    const auto set = [&](const wchar_t* value, DWORD type, const void* data, size_t size) {
        return th::Status(
            RegSetValueExW(key.get(), value, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
            L"RegSetValueExW " + name + L" \"" + value + L"\"");
    };
    th::Step ok = set(L"", REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    ok &= set(L"Number", REG_DWORD, &number, sizeof number);
    ok &= set(L"Big", REG_QWORD, &big, sizeof big);
    ok &= set(L"Binary", REG_BINARY, binary, sizeof binary);
    ok &= set(L"Multi", REG_MULTI_SZ, multi, sizeof multi);
    return ok;
}

std::wstring KeySddl(HKEY root, const std::wstring& path, REGSAM view)
{
    constexpr SECURITY_INFORMATION kParts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    UniqueKey key;
    if (RegOpenKeyExW(root, path.c_str(), REG_OPTION_OPEN_LINK, READ_CONTROL | view, key.put()) != ERROR_SUCCESS)
        return {};
    DWORD size = 0;
    RegGetKeySecurity(key.get(), kParts, nullptr, &size);
    std::vector<BYTE> descriptor(size);
    wchar_t* text = nullptr;
    if (size == 0 || RegGetKeySecurity(key.get(), kParts, descriptor.data(), &size) != ERROR_SUCCESS ||
        !ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1, kParts, &text,
                                                              nullptr))
        return {};
    std::wstring sddl(text);
    LocalFree(text);
    return sddl;
}

std::wstring NewKeySddl(HKEY root, const std::wstring& path, REGSAM view)
{
    const std::wstring beside = path + L"-beside";
    UniqueKey key;
    DWORD disposition = 0;
    if (RegCreateKeyExW(root, beside.c_str(), 0, nullptr, 0, KEY_READ | view, nullptr, key.put(), &disposition) !=
            ERROR_SUCCESS ||
        disposition != REG_CREATED_NEW_KEY)
        return L"(" + beside + L" not made new)";
    const std::wstring sddl = KeySddl(root, beside, view);
    key.reset();
    RegDeleteKeyExW(root, beside.c_str(), view, 0);
    return sddl;
}

std::vector<std::wstring> SubkeysStarting(HKEY root, const std::wstring& path, const std::wstring& prefix, REGSAM view)
{
    std::vector<std::wstring> names;
    UniqueKey key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, key.put()) != ERROR_SUCCESS) return names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD len = 256;
        if (RegEnumKeyExW(key.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (std::wstring(name, len).rfind(prefix, 0) == 0) names.emplace_back(name, len);
    }
    return names;
}

th::Step WriteIn(HKEY root, const std::wstring& path)
{
    const std::wstring name = Named(root, path);
    UniqueKey key, sub;
    th::Step done = th::Status(RegOpenKeyExW(root, path.c_str(), 0, KEY_SET_VALUE | KEY_CREATE_SUB_KEY, key.put()),
                               L"RegOpenKeyExW " + name);
    if (!done) return done;
    const DWORD one = 1;
    done &= th::Status(RegSetValueExW(key.get(), L"written", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
                       L"RegSetValueExW " + name + L" \"written\"");
    done &= th::Status(RegCreateKeyExW(key.get(), L"made", 0, nullptr, 0, KEY_READ, nullptr, sub.put(), nullptr),
                       L"RegCreateKeyExW " + name + L"\\made");
    if (!done) return done;
    sub.reset();
    done &= th::Status(RegDeleteKeyW(key.get(), L"made"), L"RegDeleteKeyW " + name + L"\\made");
    done &= th::Status(RegDeleteValueW(key.get(), L"written"), L"RegDeleteValueW " + name + L" \"written\"");
    return done;
}

th::Step CreateCountedKey(HKEY root, const std::wstring& parent, std::wstring_view name)
{
    UniqueKey key;
    return CountedKey(root, parent, name, true, key);
}

th::Step DeleteCountedKey(HKEY root, const std::wstring& parent, std::wstring_view name)
{
    UniqueKey key;
    if (auto opened = CountedKey(root, parent, name, false, key); !opened) return opened;
    return th::NtStatus(NtDeleteKey(key.get()), L"NtDeleteKey of a key below " + Named(root, parent));
}

th::Step CreateLink(HKEY root, const std::wstring& path, const std::wstring& target, bool isVolatile)
{
    const std::wstring name = Named(root, path);
    UniqueKey key;
    const DWORD options = REG_OPTION_CREATE_LINK | (isVolatile ? REG_OPTION_VOLATILE : 0);
    if (auto made = th::Status(RegCreateKeyExW(root, path.c_str(), 0, nullptr, options,
                                               KEY_ALL_ACCESS | KEY_CREATE_LINK, nullptr, key.put(), nullptr),
                               L"RegCreateKeyExW(REG_OPTION_CREATE_LINK) " + name);
        !made)
        return made;
    // REG_LINK data is the target's native path without a terminating NUL.
    return th::Status(RegSetValueExW(key.get(), L"SymbolicLinkValue", 0, REG_LINK,
                                     reinterpret_cast<const BYTE*>(target.data()),
                                     static_cast<DWORD>(target.size() * sizeof(wchar_t))),
                      L"RegSetValueExW " + name + L" SymbolicLinkValue -> " + target);
}

th::Step DenyRead(HKEY root, const std::wstring& path)
{
    return SetDacl(root, path, L"D:(D;;KR;;;WD)(A;;KA;;;WD)");
}

th::Step AllowAll(HKEY root, const std::wstring& path)
{
    return SetDacl(root, path, L"D:(A;;KA;;;WD)");
}

bool Exists(HKEY root, const std::wstring& path)
{
    UniqueKey key;
    return RegOpenKeyExW(root, path.c_str(), REG_OPTION_OPEN_LINK, KEY_READ, key.put()) != ERROR_FILE_NOT_FOUND;
}

th::Step DeleteTree(HKEY root, const std::wstring& path)
{
    return DeleteTreeBelow(root, path, Named(root, path));
}

void DeleteLink(HKEY root, const std::wstring& path)
{
    UniqueKey link;
    if (RegOpenKeyExW(root, path.c_str(), REG_OPTION_OPEN_LINK, DELETE, link.put()) == ERROR_SUCCESS)
        NtDeleteKey(link.get());
}

Snapshot Take(HKEY root)
{
    Snapshot snapshot;
    TakeInto(root, L"", L"", snapshot);
    return snapshot;
}

Snapshot Without(Snapshot snapshot, const std::wstring& path)
{
    for (auto it = snapshot.begin(); it != snapshot.end();) {
        const std::wstring& p = it->first;
        const bool beneath =
            p == path || (p.size() > path.size() && p.compare(0, path.size(), path) == 0 && p[path.size()] == L'\\');
        it = beneath ? snapshot.erase(it) : std::next(it);
    }
    return snapshot;
}

}  // namespace regfx
