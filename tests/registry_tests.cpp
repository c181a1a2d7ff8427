// Removing the settings key: the whole tree beneath it, nothing outside it.
#include "app.h"
#include "clirun.h"
#include "testing.h"
#include "regfixture.h"
#include "support/state.h"

#include "actions.h"
#include "commandline.h"
#include "folderfixture.h"
#include "output.h"
#include "regtree.h"
#include "userpass.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace regfx;

namespace {

// Keys around the settings key that must never change.
void CreateNeighbours(HKEY root)
{
    for (const wchar_t* path : {L"Software\\VORNx", L"Software\\VORNx\\Inner", L"Software\\VOR", L"Software\\VORN_",
                                L"Software\\Other\\VORN", L"Outside\\Target\\Deep"})
        CreateKey(root, path);
}

struct TreeCase {
    const char* name;
    std::function<th::Step(HKEY root, const std::wstring& rootNative)> build;
    bool expectedResult;
    std::vector<std::wstring> remaining;  // keys beneath the scratch root that must still exist
    std::vector<std::wstring> gone;       // keys that must be gone
};

std::wstring Repeat(const std::wstring& s, size_t n)
{
    std::wstring out;
    while (out.size() < n) out += s;
    return out.substr(0, n);
}

const std::wstring kLongName = Repeat(L"long\u00e9name", 255);

const std::vector<TreeCase>& Cases()
{
    static const std::vector<TreeCase> cases = {
        {"key absent", [](HKEY, const std::wstring&) { return th::Step(); }, true, {}, {kKey}},
        {"three levels deep, values at every level",
         [](HKEY root, const std::wstring&) {
             th::Step ok = CreateKey(root, kKey);
             ok &= CreateKey(root, L"Software\\VORN\\A\\B\\C");
             ok &= CreateKey(root, L"Software\\VORN\\A\\B2");
             ok &= CreateKey(root, L"Software\\VORN\\A2");
             ok &= CreateKey(root, L"Software\\VORN\\A\\B\\C2", false);
             return ok;
         },
         true,
         {},
         {kKey}},
        {"empty key", [](HKEY root, const std::wstring&) { return CreateKey(root, kKey, false); }, true, {}, {kKey}},
        {"unicode and 255-character names",
         [](HKEY root, const std::wstring&) {
             th::Step ok = CreateKey(root, L"Software\\VORN\\\u65e5\u672c\u8a9e\\\u00c4rger \U0001F600");
             ok &= CreateKey(root, L"Software\\VORN\\" + kLongName + L"\\" + kLongName);
             ok &= CreateKey(root, L"Software\\VORN\\sp ace.dot\\x");
             return ok;
         },
         true,
         {},
         {kKey}},
        {"10,000 siblings",
         [](HKEY root, const std::wstring&) {
             UniqueKey vorn;
             th::Step ok =
                 th::Status(RegCreateKeyExW(root, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, vorn.put(), nullptr),
                            L"RegCreateKeyExW " + std::wstring(kKey));
             for (int i = 0; i < 10000 && ok; ++i) {
                 UniqueKey child;
                 const std::wstring name = L"sibling" + std::to_wstring(i);
                 ok = th::Status(
                     RegCreateKeyExW(vorn.get(), name.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, child.put(), nullptr),
                     L"RegCreateKeyExW " + name);
             }
             return ok;
         },
         true,
         {},
         {kKey}},
        {"the registry's full depth of 512 levels",
         [](HKEY root, const std::wstring&) {
             UniqueKey key;
             th::Step ok =
                 th::Status(RegCreateKeyExW(root, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
                            L"RegCreateKeyExW " + std::wstring(kKey));
             for (int depth = 0; depth < 512 && ok; ++depth) {
                 UniqueKey child;
                 ok = th::Status(
                     RegCreateKeyExW(key.get(), L"d", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, child.put(), nullptr),
                     L"RegCreateKeyExW level " + std::to_wstring(depth + 1));
                 key = std::move(child);
             }
             return ok;
         },
         true,
         {},
         {kKey}},
        // Wine enforces a DACL that denies reading, not one that denies DELETE:
        // a subkey that cannot be deleted is one with children that cannot be listed.
        {"a subkey that cannot be deleted: its siblings go, the key stays",
         [](HKEY root, const std::wstring&) {
             th::Step ok = CreateKey(root, L"Software\\VORN\\A\\B");
             ok &= CreateKey(root, L"Software\\VORN\\Locked\\Child");
             ok &= CreateKey(root, L"Software\\VORN\\Z\\Y");
             ok &= DenyRead(root, L"Software\\VORN\\Locked");
             return ok;
         },
         false,
         {kKey, L"Software\\VORN\\Locked", L"Software\\VORN\\Locked\\Child"},
         {L"Software\\VORN\\A", L"Software\\VORN\\Z"}},
        {"the key itself unreadable, with children: still there, so not removed",
         [](HKEY root, const std::wstring&) {
             th::Step ok = CreateKey(root, L"Software\\VORN\\Child");
             ok &= DenyRead(root, kKey);
             return ok;
         },
         false,
         {kKey, L"Software\\VORN\\Child"},
         {}},
        {"the key itself unreadable, without children: deleted, so removed",
         [](HKEY root, const std::wstring&) {
             th::Step ok = CreateKey(root, kKey);
             ok &= DenyRead(root, kKey);
             return ok;
         },
         true,
         {},
         {kKey}},
        {"a link inside the tree: removed as a link, its target kept whole",
         [](HKEY root, const std::wstring& native) {
             th::Step ok = CreateKey(root, L"Software\\VORN\\Sub");
             ok &= CreateLink(root, L"Software\\VORN\\Sub\\Link", native + L"\\Outside\\Target");
             ok &= CreateLink(root, L"Software\\VORN\\TopLink", native + L"\\Outside");
             return ok;
         },
         true,
         {L"Outside\\Target\\Deep"},
         {kKey}},
        // A name from enumeration holds what the registry holds: "A\0B" opened
        // as a C string would be its sibling "A".
        {"a subkey named with a NUL beside the name before it: both go",
         [](HKEY root, const std::wstring&) {
             th::Step ok = CreateKey(root, L"Software\\VORN\\A");
             ok &= CreateCountedKey(root, kKey, std::wstring_view(L"A\0B", 3));
             ok &= CreateCountedKey(root, kKey, std::wstring_view(L"Z\0", 2));
             return ok;
         },
         true,
         {},
         {kKey}},
        {"the key itself a link: only the link goes",
         [](HKEY root, const std::wstring& native) { return CreateLink(root, kKey, native + L"\\Outside\\Target"); },
         true,
         {L"Outside\\Target\\Deep"},
         {kKey}},
    };
    return cases;
}

// Builds each case in its own scratch hive, deletes, and checks the result,
// the keys that must remain or go, and that nothing outside the key changed.
// Failures end only this case (CHECK and return, not REQUIRE): the others still run.
void RunCase(const TreeCase& c, int index, const std::function<bool()>& remove)
{
    ScratchHive hive(L"case" + std::to_wstring(index), true);
    if (!CHECK(hive.made())) return;
    HKEY root = HKEY_CURRENT_USER;  // redirected to the scratch hive
    CreateNeighbours(root);
    if (!CHECK(c.build(root, hive.NativePath()))) return;
    const Snapshot outside = Without(Take(root), kKey);

    const bool result = remove();
    CHECK_EQ(result, c.expectedResult);
    CHECK_MESSAGE(result == !Exists(root, kKey), "reported removed exactly when the key is gone");
    for (const std::wstring& path : c.remaining) CHECK_MESSAGE(Exists(root, path), "still exists: " << path);
    for (const std::wstring& path : c.gone) CHECK_MESSAGE(!Exists(root, path), "gone: " << path);
    const Snapshot after = Without(Take(root), kKey);
    CHECK_MESSAGE(after == outside, "nothing outside the key changed");

    // a second removal agrees with the first
    if (result) CHECK_MESSAGE(remove(), "a second removal reports removed");

    // unlock what the case locked, so that the scratch hive can be removed
    AllowAll(root, L"Software\\VORN\\Locked");
    AllowAll(root, kKey);
}

// A random tree beneath the key: random width, depth, names and values, and
// links to keys outside it.
void BuildRandomTree(std::mt19937& rng, HKEY key, const std::wstring& rootNative, int depth, int& budget)
{
    static const std::wstring alphabet = L"abcXYZ019 _.-\u00e4\u00df\u4e2d\u0416";
    std::uniform_int_distribution<int> width(0, depth == 0 ? 6 : 4);
    const int n = width(rng);
    for (int i = 0; i < n && budget > 0; ++i) {
        std::wstring name;
        const int len = std::uniform_int_distribution<int>(1, rng() % 8 == 0 ? 255 : 12)(rng);
        for (int j = 0; j < len; ++j) name += alphabet[rng() % alphabet.size()];
        name += std::to_wstring(i);  // siblings differ
        if (name.size() > 255) name = name.substr(name.size() - 255);
        --budget;
        if (rng() % 7 == 0) {
            const std::wstring target = rng() % 2 ? L"\\Outside\\Target" : L"\\Software\\VORNx";
            CreateLink(key, name, rootNative + target);
            continue;
        }
        UniqueKey child;
        if (RegCreateKeyExW(key, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, child.put(), nullptr)) continue;
        if (rng() % 2) {
            const DWORD v = rng();
            RegSetValueExW(child.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        }
        if (depth < 6 && rng() % 3) BuildRandomTree(rng, child.get(), rootNative, depth + 1, budget);
    }
}

}  // namespace

TEST_SUITE_BEGIN("registry");

TEST_CASE("deletion cases, each checked against the registry afterwards")
{
    int index = 0;
    for (const TreeCase& c : Cases()) {
        SUBCASE(c.name)
        {
            RunCase(c, index, [] { return DeleteRegistryTree(HKEY_CURRENT_USER, kKey); });
        }
        ++index;
    }
}

TEST_CASE("random trees with links out of them: nothing left beneath, nothing changed outside")
{
    unsigned seed = 20261215;
    wchar_t env[32] = {};
    if (GetEnvironmentVariableW(L"CLEANUP_TEST_SEED", env, 32)) seed = static_cast<unsigned>(_wtoi(env));
    MESSAGE("random trees: seed " << seed << " (CLEANUP_TEST_SEED=" << seed << " replays them)");
    INFO("seed " << seed << " (CLEANUP_TEST_SEED)");
    std::mt19937 rng(seed);

    ScratchHive hive(L"random", true);
    REQUIRE(hive.made());
    HKEY root = HKEY_CURRENT_USER;
    CreateNeighbours(root);
    int failures = 0;
    for (int tree = 0; tree < 300 && failures < 3; ++tree) {
        UniqueKey vorn;
        REQUIRE(th::Status(RegCreateKeyExW(root, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, vorn.put(), nullptr),
                           L"RegCreateKeyExW"));
        int budget = 60;
        BuildRandomTree(rng, vorn.get(), hive.NativePath(), 0, budget);
        vorn.reset();
        const Snapshot outside = Without(Take(root), kKey);
        const bool ok = DeleteRegistryTree(root, kKey) && !Exists(root, kKey) && Without(Take(root), kKey) == outside;
        if (!CHECK_MESSAGE(ok, "random tree " << tree << " deleted exactly")) ++failures;
    }
}

TEST_CASE("the current user's Software a registry link: [ A ] and /A follow nothing and say so")
{
    // asked before the redirection: the shell writes its folders to the current user's registry
    const std::wstring dir = LocalAppData() + L"\\CleanupVORNTests-link";
    // the decoy: a VORN outside the (redirected) current user's registry, which must survive
    ScratchHive decoy(L"decoy", false);
    REQUIRE(CreateKey(decoy.get(), L"VORN\\Settings\\Deep"));
    const Snapshot decoyBefore = Take(decoy.get());
    ScratchHive hive(L"linked", true);
    REQUIRE(hive.made());
    struct Link {
        HKEY root;
        th::Step ok;
        ~Link() { DeleteLink(root, L"Software"); }
    } link{hive.get(), CreateLink(hive.get(), L"Software", decoy.NativePath())};
    REQUIRE(link.ok);

    // the window's [ A ]
    CHECK_FALSE(RemoveSettings());
    CHECK(Take(decoy.get()) == decoyBefore);

    // the command line's /A with a backup, for the current user: its lines on standard output
    RemoveTree(dir);
    REQUIRE(th::MakeDir(dir));
    Command command;
    command.removeSettings = true;
    command.backupFile = dir + L"\\backups\\";
    SYSTEMTIME now;
    GetLocalTime(&now);
    Outcome outcome;
    {
        const UniqueFile out(
            CreateFileW((dir + L"\\out.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr));
        const UniqueFile err(
            CreateFileW((dir + L"\\err.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr));
        REQUIRE((out && err));
        const HANDLE oldOut = GetStdHandle(STD_OUTPUT_HANDLE), oldErr = GetStdHandle(STD_ERROR_HANDLE);
        SetStdHandle(STD_OUTPUT_HANDLE, out.get());
        SetStdHandle(STD_ERROR_HANDLE, err.get());
        {
            Output lines;
            outcome = Act(command, now, UserState{}, lines);
        }
        SetStdHandle(STD_OUTPUT_HANDLE, oldOut);
        SetStdHandle(STD_ERROR_HANDLE, oldErr);
    }
    CHECK(outcome.failed);
    CHECK_FALSE(outcome.changed);
    CHECK_EQ(ReadWholeFile(dir + L"\\out.txt"), std::string("\r\n"
                                                            "Registry key \"HKEY_CURRENT_USER\\Software\\VORN\"\r\n"
                                                            "could not be removed\r\n"
                                                            "Registry key \"HKEY_CURRENT_USER\\Software\" is a link: "
                                                            "nothing was touched\r\n"));
    CHECK_EQ(ReadWholeFile(dir + L"\\err.txt"), std::string());
    CHECK_FALSE(IsDir(dir + L"\\backups"));
    CHECK(Take(decoy.get()) == decoyBefore);
    RemoveTree(dir);
}

// The tests' own clean start: what a failed case leaves below the settings
// key (links, dangling or not; a key that denies reading) never stays for the
// next case, and a link's target outside the key is left as it was.
TEST_CASE("the clean start removes links below the settings key as links and keeps their targets")
{
    REQUIRE(CreateKey(HKEY_CURRENT_USER, L"Software\\VORNtarget\\inner"));
    REQUIRE(th::Status(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\VORNtarget", L"kept", REG_SZ, L"x", 4),
                       L"RegSetKeyValueW HKCU\\Software\\VORNtarget"));
    UniqueKey target;
    REQUIRE(th::Status(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\VORNtarget", 0, KEY_READ, target.put()),
                       L"RegOpenKeyExW HKCU\\Software\\VORNtarget"));
    const std::wstring native = NativePath(target.get());
    REQUIRE(CreateLink(HKEY_CURRENT_USER, L"Software\\VORN\\Sub\\Live", native));
    REQUIRE(CreateLink(HKEY_CURRENT_USER, L"Software\\VORN\\Dangling", native + L"\\gone"));
    REQUIRE(CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\Locked\\Child"));
    REQUIRE(DenyRead(HKEY_CURRENT_USER, L"Software\\VORN\\Locked"));
    const Snapshot targetBefore = Take(target.get());

    CHECK(ClearState());
    CHECK_MESSAGE(!Exists(HKEY_CURRENT_USER, kKey), LeftOver());
    CHECK(Take(target.get()) == targetBefore);
    CHECK(Exists(HKEY_CURRENT_USER, L"Software\\VORNtarget\\inner"));
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VORNtarget");
}

TEST_SUITE_END();

namespace {

// HKEY_CURRENT_USER\Software a registry link to the native path `target` for
// the life of the object, for the programs this test starts: the real key is
// copied aside with its access list, deleted, and made again from the copy.
class SoftwareLinked {
public:
    explicit SoftwareLinked(const std::wstring& target)
    {
        RegDeleteTreeW(HKEY_CURRENT_USER, kSaved);
        UniqueKey software;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", REG_OPTION_OPEN_LINK, KEY_READ | READ_CONTROL,
                          software.put()) != ERROR_SUCCESS ||
            RegCreateKeyExW(HKEY_CURRENT_USER, kSaved, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, saved_.put(), nullptr) !=
                ERROR_SUCCESS)
            return;
        DWORD size = 0;
        RegGetKeySecurity(software.get(), DACL_SECURITY_INFORMATION, nullptr, &size);
        security_.resize(size);
        savedOk_ =
            size > 0 &&
            RegGetKeySecurity(software.get(), DACL_SECURITY_INFORMATION, security_.data(), &size) == ERROR_SUCCESS &&
            RegCopyTreeW(software.get(), nullptr, saved_.get()) == ERROR_SUCCESS;
        software.reset();
        ok_ = savedOk_ && RegDeleteTreeW(HKEY_CURRENT_USER, L"Software") == ERROR_SUCCESS &&
              CreateLink(HKEY_CURRENT_USER, L"Software", target);
    }
    ~SoftwareLinked()
    {
        if (!savedOk_) return;
        DeleteLink(HKEY_CURRENT_USER, L"Software");
        UniqueKey software;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, software.put(),
                            nullptr) == ERROR_SUCCESS) {
            RegSetKeySecurity(software.get(), DACL_SECURITY_INFORMATION, security_.data());
            if (RegCopyTreeW(saved_.get(), nullptr, software.get()) != ERROR_SUCCESS) return;  // the copy stays
        }
        saved_.reset();
        RegDeleteTreeW(HKEY_CURRENT_USER, kSaved);
    }
    SoftwareLinked(const SoftwareLinked&) = delete;
    SoftwareLinked& operator=(const SoftwareLinked&) = delete;
    bool ok() const { return ok_; }

private:
    static constexpr wchar_t kSaved[] = L"CleanupVORNTests saved Software";
    UniqueKey saved_;
    std::vector<BYTE> security_;
    bool savedOk_ = false;
    bool ok_ = false;
};

}  // namespace

TEST_CASE("the current user's Software a registry link, through the program: /A exit 1 and the line, /check "
          "cannot check the key" *
          doctest::test_suite("registry-e2e"))
{
    // the decoy, outside Software: a VORN of its own, which must survive
    constexpr wchar_t kDecoy[] = L"CleanupVORNTests decoy";
    RegDeleteTreeW(HKEY_CURRENT_USER, kDecoy);
    const Snapshot softwareBefore = Without(Take(HKEY_CURRENT_USER), L"Software\\Wine");
    REQUIRE(CreateKey(HKEY_CURRENT_USER, std::wstring(kDecoy) + L"\\VORN\\Settings\\Deep"));
    UniqueKey decoy, decoyVorn;
    REQUIRE(RegOpenKeyExW(HKEY_CURRENT_USER, kDecoy, 0, KEY_READ, decoy.put()) == ERROR_SUCCESS);
    // Wine's programs write their own settings below the linked Software: the decoy's VORN is what must stay
    REQUIRE(RegOpenKeyExW(decoy.get(), L"VORN", 0, KEY_READ, decoyVorn.put()) == ERROR_SUCCESS);
    const Snapshot decoyBefore = Take(decoyVorn.get());
    const std::wstring linkLine = L"Registry key \"HKEY_CURRENT_USER\\Software\" is a link: nothing was touched";
    {
        const SoftwareLinked linked(NativePath(decoy.get()));
        REQUIRE(linked.ok());
        const CliRun run = RunCli(L"/A");
        CHECK_MESSAGE(run.exitCode == 1, Joined(run.err));
        CHECK_MESSAGE(run.out == Lines({kNotRemoved, {linkLine}}), Joined(run.out));
        CHECK_MESSAGE(run.err.empty(), Joined(run.err));
        CHECK(Take(decoyVorn.get()) == decoyBefore);

        const CliRun check = RunCli(L"/check");
        CHECK_EQ(check.exitCode, 1L);
        CHECK_MESSAGE((!check.out.empty() && check.out[0] == kKeyLine + L" cannot be checked"), Joined(check.out));
        CHECK_MESSAGE(check.err == std::vector<std::wstring>{linkLine}, Joined(check.err));
        CHECK(Take(decoyVorn.get()) == decoyBefore);
    }
    // Software as it was, but for what Wine keeps below Software\Wine
    decoyVorn.reset();
    decoy.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, kDecoy);
    CHECK(Without(Take(HKEY_CURRENT_USER), L"Software\\Wine") == softwareBefore);
}

TEST_CASE("[ A ] in the real window: report lines and the registry afterwards" * doctest::test_suite("registry-e2e"))
{
    // The scratch prefix's own HKEY_CURRENT_USER, as the program sees it.
    HKEY root = HKEY_CURRENT_USER;
    UniqueKey software;
    REQUIRE(th::Status(RegOpenKeyExW(root, L"Software", 0, KEY_READ, software.put()), L"RegOpenKeyExW"));
    const std::wstring softwareNative = NativePath(software.get());
    CreateKey(root, L"Software\\VORNLinkTarget\\Inner");
    CreateKey(root, L"Software\\VORNx\\Inner");

    RunningApp app;
    REQUIRE(app.ok());
    std::vector<std::wstring> expected = app.Lines();
    auto press = [&](const std::vector<std::wstring>& block) {
        app.Click(app.button1);
        expected.insert(expected.end(), block.begin(), block.end());
        return app.Lines() == expected;
    };

    // a tree with values, deep keys and a link out of it
    REQUIRE(CreateKey(root, L"Software\\VORN\\Settings\\Window\\Position"));
    REQUIRE(CreateKey(root, L"Software\\VORN\\Recent"));
    REQUIRE(CreateLink(root, L"Software\\VORN\\Recent\\Link", softwareNative + L"\\VORNLinkTarget"));
    // Wine keeps volatile settings of its own under Software\Wine
    auto outsideNow = [&] { return Without(Without(Take(root), kKey), L"Software\\Wine"); };
    const Snapshot outside = outsideNow();
    CHECK(press(kRemoved));
    CHECK(!Exists(root, kKey));
    CHECK(outsideNow() == outside);
    CHECK(Exists(root, L"Software\\VORNLinkTarget\\Inner"));

    // nothing there: removed again
    CHECK(press(kRemoved));

    // a subkey that cannot be deleted
    REQUIRE(CreateKey(root, L"Software\\VORN\\Free"));
    REQUIRE(CreateKey(root, L"Software\\VORN\\Locked\\Child"));
    REQUIRE(DenyRead(root, L"Software\\VORN\\Locked"));
    CHECK(press(kNotRemoved));
    CHECK(Exists(root, L"Software\\VORN\\Locked\\Child"));
    CHECK(!Exists(root, L"Software\\VORN\\Free"));

    // unlocked, the next press removes it
    REQUIRE(AllowAll(root, L"Software\\VORN\\Locked"));
    CHECK(press(kRemoved));
    CHECK(!Exists(root, kKey));
    CHECK_EQ(app.Close(), 0L);
}
