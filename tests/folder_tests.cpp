// "[ B ]" and "undo [ B ]": the VirtualStore folder moved between its two names.
#include "app.h"
#include "folderfixture.h"
#include "support/state.h"
#include "testing.h"

#include "handles.h"

#include <shlobj.h>

#include <string>
#include <vector>

namespace {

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
Tree OnlyTheFolder(const Paths& p)
{
    return SetFolders(kOnlyDir) ? Describe(p.dir) : Tree();
}

}  // namespace

TEST_SUITE_BEGIN("folders");

TEST_CASE("each state on disk, each button: report and disk afterwards")
{
    const Paths p = VirtualStorePaths();
    RunningApp app;
    REQUIRE(app.ok());
    CHECK_EQ(th::Last(app.Lines()), L"\t" + p.dir);

    struct Case {
        const char* name;
        Folders state;
        bool setAside;  // "[ B ]", else "undo [ B ]"
        bool succeeds;
    };
    const Case cases[] = {
        {"only the folder, [ B ]", kOnlyDir, true, true},
        {"only the folder, undo [ B ]", kOnlyDir, false, false},
        {"only the bak folder, [ B ]", kOnlyBak, true, false},
        {"only the bak folder, undo [ B ]", kOnlyBak, false, true},
        {"both, [ B ]", kBoth, true, false},
        {"both, undo [ B ]", kBoth, false, false},
        {"neither, [ B ]", kNeither, true, false},
        {"neither, undo [ B ]", kNeither, false, false},
    };
    for (const Case& c : cases) {
        INFO("case: " << c.name);
        REQUIRE(SetFolders(c.state));
        const Tree dirBefore = Describe(p.dir);
        const Tree bakBefore = Describe(p.bak);

        const std::vector<std::wstring> block = !c.succeeds  ? kRenameFailedBlock
                                                : c.setAside ? SetAsideBlock()
                                                             : RestoreBlock();
        CHECK(PressAndExpect(app, c.setAside ? app.button2 : app.button3, block));

        const Tree dirAfter = Describe(p.dir);
        const Tree bakAfter = Describe(p.bak);
        if (!c.succeeds) {
            CHECK_MESSAGE((dirAfter == dirBefore && bakAfter == bakBefore), "nothing changed on disk");
        } else if (c.setAside) {
            CHECK_MESSAGE((dirAfter.empty() && bakAfter == dirBefore && dirBefore.size() > 5),
                          "moved whole to VORNbak");
        } else {
            CHECK_MESSAGE((bakAfter.empty() && dirAfter == bakBefore && bakBefore.size() > 5),
                          "moved whole back to VORN");
        }
    }
    RemoveTree(p.dir);
    RemoveTree(p.bak);
}

TEST_CASE("[ B ] twice, then undo: back to the first state")
{
    const Paths p = VirtualStorePaths();
    const Tree first = OnlyTheFolder(p);
    REQUIRE(first.size() > 5);

    RunningApp app;
    REQUIRE(app.ok());
    CHECK(PressAndExpect(app, app.button2, SetAsideBlock()));
    CHECK(PressAndExpect(app, app.button2, kRenameFailedBlock));
    CHECK(Describe(p.bak) == first);
    CHECK(PressAndExpect(app, app.button3, RestoreBlock()));
    CHECK(Describe(p.dir) == first);
    CHECK(!IsDir(p.bak));
    CHECK(PressAndExpect(app, app.button3, kRenameFailedBlock));
    CHECK(Describe(p.dir) == first);
    RemoveTree(p.dir);
}

TEST_CASE("a folder in use is not renamed, and is once released")
{
    const Paths p = VirtualStorePaths();
    const Tree first = OnlyTheFolder(p);
    REQUIRE(first.size() > 5);

    RunningApp app;
    REQUIRE(app.ok());
    {
        // a handle on the folder itself that does not share deletion
        UniqueFile open(CreateFileW(p.dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        REQUIRE(open);
        CHECK(PressAndExpect(app, app.button2, kRenameFailedBlock));
        CHECK(Describe(p.dir) == first);
        CHECK(!IsDir(p.bak));
    }
    CHECK(PressAndExpect(app, app.button2, SetAsideBlock()));
    CHECK(Describe(p.bak) == first);
    RemoveTree(p.bak);
}

TEST_CASE("without the local application data folder nothing on disk is touched")
{
    // The bare path names a folder below the root of the current drive: give
    // the program a current folder on the scratch prefix's own C: drive.
    const NoLocalAppData broken;
    REQUIRE(broken.ok());
    const std::wstring& bare = broken.bare;
    const Tree first = Describe(bare);
    {
        // the lookup really fails now
        wchar_t path[MAX_PATH + 1] = {};
        CHECK(FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)));
    }
    RunningApp app(broken.cwd.c_str());
    REQUIRE(app.ok());
    CHECK_EQ(th::Last(app.Lines()), std::wstring(L"\t\\VirtualStore\\Program Files (x86)\\VORN"));
    CHECK(PressAndExpect(app, app.button2, kRenameFailedBlock));
    CHECK(PressAndExpect(app, app.button3, kRenameFailedBlock));
    CHECK(Describe(bare) == first);
    CHECK(!IsDir(bare + L"bak"));
}

TEST_SUITE_END();
