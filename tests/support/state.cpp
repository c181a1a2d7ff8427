#include "support/state.h"

#include "regfixture.h"
#include "support/step.h"
#include "testing.h"

#include <sddl.h>
#include <windows.h>

#include <vector>

#include <cstdio>

th::Step ClearState()
{
    // Following no link: RegDeleteTreeW would empty a link's target outside
    // the key, and cannot delete a link whose target is gone.
    th::Step cleared = regfx::DeleteTree(HKEY_CURRENT_USER, kKey);
    const Paths p = VirtualStorePaths();
    cleared &= RemoveTree(p.dir);
    cleared &= RemoveTree(p.bak);
    return cleared;
}

namespace {

// The owner and access list of the key itself (not followed if a link), in SDDL.
std::wstring KeySddl(HKEY root, const wchar_t* path)
{
    UniqueKey key;
    if (const LSTATUS rc = RegOpenKeyExW(root, path, REG_OPTION_OPEN_LINK, READ_CONTROL, key.put());
        rc != ERROR_SUCCESS)
        return th::Step::Failed(L"RegOpenKeyExW(READ_CONTROL)", rc).Failure();
    const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD size = 0;
    RegGetKeySecurity(key.get(), what, nullptr, &size);
    std::vector<BYTE> sd(size ? size : 1);
    if (const LSTATUS rc = RegGetKeySecurity(key.get(), what, sd.data(), &size); rc != ERROR_SUCCESS)
        return th::Step::Failed(L"RegGetKeySecurity", rc).Failure();
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.data(), SDDL_REVISION_1, what, &text, nullptr))
        return th::LastError(false, L"ConvertSecurityDescriptorToStringSecurityDescriptorW").Failure();
    std::wstring out = text;
    LocalFree(text);
    return out;
}

}  // namespace

std::wstring LeftOver()
{
    std::wstring left;
    if (regfx::Exists(HKEY_CURRENT_USER, kKey)) {
        left += L"HKCU\\" + std::wstring(kKey) + L"\n    access: " + KeySddl(HKEY_CURRENT_USER, kKey) + L"\n";
        UniqueKey key;
        if (const LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kKey, REG_OPTION_OPEN_LINK, KEY_READ, key.put());
            rc != ERROR_SUCCESS) {
            left += L"    cannot be opened: " + th::Step::Failed(L"RegOpenKeyExW", rc).Failure() + L"\n";
        } else {
            int shown = 0;
            for (const auto& [path, values] : regfx::Take(key.get())) {
                if (++shown > 12) {
                    left += L"    ...\n";
                    break;
                }
                left += L"    [" + path + L"] " + values.substr(0, 120) + L"\n";
            }
        }
    }
    const Paths p = VirtualStorePaths();
    for (const std::wstring& dir : {p.dir, p.bak}) {
        const DWORD attributes = GetFileAttributesW(dir.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) continue;
        left += dir + ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? L" (a link)\n" : L"\n");
        int shown = 0;
        for (const auto& [path, content] : Describe(dir)) {
            if (path == L".") continue;
            if (++shown > 12) {
                left += L"    ...\n";
                break;
            }
            left += L"    " + path + L"\n";
        }
    }
    return left;
}

namespace {

unsigned g_uncleanStarts = 0;

// Every test case starts without the key and the folders, whatever the case
// before it left when it stopped at a failed REQUIRE. What could not be
// removed is named here, before the case runs on it, and fails the run
// (doctest takes no assertion from a listener).
struct CleanStart : th::Listener {
    using Listener::Listener;
    void test_case_start(const doctest::TestCaseData& tc) override
    {
        const th::Step cleared = ClearState();
        const std::wstring left = LeftOver();
        if (left.empty()) return;
        ++g_uncleanStarts;
        std::printf("===============================================================================\n"
                    "%s:%d: ERROR: clean start of \"%s\": still there after removing it:\n%s%s%s\n"
                    "===============================================================================\n",
                    tc.m_file.c_str(), tc.m_line, tc.m_name, th::Narrow(left).c_str(),
                    cleared ? "" : "first failure: ", th::Narrow(cleared.Failure()).c_str());
    }
};
REGISTER_LISTENER("clean-start", 1, CleanStart);

}  // namespace

unsigned UncleanStarts()
{
    return g_uncleanStarts;
}

th::Step SetFolders(Folders folders)
{
    const Paths p = VirtualStorePaths();
    th::Step ok = RemoveTree(p.dir);
    ok &= RemoveTree(p.bak);
    if (folders == kOnlyDir || folders == kBoth) ok &= MakeFolder(p.dir, "dir");
    if (folders == kOnlyBak || folders == kBoth) ok &= MakeFolder(p.bak, "bak");
    return ok;
}

th::Step SetState(KeyState key, Folders folders)
{
    th::Step ok = ClearState();
    if (key != kKeyAbsent) ok &= regfx::CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\Settings\\Deep");
    if (key == kKeyLocked) {
        ok &= regfx::CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\Locked\\Child");
        ok &= regfx::DenyRead(HKEY_CURRENT_USER, L"Software\\VORN\\Locked");
    }
    ok &= SetFolders(folders);
    return ok;
}

Folders FoldersNow()
{
    const Paths p = VirtualStorePaths();
    const bool dir = IsDir(p.dir);
    const bool bak = IsDir(p.bak);
    return dir && bak ? kBoth : dir ? kOnlyDir : bak ? kOnlyBak : kNeither;
}

th::Step SetValue(const std::wstring& subkey, const std::wstring& name, DWORD type, const std::vector<BYTE>& data)
{
    UniqueKey key;
    const std::wstring path = subkey.empty() ? std::wstring(kKey) : std::wstring(kKey) + L"\\" + subkey;
    if (auto made = th::Status(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                               key.put(), nullptr),
                               L"RegCreateKeyExW HKCU\\" + path);
        !made)
        return made;
    return th::Status(RegSetValueExW(key.get(), name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
                      L"RegSetValueExW HKCU\\" + path + L" \"" + name + L"\"");
}

void Reset(const std::wstring& folder)
{
    for (const wchar_t* key :
         {kKey, L"Software\\VORNother", L"Software\\Elsewhere", L"Software\\VORN-moved", L"Software\\VORNtarget"})
        regfx::DeleteTree(HKEY_CURRENT_USER, key);
    RemoveTree(folder);
    CreateDirectoryW(folder.c_str(), nullptr);
}

Block SetAsideBlock()
{
    return {L"", VirtualStorePaths().dir, L"is renamed to ..\\VORNbak"};
}

Block RestoreBlock()
{
    return {L"", VirtualStorePaths().bak, L"is renamed to ...VORN"};
}

Block CheckLines(bool key, bool dir, bool bak)
{
    const Paths p = VirtualStorePaths();
    auto state = [](bool exists) { return std::wstring(exists ? L" exists" : L" does not exist"); };
    return {kKeyLine + state(key), L"Directory \"" + p.dir + L"\"" + state(dir),
            L"Directory \"" + p.bak + L"\"" + state(bak)};
}

Block Lines(std::initializer_list<Block> blocks)
{
    Block all;
    for (const Block& block : blocks) all.insert(all.end(), block.begin(), block.end());
    return all;
}

namespace {

th::Step MakeBare(const std::wstring& bare, const std::wstring& cwd)
{
    RemoveTree(L"C:\\VirtualStore");
    th::Step made = th::LastError(CreateDirectoryW(cwd.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS,
                                  L"CreateDirectoryW " + cwd);
    made &= MakeFolder(bare, "not the user's");
    return made;
}

}  // namespace

NoLocalAppData::NoLocalAppData() : made_(MakeBare(bare, cwd)), broken_(L"Local AppData", L"C:\\no|such<folder>\\Local")
{
}

NoLocalAppData::~NoLocalAppData()
{
    RemoveTree(L"C:\\VirtualStore");
    RemoveTree(cwd);
}
