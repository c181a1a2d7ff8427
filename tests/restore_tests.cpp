// /restore: a .reg backup put back as a new key, all or nothing; files of
// /A /backup and of Wine's reg export, broken and hostile files, a key that
// exists, VORN running, a write failing part-way, the temporary key swapped
// for a registry link while the program is held.
#include "backupfx.h"
#include "clirun.h"
#include "folderfixture.h"
#include "linkfixture.h"
#include "profilefixture.h"
#include "programcopy.h"
#include "regfixture.h"
#include "testing.h"

#include "support/midrun.h"
#include "support/places.h"
#include "support/scratch.h"
#include "support/state.h"
#include "text.h"

#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <string>
#include <tuple>
#include <vector>

using namespace backupfx;

namespace {

const std::wstring kFolder = L"C:\\restore tests";
const std::wstring kHeader = L"Windows Registry Editor Version 5.00\r\n\r\n";

// `text` as a .reg file: UTF-16LE after its byte-order mark (without one when `bom` is false).
th::Step WriteReg(const std::wstring& path, const std::wstring& text, bool bom = true)
{
    std::string bytes = bom ? std::string("\xff\xfe", 2) : std::string();
    bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    return WriteWholeFile(path, bytes);
}

// A volatile registry link HKCU\Software\<name> to HKCU\Software\<target>, as a user makes one.
th::Step PlantLink(const std::wstring& name, const std::wstring& target)
{
    UniqueKey to;
    if (auto opened =
            th::Status(RegOpenKeyExW(HKEY_CURRENT_USER, (L"Software\\" + target).c_str(), 0, KEY_READ, to.put()),
                       L"RegOpenKeyExW HKCU\\Software\\" + target);
        !opened)
        return opened;
    const std::wstring native = regfx::NativePath(to.get());
    if (native.empty()) return th::Step::Failed(L"NtQueryKey: no native path of HKCU\\Software\\" + target);
    return regfx::CreateLink(HKEY_CURRENT_USER, L"Software\\" + name, native, true);
}

// The subkeys of HKCU\Software whose names start with `prefix`.
std::vector<std::wstring> SoftwareKeys(const std::wstring& prefix)
{
    return regfx::SubkeysStarting(HKEY_CURRENT_USER, L"Software", prefix);
}

Bytes Text(const std::wstring& text)
{
    const auto* p = reinterpret_cast<const BYTE*>(text.c_str());
    return Bytes(p, p + (text.size() + 1) * sizeof(wchar_t));
}

// A tree of every value form that both /A /backup and Wine's reg export
// write faithfully: strings with quotes, backslashes and line breaks (which
// reg export writes as \n), expandable and multiple strings, dwords, a qword,
// binary data long enough to wrap, empty and default values, a deep key.
th::Step MakeFixedTree()
{
    Bytes multi = Text(L"one");
    const Bytes two = Text(L"two \"2\"");
    multi.insert(multi.end(), two.begin(), two.end());
    multi.insert(multi.end(), {0, 0});
    Bytes big(300);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7);
    const Bytes dword = {0x78, 0x56, 0x34, 0x12}, qword = {1, 2, 3, 4, 5, 6, 7, 8};
    th::Step made = SetValue(L"", L"", REG_SZ, Text(L"the default"));
    made &= SetValue(L"", L"quoted \"name\" \\ here", REG_SZ, Text(L"C:\\path\\\"x\"\\"));
    made &= SetValue(L"", L"lines", REG_SZ, Text(L"first\nsecond"));
    made &= SetValue(L"", L"empty", REG_SZ, Text(L""));
    made &= SetValue(L"", L"expand", REG_EXPAND_SZ, Text(L"%SystemRoot%\\x"));
    made &= SetValue(L"", L"multi", REG_MULTI_SZ, multi);
    made &= SetValue(L"", L"dword", REG_DWORD, dword);
    made &= SetValue(L"", L"qword", REG_QWORD, qword);
    made &= SetValue(L"", L"binary", REG_BINARY, big);
    made &= SetValue(L"", L"none", REG_NONE, {});
    made &= SetValue(L"Sub [1]", L"=;@", REG_SZ, Text(L"[x]"));
    made &= SetValue(L"Sub [1]\\Deeper\\\u65e5\u672c", L"\u2603", REG_BINARY, {0xff});
    made &= regfx::CreateKey(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\Empty", false);
    return made;
}

std::wstring RestoredLine(const std::wstring& file)
{
    return L"Registry key \"HKEY_CURRENT_USER\\Software\\VORN\" restored from \"" + file + L"\"";
}

// Every line starts with the program's name, as its other error lines do.
bool AllPrefixed(const std::vector<std::wstring>& lines)
{
    return std::all_of(lines.begin(), lines.end(),
                       [](const std::wstring& line) { return line.rfind(L"CleanupVORN: ", 0) == 0; });
}

// The run restored `file`: exit 0, the one line, nothing on standard error.
void CheckRestored(const CliRun& run, const std::wstring& file)
{
    CHECK_MESSAGE(run.exitCode == 0, Joined(run.err));
    CHECK(run.out == std::vector<std::wstring>{RestoredLine(file)});
    CHECK_MESSAGE(run.err.empty(), Joined(run.err));
    CHECK(SoftwareKeys(L"VORN.restore-").empty());
}

// `file` imported by Wine's reg import, then restored by the program: the same tree.
void CheckAsRegImport(const std::wstring& file)
{
    const CliRun imported = RunCli(L"import \"" + file + L"\"", {}, Handles::pipes, L"reg.exe");
    REQUIRE_MESSAGE(imported.exitCode == 0, Joined(imported.err));
    const Values expected = ReadTree(HKEY_CURRENT_USER, kKey);
    REQUIRE(th::Status(RegDeleteTreeW(HKEY_CURRENT_USER, kKey), L"RegDeleteTreeW"));
    CheckRestored(RunCli(L"\"/restore:" + file + L"\""), file);
    CheckSameTree(expected, ReadTree(HKEY_CURRENT_USER, kKey), "restored");
}

std::wstring Probe()
{
    return th::Args().size() > 2 ? WindowsPath(th::Args()[2]) : L"";
}

// The security descriptor of HKCU\\Software\\<name> (not followed): owner, group and access list.
std::vector<BYTE> KeySecurity(const std::wstring& name)
{
    constexpr SECURITY_INFORMATION kParts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    UniqueKey key;
    const std::wstring path = name.empty() ? L"Software" : L"Software\\" + name;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), REG_OPTION_OPEN_LINK, READ_CONTROL, key.put()) != ERROR_SUCCESS)
        return {};
    DWORD size = 0;
    RegGetKeySecurity(key.get(), kParts, nullptr, &size);
    std::vector<BYTE> descriptor(size);
    if (size == 0 || RegGetKeySecurity(key.get(), kParts, descriptor.data(), &size) != ERROR_SUCCESS) return {};
    return descriptor;
}

struct Entry {
    std::wstring sid;
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
};

std::vector<Entry> Entries(std::vector<BYTE> descriptor)
{
    std::vector<Entry> entries;
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (descriptor.empty() || !GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted) || !acl)
        return entries;
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(acl, i, reinterpret_cast<void**>(&ace))) continue;
        wchar_t* text = nullptr;
        if (!ConvertSidToStringSidW(&ace->SidStart, &text)) continue;
        entries.push_back({text, ace->Header.AceType, ace->Header.AceFlags, ace->Mask});
        LocalFree(text);
    }
    return entries;
}

// What a standard user who is not the run's account is granted on a key of
// `descriptor`: the rights that the entries on the key itself (not the
// inherit-only ones) grant the groups every such user is in, Everyone,
// Users, Authenticated Users and INTERACTIVE, generic rights as key rights.
// Denials are not counted. (Under Wine, AccessCheck still grants a token
// made with its user and the Administrators disabled what they are granted.)
ACCESS_MASK StandardUserAccess(const std::vector<BYTE>& descriptor)
{
    GENERIC_MAPPING mapping{KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
    ACCESS_MASK granted = 0;
    for (const Entry& e : Entries(descriptor)) {
        const bool standard =
            e.sid == L"S-1-1-0" || e.sid == L"S-1-5-32-545" || e.sid == L"S-1-5-11" || e.sid == L"S-1-5-4";
        if (!standard || e.type != ACCESS_ALLOWED_ACE_TYPE || (e.flags & INHERIT_ONLY_ACE)) continue;
        ACCESS_MASK mask = e.mask;
        MapGenericMask(&mask, &mapping);
        granted |= mask;
    }
    return granted;
}

// While the program runs: once its temporary key appears, the program is
// held (NtSuspendProcess), the key's security descriptor read, the key
// renamed to VORN-moved (a name that sorts before it: Wine's NtRenameKey
// mends the parent's list only that way) and a volatile registry link of its
// name to HKCU\\Software\\VORNtarget put in its place; then the program goes on.
class TemporarySwap {
public:
    // For CliStart::prepare.
    bool Start(HANDLE process) { return run_.Start(process); }
    void Wait() { run_.Stop(); }

    std::wstring seen;           // the temporary key's name
    bool held = false;           // the program was held meanwhile
    bool swapped = false;        // renamed, and the link in its place
    std::vector<BYTE> security;  // the temporary key's, while it was written

private:
    void Act(MidRun& run)
    {
        // the temporary key, VORN.restore-<process id>-<start>, not the key made beside it to read the list a
        // new key gets (one more '-' and random digits)
        const std::wstring prefix = L"VORN.restore-";
        while (!run.Stopping() && seen.empty() && run.Runs())
            for (const std::wstring& key : SoftwareKeys(prefix))
                if (std::count(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end(), L'-') == 1)
                    seen = key;
        if (seen.empty()) return;
        // Wine gives a new key a list of its own whatever it was made with, and
        // the program sets its list right after: held in between, the key has
        // Wine's. The program goes on until its list is on the key.
        const std::wstring own = profx::OwnSid();
        const auto listed = [&] {
            const std::vector<Entry> entries = Entries(security);
            return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.sid == own; });
        };
        held = run.Hold();
        security = KeySecurity(seen);
        for (int look = 0; held && !listed() && look < 2000 && !run.Stopping(); ++look) {
            run.Release();
            Sleep(1);
            held = run.Runs() && run.Hold();
            security = KeySecurity(seen);
        }
        UniqueKey software;
        swapped = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_ALL_ACCESS, software.put()) == ERROR_SUCCESS &&
                  RegRenameKey(software.get(), seen.c_str(), L"VORN-moved") == ERROR_SUCCESS &&
                  static_cast<bool>(PlantLink(seen, L"VORNtarget"));
        run.Release();
    }

    MidRun run_{[this](MidRun& run) { Act(run); }};
};

}  // namespace

TEST_CASE("/A /backup then /restore, and a file of Wine's reg export: every key, type and byte back" *
          doctest::test_suite("restore"))
{
    Reset(kFolder);
    REQUIRE(MakeFixedTree());
    const Values before = ReadTree(HKEY_CURRENT_USER, kKey);
    const std::wstring ours = kFolder + L"\\ours.reg", wine = kFolder + L"\\wine.reg";
    const CliRun exported =
        RunCli(L"export HKEY_CURRENT_USER\\Software\\VORN \"" + wine + L"\" /y", {}, Handles::pipes, L"reg.exe");
    REQUIRE_MESSAGE(exported.exitCode == 0, Joined(exported.err));
    REQUIRE(RunCli(L"/A \"/backup:" + ours + L"\"").exitCode == 0);
    REQUIRE(!regfx::Exists(HKEY_CURRENT_USER, kKey));

    for (const std::wstring& file : {ours, wine}) {
        CAPTURE(th::Narrow(file));
        CheckRestored(RunCli(L"\"/restore:" + file + L"\""), file);
        CheckSameTree(before, ReadTree(HKEY_CURRENT_USER, kKey), "restored");
        RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    }
    Reset(kFolder);
}

TEST_CASE("the restored key and every subkey it made have what a key made there normally gets: its user writes in it" *
          doctest::test_suite("restore"))
{
    Reset(kFolder);
    REQUIRE(MakeFixedTree());
    const std::wstring file = kFolder + L"\\lists.reg";
    REQUIRE(RunCli(L"/A \"/backup:" + file + L"\"").exitCode == 0);
    REQUIRE(!regfx::Exists(HKEY_CURRENT_USER, kKey));
    CheckRestored(RunCli(L"\"/restore:" + file + L"\""), file);
    CheckAsMadeThere(HKEY_CURRENT_USER, kKey);
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    Reset(kFolder);
}

TEST_CASE("random trees through /A /backup and /restore come back exactly" * doctest::test_suite("restore"))
{
    constexpr uint32_t kRuns = 3;
    constexpr uint32_t kTreesPerRun = 10;
    const uint32_t seed = Seed();
    MESSAGE("random trees: seed " << seed << " (CLEANUP_TEST_SEED=" << seed << " replays them)");
    INFO("seed " << seed);
    for (uint32_t run = 0; run < kRuns; ++run) {
        Reset(kFolder);
        th::Step made;
        for (uint32_t tree = 0; tree < kTreesPerRun; ++tree) made &= MakeTree(seed + run * kTreesPerRun + tree);
        REQUIRE(made);
        const Values before = ReadTree(HKEY_CURRENT_USER, kKey);
        const std::wstring file = kFolder + L"\\random " + std::to_wstring(run) + L".reg";
        if (!CHECK(RunCli(L"/A \"/backup:" + file + L"\"").exitCode == 0)) continue;
        CheckRestored(RunCli(L"\"/restore:" + file + L"\""), file);
        CheckSameTree(before, ReadTree(HKEY_CURRENT_USER, kKey), "restored");
    }
    Reset(kFolder);
}

TEST_CASE("a file of many subtrees in an order of its own comes back as Wine's reg import writes it" *
          doctest::test_suite("restore"))
{
    Reset(kFolder);
    // seven subtrees with their sections interleaved; one key's section again at the end, named in
    // other cases, with values changed: a later value wins, as in one reading from the top
    const std::wstring lead = L"[HKEY_CURRENT_USER\\Software\\VORN\\";
    std::wstring text = kHeader + L"[HKEY_CURRENT_USER\\Software\\VORN]\r\n\"top\"=\"1\"\r\n";
    for (int i = 0; i < 210; ++i) {
        wchar_t dword[9];
        swprintf(dword, 9, L"%08x", static_cast<unsigned>(i * 7919));
        text += lead + L"Group " + std::to_wstring(i % 7) + L"\\Key " + std::to_wstring(i) + L"]\r\n\"n\"=dword:" +
                dword + L"\r\n\"s\"=\"" + std::to_wstring(i) + L"\"\r\n";
    }
    text += lead + L"Group 3]\r\n\"v\"=\"first\"\r\n";
    text += lead + L"group 3\\KEY 10]\r\n\"s\"=\"later\"\r\n";
    text += lead + L"GROUP 3]\r\n\"v\"=\"last\"\r\n";
    const std::wstring file = kFolder + L"\\many.reg";
    REQUIRE(WriteReg(file, text));

    CheckAsRegImport(file);
    for (const auto& [key, value, text] :
         {std::tuple{L"Group 3", L"v", L"last"}, {L"Group 3\\Key 10", L"s", L"later"}}) {
        wchar_t got[16] = {};
        DWORD size = sizeof got;
        CHECK_EQ(RegGetValueW(HKEY_CURRENT_USER, (std::wstring(kKey) + L"\\" + key).c_str(), value, RRF_RT_REG_SZ,
                              nullptr, got, &size),
                 ERROR_SUCCESS);
        CHECK_MESSAGE(std::wstring(got) == text, th::Narrow(got));
    }
    Reset(kFolder);
}

TEST_CASE("the forms that Windows imports whole are restored as Wine's reg import writes them" *
          doctest::test_suite("restore"))
{
    Reset(kFolder);
    // blanks before the header; # and ; comments, alone and after values and continuation backslashes; blank
    // and comment lines inside continued hex, data on the line after hex(2):\, closing commas; blanks after
    // dword:; sections ending in backslashes
    const std::wstring text = L" \tWindows Registry Editor Version 5.00\r\n\r\n"
                              L"#comment\r\n[HKEY_CURRENT_USER\\Software\\VORN]\r\n\"a\"=\"Value 2\";comment\r\n"
                              L"\"b\"=dword:  00000008 ;comment\r\n    #\"c\"=\"not a value\"\r\n"
                              L"\"multi\"=hex(7):4c,00,69,00,6e,00,65,00,20,00,\\;comment\r\n\r\n  \t\r\n;comment\r\n"
                              L"  63,00,6f,00,6e,00,63,00,61,00,74,00,\\  ;comment\r\n"
                              L"  65,00,6e,00,61,00,74,00,69,00,6f,00,6e,00,00,00,00,00  ;comment\r\n"
                              L"\"home\"=hex(2):\\\r\n  25,00,48,00,4f,00,4d,00,45,00,25,00,00,00,\r\n"
                              L"[HKEY_CURRENT_USER\\Software\\VORN\\Subkey1e\\]\r\n\"bin\"=hex:11,22,33,\r\n"
                              L"[HKEY_CURRENT_USER\\Software\\VORN\\Subkey1f\\\\]\r\n@=\"default\"\r\n";
    const std::wstring file = kFolder + L"\\forms.reg";
    REQUIRE(WriteReg(file, text));

    CheckAsRegImport(file);
    const Values restored = ReadTree(HKEY_CURRENT_USER, kKey);
    // as Windows' reg import writes them too
    const auto at = [&](const std::wstring& key, const std::wstring& name) {
        const auto found = restored.find(key);
        return found == restored.end() || !found->second.count(name) ? std::pair<DWORD, Bytes>{}
                                                                     : found->second.at(name);
    };
    Bytes multi = Text(L"Line concatenation");
    multi.insert(multi.end(), {0, 0});
    CHECK(at(L"", L"multi") == std::pair<DWORD, Bytes>{REG_MULTI_SZ, multi});
    CHECK(at(L"", L"home") == std::pair<DWORD, Bytes>{REG_EXPAND_SZ, Text(L"%HOME%")});
    CHECK(at(L"", L"b") == std::pair<DWORD, Bytes>{REG_DWORD, {8, 0, 0, 0}});
    CHECK(at(L"Subkey1e", L"bin") == std::pair<DWORD, Bytes>{REG_BINARY, {0x11, 0x22, 0x33}});
    CHECK(at(L"Subkey1f", L"") == std::pair<DWORD, Bytes>{REG_SZ, Text(L"default")});
    CHECK_EQ(restored.size(), size_t{3});
    Reset(kFolder);
}

TEST_CASE("broken and hostile files: exit 1, one line that names the file, the line and what is wrong, nothing "
          "written anywhere" *
          doctest::test_suite("restore"))
{
    const std::wstring top = L"[HKEY_CURRENT_USER\\Software\\VORN]\r\n\"ok\"=\"written first\"\r\n";
    struct Case {
        const char* what;
        std::wstring text;
        unsigned line;
        std::wstring why;  // the reason holds this
        bool bom = true;
        bool oddByte = false;  // one byte more at the end
    };
    const Case cases[] = {
        {"no header", top, 1, L"header"},
        {"an older header", L"REGEDIT4\r\n\r\n" + top, 1, L"header"},
        {"no byte-order mark", kHeader + top, 1, L"byte-order mark", false},
        {"an empty file", L"", 1, L"header"},
        {"another key", kHeader + top + L"[HKEY_CURRENT_USER\\Software\\Elsewhere]\r\n", 5, L"Software\\Elsewhere"},
        {"a sibling that starts alike", kHeader + top + L"[HKEY_CURRENT_USER\\Software\\VORNother]\r\n", 5,
         L"Software\\VORNother"},
        {"another hive", kHeader + L"[HKEY_LOCAL_MACHINE\\Software\\VORN]\r\n", 3, L"HKEY_LOCAL_MACHINE"},
        {"a way out with ..", kHeader + top + L"[HKEY_CURRENT_USER\\Software\\VORN\\..\\Elsewhere]\r\n", 5,
         L"VORN\\..\\Elsewhere"},
        {"an empty name part", kHeader + top + L"[HKEY_CURRENT_USER\\Software\\VORN\\\\x]\r\n", 5, L"empty"},
        {"a key deletion", kHeader + top + L"[-HKEY_CURRENT_USER\\Software\\VORN\\x]\r\n", 5, L"deletion"},
        {"a value deletion", kHeader + top + L"\"gone\"=-\r\n", 5, L"deletion"},
        {"a value before any section", kHeader + L"\"a\"=\"b\"\r\n" + top, 3, L"section"},
        {"bad hex", kHeader + top + L"\"a\"=hex:01,0g\r\n", 5, L"bad hex data"},
        {"a hex byte of three digits", kHeader + top + L"\"a\"=hex(2):010,00\r\n", 5, L"bad hex data"},
        {"two commas in a row", kHeader + top + L"\"a\"=hex:01,,02\r\n", 5, L"bad hex data"},
        {"an unterminated string", kHeader + top + L"\"a\"=\"abc\r\n", 5, L"unterminated string"},
        {"an unterminated name", kHeader + top + L"\"a=\"abc\"\r\n", 5, L"abc"},
        {"an unknown escape", kHeader + top + L"\"a\"=\"a\\qb\"\r\n", 5, L"escape \\q"},
        {"a dword of nine digits", kHeader + top + L"\"a\"=dword:123456789\r\n", 5, L"dword"},
        {"an unknown data form", kHeader + top + L"\"a\"=qword:01\r\n", 5, L"qword:01"},
        {"a type too large", kHeader + top + L"\"a\"=hex(100000000):01\r\n", 5, L"hex(100000000)"},
        {"text after a string", kHeader + top + L"\"a\"=\"b\" c\r\n", 5, L"after a string"},
        {"a line of nothing known", kHeader + top + L"garbage\r\n", 5, L"garbage"},
        {"cut in continued hex", kHeader + top + L"\"a\"=hex:01,02,\\\r\n", 5, L"cut short"},
        {"cut in a line", kHeader + top + L"\"a\"=\"abc\"", 5, L"cut short"},
        {"an odd number of bytes", kHeader + top + L"\"a\"=\"b\"\r\n", 5, L"cut short", true, true},
        {"no section at all", kHeader + L"; only a comment\r\n", 3, L"section"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Reset(kFolder);
        const std::wstring file = kFolder + L"\\broken.reg";
        REQUIRE(WriteReg(file, c.text, c.bom));
        if (c.oddByte) REQUIRE(WriteWholeFile(file, ReadWholeFile(file) + "\n"));
        const regfx::Snapshot before = regfx::Take(HKEY_CURRENT_USER);
        const CliRun run = RunCli(L"\"/restore:" + file + L"\"");
        CHECK_EQ(run.exitCode, 1L);
        CHECK_MESSAGE(run.out.empty(), Joined(run.out));
        // CleanupVORN: the backup "<file>" is refused (line <n>: <what is wrong>): nothing was restored
        const std::wstring lead =
            L"CleanupVORN: the backup \"" + file + L"\" is refused (line " + std::to_wstring(c.line) + L": ";
        const std::wstring tail = L"): nothing was restored";
        const std::wstring said = run.err.size() == 1 ? run.err[0] : L"";
        CHECK_MESSAGE((said.rfind(lead, 0) == 0 && said.size() > lead.size() + tail.size() &&
                       said.compare(said.size() - tail.size(), tail.size(), tail) == 0 &&
                       said.find(c.why, lead.size()) != std::wstring::npos),
                      Joined(run.err));
        CHECK(regfx::Take(HKEY_CURRENT_USER) == before);
    }
    Reset(kFolder);
}

TEST_CASE("/restore refused before the file is read: the wrong kind of name, a missing file, a file behind a folder "
          "link for an elevated run; one line, nothing written" *
          doctest::test_suite("restore"))
{
    Reset(kFolder);
    const std::wstring real = kFolder + L"\\real", good = real + L"\\good.reg";
    REQUIRE(CreateDirectoryW(real.c_str(), nullptr));
    REQUIRE(WriteReg(good, kHeader + L"[HKEY_CURRENT_USER\\Software\\VORN]\r\n\"new\"=\"from the file\"\r\n"));
    const UnixLink link(kFolder + L"\\linked", real);
    REQUIRE(link.ok());
    const std::wstring missing = kFolder + L"\\missing.reg", behind = kFolder + L"\\linked\\good.reg";
    struct Case {
        const char* what;
        std::wstring args;
        long exitCode;
        std::wstring err;  // the one line holds this
        bool elevated = false;
    };
    const Case cases[] = {
        // a quoted folder ends in two backslashes
        {"a folder without /allusers", L"\"/restore:" + real + L"\\\\\"", 2, L"\"/restore:" + real + L"\\\""},
        {"a folder without /allusers, no backslash", L"\"/restore:" + real + L"\"", 2, L"\"/restore:" + real + L"\""},
        {"/allusers with a file", L"/allusers \"/restore:" + good + L"\"", 2, L"\"/restore:" + good + L"\""},
        {"a missing file", L"\"/restore:" + missing + L"\"", 1,
         L"CleanupVORN: the backup \"" + missing + L"\" cannot be opened (" + SystemMessage(ERROR_FILE_NOT_FOUND) +
             L"): nothing was restored"},
        {"elevated, a file behind a folder link", L"\"/restore:" + behind + L"\"", 1,
         L"CleanupVORN: the backup \"" + behind +
             L"\" cannot be opened (the file or a folder on its way is a link (a reparse point)): nothing was "
             L"restored",
         true},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const StartTokens tokens;
        REQUIRE(tokens.ok());
        const regfx::Snapshot before = regfx::Take(HKEY_CURRENT_USER);
        const CliRun run = RunCli(c.args, {}, Handles::pipes, {}, {.token = c.elevated ? tokens.Elevated() : nullptr});
        CHECK_EQ(run.exitCode, c.exitCode);
        CHECK_MESSAGE(run.out.empty(), Joined(run.out));
        CHECK_MESSAGE((run.err.size() == 1 && Contains(run.err, c.err) && AllPrefixed(run.err)), Joined(run.err));
        CHECK(regfx::Take(HKEY_CURRENT_USER) == before);
    }
    // unelevated, the same file is read through the link, as before
    const StartTokens tokens;
    REQUIRE(tokens.ok());
    CheckRestored(RunCli(L"\"/restore:" + behind + L"\"", {}, Handles::pipes, {}, {.token = tokens.Limited()}), behind);
    Reset(kFolder);
}

TEST_CASE("registry links named in a backup are left out, and the line says how many" * doctest::test_suite("restore"))
{
    Reset(kFolder);
    REQUIRE(regfx::CreateKey(HKEY_CURRENT_USER, L"Software\\VORNtarget\\inner"));
    REQUIRE(regfx::CreateKey(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\Settings\\Deep"));
    UniqueKey target;
    REQUIRE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\VORNtarget", 0, KEY_READ, target.put()) == ERROR_SUCCESS);
    const std::wstring native = regfx::NativePath(target.get());
    REQUIRE(regfx::CreateLink(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\Settings\\First link", native));
    REQUIRE(regfx::CreateLink(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\Second link", native));
    // what comes back: the tree without its links
    Values expected = ReadTree(HKEY_CURRENT_USER, kKey);
    expected.erase(L"Settings\\First link");
    expected.erase(L"Second link");
    const Values targetBefore = ReadTree(HKEY_CURRENT_USER, L"Software\\VORNtarget");
    const std::wstring file = kFolder + L"\\links.reg";
    REQUIRE(RunCli(L"/A \"/backup:" + file + L"\"").exitCode == 0);
    REQUIRE(!regfx::Exists(HKEY_CURRENT_USER, kKey));

    const CliRun run = RunCli(L"\"/restore:" + file + L"\"");
    CHECK_MESSAGE(run.exitCode == 0, Joined(run.err));
    CHECK(run.out ==
          std::vector<std::wstring>{RestoredLine(file) + L" (2 registry links named in the backup were left out)"});
    CHECK_MESSAGE(run.err.empty(), Joined(run.err));
    CheckSameTree(expected, ReadTree(HKEY_CURRENT_USER, kKey), "restored");
    CHECK(!regfx::Exists(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\Second link"));
    CheckSameTree(targetBefore, ReadTree(HKEY_CURRENT_USER, L"Software\\VORNtarget"), "the links' target");
    Reset(kFolder);
}

TEST_CASE("an existing key is never merged or overwritten; /restore goes with no action" *
          doctest::test_suite("restore"))
{
    Reset(kFolder);
    const std::wstring file = kFolder + L"\\good.reg";
    REQUIRE(WriteReg(file, kHeader + L"[HKEY_CURRENT_USER\\Software\\VORN]\r\n\"new\"=\"from the file\"\r\n\r\n"));
    REQUIRE(SetValue(L"", L"old", REG_DWORD, {1, 0, 0, 0}));
    const regfx::Snapshot before = regfx::Take(HKEY_CURRENT_USER);
    const CliRun run = RunCli(L"\"/restore:" + file + L"\"");
    CHECK_EQ(run.exitCode, 1L);
    CHECK_MESSAGE(Contains(run.err, L"\"HKEY_CURRENT_USER\\Software\\VORN\" exists"), Joined(run.err));
    CHECK_MESSAGE(Contains(run.err, L"Run /A first"), Joined(run.err));
    CHECK_MESSAGE(AllPrefixed(run.err), Joined(run.err));
    CHECK(regfx::Take(HKEY_CURRENT_USER) == before);

    // a key that cannot be opened is not said to exist: the run fails with the system's reason
    REQUIRE(regfx::DenyRead(HKEY_CURRENT_USER, kKey));
    const regfx::Snapshot locked = regfx::Take(HKEY_CURRENT_USER);
    const CliRun denied = RunCli(L"\"/restore:" + file + L"\"");
    CHECK_EQ(denied.exitCode, 1L);
    CHECK_MESSAGE((denied.err.size() == 1 && AllPrefixed(denied.err) &&
                   Contains(denied.err, L"\"HKEY_CURRENT_USER\\Software\\VORN\" could not be restored from \"" + file +
                                            L"\" (cannot tell whether it exists: ") &&
                   !Contains(denied.err, L"Run /A first")),
                  Joined(denied.err));
    CHECK(regfx::Take(HKEY_CURRENT_USER) == locked);
    REQUIRE(regfx::AllowAll(HKEY_CURRENT_USER, kKey));

    for (const wchar_t* other : {L"/A", L"/B", L"/undoB", L"/check"}) {
        const CliRun mixed = RunCli(std::wstring(other) + L" \"/restore:" + file + L"\"");
        CHECK_MESSAGE(mixed.exitCode == 2, th::Narrow(other));
    }
    CHECK(regfx::Take(HKEY_CURRENT_USER) == before);
    Reset(kFolder);
}

TEST_CASE("VORN running: exit 4 and nothing restored" * doctest::test_suite("restore"))
{
    Reset(kFolder);
    const std::wstring file = kFolder + L"\\good.reg";
    REQUIRE(WriteReg(file, kHeader + L"[HKEY_CURRENT_USER\\Software\\VORN]\r\n\"new\"=\"from the file\"\r\n\r\n"));
    const ProgramCopy vorn(StandIn(), ProgramFilesX86() + L"\\VORN", L"VORN.exe", true);
    REQUIRE(vorn.ok());
    const CliRun run = RunCli(L"\"/restore:" + file + L"\"");
    CHECK_EQ(run.exitCode, 4L);
    CHECK_MESSAGE(Contains(run.err, L"VORN is running"), Joined(run.err));
    CHECK(!regfx::Exists(HKEY_CURRENT_USER, kKey));
    CHECK(SoftwareKeys(L"VORN.restore-").empty());
    Reset(kFolder);
}

TEST_CASE("a write failing part-way leaves no key; a temporary key of an ended run is removed, a live one's kept" *
          doctest::test_suite("restore"))
{
    Reset(kFolder);
    REQUIRE(MakeFixedTree());
    const std::wstring file = kFolder + L"\\fixed.reg";
    REQUIRE(RunCli(L"/A \"/backup:" + file + L"\"").exitCode == 0);

    // the probe's fourth value write fails
    const CliRun failed = [&] {
        const th::ScopedEnvironment writes(L"CLEANUP_PROBE_WRITES", L"3");
        return RunCli(L"\"/restore:" + file + L"\"", {}, Handles::pipes, Probe());
    }();
    CHECK_EQ(failed.exitCode, 1L);
    CHECK_MESSAGE(Contains(failed.err, L"could not be restored from \"" + file + L"\""), Joined(failed.err));
    CHECK_MESSAGE(AllPrefixed(failed.err), Joined(failed.err));
    CHECK(!regfx::Exists(HKEY_CURRENT_USER, kKey));
    CHECK(SoftwareKeys(L"VORN.restore-").empty());

    // temporary keys left by runs, "VORN.restore-<process id>-<start, 16 hex digits>": one whose process has
    // ended, one whose id another process (this one) has now, one named by an older run (the id alone), and
    // one of this process
    const std::wstring start = th::ProcessStart(GetCurrentProcess());
    REQUIRE(!start.empty());
    const std::wstring own = std::to_wstring(GetCurrentProcessId());
    const std::wstring live = L"VORN.restore-" + own + L"-" + start;
    const std::vector<std::wstring> ended = {L"VORN.restore-99999996-01dc6a0b12345678",
                                             L"VORN.restore-" + own + L"-0000000000000000", L"VORN.restore-99999992"};
    for (const std::wstring& key : ended) REQUIRE(regfx::CreateKey(HKEY_CURRENT_USER, L"Software\\" + key + L"\\half"));
    REQUIRE(regfx::CreateKey(HKEY_CURRENT_USER, L"Software\\" + live));
    // and a name that holds the live one's before a NUL: no run's, and never taken for its shorter sibling
    const std::wstring planted = live + std::wstring(1, L'\0') + L"-1";
    REQUIRE(regfx::CreateCountedKey(HKEY_CURRENT_USER, L"Software", planted));
    // and one of an ended run that a user made a registry link to another key: removed as the link
    const std::wstring link = L"VORN.restore-99999994-01dc6a0b12345678";
    REQUIRE(regfx::CreateKey(HKEY_CURRENT_USER, L"Software\\VORNtarget\\inner"));
    const Values target = ReadTree(HKEY_CURRENT_USER, L"Software\\VORNtarget");
    REQUIRE(PlantLink(link, L"VORNtarget"));
    const CliRun run = RunCli(L"\"/restore:" + file + L"\"");
    CHECK_EQ(run.exitCode, 0L);
    std::vector<std::wstring> expected;
    expected.reserve(ended.size() + 1);
    for (const std::wstring& key : {ended[0], ended[1], ended[2], link})
        expected.push_back(L"Removed \"HKEY_CURRENT_USER\\Software\\" + key +
                           L"\", left by an earlier /restore that has ended");
    std::vector<std::wstring> removed(run.out.begin(), run.out.end() - (run.out.empty() ? 0 : 1));
    std::sort(expected.begin(), expected.end());
    std::sort(removed.begin(), removed.end());
    CHECK_MESSAGE(removed == expected, Joined(run.out));
    CHECK((!run.out.empty() && run.out.back() == RestoredLine(file)));
    CHECK(SoftwareKeys(L"VORN.restore-") == std::vector<std::wstring>{live, planted});
    CheckSameTree(target, ReadTree(HKEY_CURRENT_USER, L"Software\\VORNtarget"), "the link's target");
    RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\" + live).c_str());
    CHECK(regfx::DeleteCountedKey(HKEY_CURRENT_USER, L"Software", planted));
    Reset(kFolder);
}

TEST_CASE("the temporary key swapped for a registry link while the program is held: the key written is the one "
          "renamed, readable only by SYSTEM, the administrators and the run's account until then, then as made there" *
          doctest::test_suite("restore"))
{
    Reset(kFolder);
    // a tree that takes a while to write after the temporary key appears
    th::Step made;
    for (int i = 0; i < 1500 && made; ++i)
        made = regfx::CreateKey(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\Group " + std::to_wstring(i / 100) +
                                                       L"\\Item " + std::to_wstring(i % 100));
    REQUIRE(made);
    const Values before = ReadTree(HKEY_CURRENT_USER, kKey);
    const std::wstring file = kFolder + L"\\big.reg";
    REQUIRE(RunCli(L"/A \"/backup:" + file + L"\"").exitCode == 0);
    REQUIRE(regfx::CreateKey(HKEY_CURRENT_USER, L"Software\\VORNtarget\\inner"));
    const Values target = ReadTree(HKEY_CURRENT_USER, L"Software\\VORNtarget");

    TemporarySwap swap;
    const CliRun run = RunCli(L"\"/restore:" + file + L"\"", {}, Handles::pipes, {},
                              {.prepare = [&](HANDLE p) { return swap.Start(p); }});
    swap.Wait();
    REQUIRE_MESSAGE((swap.held && swap.swapped), "held " << swap.held << ", swapped " << swap.swapped);

    // while it was written: on the key itself SYSTEM, the Administrators and the run's account (this test's
    // user) only, each with full access; a standard user who is none of them may do nothing to it
    std::vector<std::wstring> holders;
    for (const Entry& e : Entries(swap.security))
        if (!(e.flags & INHERIT_ONLY_ACE)) {
            CHECK_MESSAGE((e.type == ACCESS_ALLOWED_ACE_TYPE && e.mask == KEY_ALL_ACCESS), th::Narrow(e.sid));
            holders.push_back(e.sid);
        }
    std::sort(holders.begin(), holders.end());
    std::vector<std::wstring> trusted = {L"S-1-5-18", L"S-1-5-32-544", profx::OwnSid()};
    std::sort(trusted.begin(), trusted.end());
    CHECK(holders == trusted);
    CHECK_EQ(StandardUserAccess(swap.security), ACCESS_MASK{0});

    // renamed through its handle: the tree written is VORN, the link's target is untouched, nothing is left moved
    CHECK_MESSAGE(run.exitCode == 0, Joined(run.err));
    CHECK(run.out == std::vector<std::wstring>{RestoredLine(file)});
    CHECK_MESSAGE(run.err.empty(), Joined(run.err));
    CheckSameTree(before, ReadTree(HKEY_CURRENT_USER, kKey), "restored");
    CheckSameTree(target, ReadTree(HKEY_CURRENT_USER, L"Software\\VORNtarget"), "the link's target");
    CHECK(SoftwareKeys(L"VORN-moved").empty());

    // then what a key made there normally gets: the run's account writes in it
    backupfx::CheckAsMadeThere(HKEY_CURRENT_USER, kKey);

    regfx::DeleteLink(HKEY_CURRENT_USER, L"Software\\" + swap.seen);
    Reset(kFolder);
}
