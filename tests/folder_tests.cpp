// "[ B ]" and "undo [ B ]": the VirtualStore folder moved between its two names.
#include "app.h"
#include "testing.h"

#include "handles.h"

#include <shlobj.h>

#include <map>
#include <string>
#include <vector>

namespace {

const std::wstring kFailed = L"could not rename the directory or the directory does not exist.";

std::wstring LocalAppData()
{
    wchar_t path[MAX_PATH + 1] = {};
    SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
    return path;
}

bool IsDir(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

struct FindTraits {
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) { FindClose(h); }
};
using UniqueFind = UniqueHandle<HANDLE, FindTraits>;

template <typename F>
void ForEachEntry(const std::wstring& dir, F&& f)
{
    WIN32_FIND_DATAW data;
    UniqueFind find(FindFirstFileW((dir + L"\\*").c_str(), &data));
    if (!find) return;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") f(name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    } while (FindNextFileW(find.get(), &data));
}

void RemoveTree(const std::wstring& dir)
{
    ForEachEntry(dir, [&](const std::wstring& name, bool isDir) {
        isDir ? RemoveTree(dir + L"\\" + name) : void(DeleteFileW((dir + L"\\" + name).c_str()));
    });
    RemoveDirectoryW(dir.c_str());
}

// Relative path -> file content, or "<dir>" for a folder.
using Tree = std::map<std::wstring, std::string>;

void Describe(const std::wstring& dir, const std::wstring& rel, Tree& tree)
{
    ForEachEntry(dir, [&](const std::wstring& name, bool isDir) {
        const std::wstring path = dir + L"\\" + name;
        const std::wstring key = rel.empty() ? name : rel + L"\\" + name;
        if (isDir) {
            tree[key] = "<dir>";
            Describe(path, key, tree);
            return;
        }
        UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        std::string content(GetFileSize(file.get(), nullptr), '\0');
        DWORD got = 0;
        ReadFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &got, nullptr);
        tree[key] = content;
    });
}

Tree Describe(const std::wstring& dir)
{
    Tree tree;
    if (IsDir(dir)) tree[L"."] = "<dir>";
    Describe(dir, L"", tree);
    return tree;
}

bool WriteFile(const std::wstring& path, const std::string& content)
{
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    return file && ::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
           written == content.size();
}

// A folder with nested folders and files of several names, marked with `tag`.
bool MakeFolder(const std::wstring& dir, const std::string& tag)
{
    SHCreateDirectoryExW(nullptr, (dir + L"\\Notes\\\u65e5\u672c \u00e4\u00f6\u00fc\\deep").c_str(), nullptr);
    CreateDirectoryW((dir + L"\\empty folder").c_str(), nullptr);
    return IsDir(dir) && WriteFile(dir + L"\\settings.ini", "[" + tag + "]\r\nx=1\r\n") &&
           WriteFile(dir + L"\\Notes\\\u65e5\u672c \u00e4\u00f6\u00fc\\note \u20ac.txt", tag + " unicode") &&
           WriteFile(dir + L"\\Notes\\\u65e5\u672c \u00e4\u00f6\u00fc\\deep\\.hidden", std::string(70000, 'z')) &&
           WriteFile(dir + L"\\Notes\\empty.dat", "");
}

struct Paths {
    std::wstring dir;
    std::wstring bak;
};

Paths VirtualStorePaths()
{
    const std::wstring dir = LocalAppData() + L"\\VirtualStore\\Program Files (x86)\\VORN";
    return {dir, dir + L"bak"};
}

// Presses `button` and checks the block it appends.
bool PressAndExpect(const RunningApp& app, HWND button, const std::vector<std::wstring>& block)
{
    std::vector<std::wstring> expected = app.Lines();
    expected.insert(expected.end(), block.begin(), block.end());
    app.Click(button);
    const std::vector<std::wstring> lines = app.Lines();
    return CHECK(lines == expected);
}

// Leaves only the folder, filled; returns what it holds.
Tree OnlyTheFolder(const Paths& p, const std::string& tag)
{
    RemoveTree(p.dir);
    RemoveTree(p.bak);
    return MakeFolder(p.dir, tag) ? Describe(p.dir) : Tree();
}

std::vector<std::wstring> SetAsideBlock(const Paths& p)
{
    return {L"", p.dir, L"is renamed to ..\\VORNbak"};
}
std::vector<std::wstring> RestoreBlock(const Paths& p)
{
    return {L"", p.bak, L"is renamed to ...VORN"};
}
const std::vector<std::wstring> kFailBlock = {L"", kFailed};

// Sets a User Shell Folders value for the life of the object.
class ShellFolderOverride {
public:
    ShellFolderOverride(const wchar_t* name, const std::wstring& value) : name_(name)
    {
        RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders", 0,
                      KEY_READ | KEY_WRITE, key_.put());
        DWORD size = sizeof old_;
        hadOld_ = RegQueryValueExW(key_.get(), name, nullptr, &oldType_, reinterpret_cast<BYTE*>(old_), &size) == ERROR_SUCCESS;
        oldSize_ = size;
        ok_ = RegSetValueExW(key_.get(), name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    ~ShellFolderOverride()
    {
        if (hadOld_) RegSetValueExW(key_.get(), name_, 0, oldType_, reinterpret_cast<const BYTE*>(old_), oldSize_);
        else RegDeleteValueW(key_.get(), name_);
    }
    bool ok() const { return ok_; }

private:
    const wchar_t* name_;
    UniqueKey key_;
    wchar_t old_[MAX_PATH * 2] = {};
    DWORD oldType_ = 0;
    DWORD oldSize_ = 0;
    bool hadOld_ = false;
    bool ok_ = false;
};

}  // namespace

TEST_SUITE_BEGIN("folders");

TEST_CASE("each state on disk, each button: report and disk afterwards")
{
    const Paths p = VirtualStorePaths();
    RunningApp app;
    REQUIRE(app.ok());
    CHECK_EQ(app.Lines().back(), L"\t" + p.dir);

    enum State { kOnlyFolder, kOnlyBak, kBoth, kNeither };
    struct Case {
        const char* name;
        State state;
        bool setAside;   // "[ B ]", else "undo [ B ]"
        bool succeeds;
    };
    const Case cases[] = {
        {"only the folder, [ B ]", kOnlyFolder, true, true},
        {"only the folder, undo [ B ]", kOnlyFolder, false, false},
        {"only the bak folder, [ B ]", kOnlyBak, true, false},
        {"only the bak folder, undo [ B ]", kOnlyBak, false, true},
        {"both, [ B ]", kBoth, true, false},
        {"both, undo [ B ]", kBoth, false, false},
        {"neither, [ B ]", kNeither, true, false},
        {"neither, undo [ B ]", kNeither, false, false},
    };
    for (const Case& c : cases) {
        INFO("case: " << c.name);
        RemoveTree(p.dir);
        RemoveTree(p.bak);
        if (c.state == kOnlyFolder || c.state == kBoth) MakeFolder(p.dir, "folder");
        if (c.state == kOnlyBak || c.state == kBoth) MakeFolder(p.bak, "bak");
        const Tree dirBefore = Describe(p.dir);
        const Tree bakBefore = Describe(p.bak);

        const std::vector<std::wstring> block =
            !c.succeeds ? kFailBlock : c.setAside ? SetAsideBlock(p) : RestoreBlock(p);
        CHECK(PressAndExpect(app, c.setAside ? app.button2 : app.button3, block));

        const Tree dirAfter = Describe(p.dir);
        const Tree bakAfter = Describe(p.bak);
        if (!c.succeeds) {
            CHECK_MESSAGE((dirAfter == dirBefore && bakAfter == bakBefore), "nothing changed on disk");
        } else if (c.setAside) {
            CHECK_MESSAGE((dirAfter.empty() && bakAfter == dirBefore && dirBefore.size() > 5), "moved whole to VORNbak");
        } else {
            CHECK_MESSAGE((bakAfter.empty() && dirAfter == bakBefore && bakBefore.size() > 5), "moved whole back to VORN");
        }
    }
    RemoveTree(p.dir);
    RemoveTree(p.bak);
}

TEST_CASE("[ B ] twice, then undo: back to the first state")
{
    const Paths p = VirtualStorePaths();
    const Tree first = OnlyTheFolder(p, "round trip");
    REQUIRE(first.size() > 5);

    RunningApp app;
    REQUIRE(app.ok());
    CHECK(PressAndExpect(app, app.button2, SetAsideBlock(p)));
    CHECK(PressAndExpect(app, app.button2, kFailBlock));
    CHECK(Describe(p.bak) == first);
    CHECK(PressAndExpect(app, app.button3, RestoreBlock(p)));
    CHECK(Describe(p.dir) == first);
    CHECK(!IsDir(p.bak));
    CHECK(PressAndExpect(app, app.button3, kFailBlock));
    CHECK(Describe(p.dir) == first);
    RemoveTree(p.dir);
}

TEST_CASE("a folder in use is not renamed, and is once released")
{
    const Paths p = VirtualStorePaths();
    const Tree first = OnlyTheFolder(p, "in use");
    REQUIRE(first.size() > 5);

    RunningApp app;
    REQUIRE(app.ok());
    {
        // a handle on the folder itself that does not share deletion
        UniqueFile open(CreateFileW(p.dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        REQUIRE(open);
        CHECK(PressAndExpect(app, app.button2, kFailBlock));
        CHECK(Describe(p.dir) == first);
        CHECK(!IsDir(p.bak));
    }
    CHECK(PressAndExpect(app, app.button2, SetAsideBlock(p)));
    CHECK(Describe(p.bak) == first);
    RemoveTree(p.bak);
}

TEST_CASE("without the local application data folder nothing on disk is touched")
{
    // The bare path names a folder below the root of the current drive: give
    // the program a current folder on the scratch prefix's own C: drive.
    const std::wstring bare = L"C:\\VirtualStore\\Program Files (x86)\\VORN";
    RemoveTree(bare);
    RemoveTree(bare + L"bak");
    REQUIRE(MakeFolder(bare, "not the user's"));
    const Tree first = Describe(bare);
    CreateDirectoryW(L"C:\\cleanup-test-cwd", nullptr);

    ShellFolderOverride broken(L"Local AppData", L"C:\\no|such<folder>\\Local");
    REQUIRE(broken.ok());
    {
        // the lookup really fails now
        wchar_t path[MAX_PATH + 1] = {};
        CHECK(FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)));
    }
    RunningApp app(L"C:\\cleanup-test-cwd");
    REQUIRE(app.ok());
    CHECK_EQ(app.Lines().back(), std::wstring(L"\t\\VirtualStore\\Program Files (x86)\\VORN"));
    CHECK(PressAndExpect(app, app.button2, kFailBlock));
    CHECK(PressAndExpect(app, app.button3, kFailBlock));
    CHECK(Describe(bare) == first);
    CHECK(!IsDir(bare + L"bak"));
    RemoveTree(L"C:\\VirtualStore");
}

TEST_SUITE_END();
