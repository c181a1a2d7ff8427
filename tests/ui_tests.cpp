// The window as a user meets it: start-up report, layout, keyboard, typing, closing.
#include "app.h"
#include "folderfixture.h"
#include "support/state.h"
#include "testing.h"

#include "Unit1.h"

#include <shlobj.h>

#include <string>
#include <vector>

namespace {

// The text is compared line by line, so the empty entries count as well: these are eight elements,
// and the path line makes nine.
const std::vector<std::wstring> kInstructionLines = {
    L"1) First exit VORN if it is running.",
    L"2) Press [A] first and try running VORN to check if it is resolved.",
    L"3) If not then exit VORN and try [B] also",
    L"",
    L"",
    L"button[A] : delete all VORN settings in the windows registry.",
    L"",
    L"button[B] : rename the VirtualStore directory for 'VORN' notes to 'VORNbak':",
};

// The DPI the layout is expected at: the second argument, 96 by default.
int ExpectedDpi()
{
    return th::Args().size() > 1 ? _wtoi(th::Args()[1].c_str()) : 96;
}

// MulDiv rounds to the nearest pixel instead of cutting off: the 57 pixel button width at 144 DPI
// is 85.5 and becomes 86. Sizes are scaled one by one, so sums of scaled parts can differ from a
// scaled sum.
int S(int designPixels)
{
    return MulDiv(designPixels, ExpectedDpi(), 96);
}

// The first list is taken by value and extended, so the caller's list stays as it was and calls
// can be nested to append block after block.
std::vector<std::wstring> Concat(std::vector<std::wstring> a, const std::vector<std::wstring>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::wstring> StartupLines()
{
    return Concat(kInstructionLines, {L"\t" + LocalAppData() + L"\\VirtualStore\\Program Files (x86)\\VORN"});
}

// Keys are handled by another process some time after they are sent, so the focus is polled; a
// single read could still see the control that had it before.
bool WaitForFocus(const RunningApp& app, HWND expected)
{
    return WaitUntil([&] { return app.Focus() == expected; });
}

// Waits for the report to read `expected`; whether it does.
bool WaitForLines(const RunningApp& app, const std::vector<std::wstring>& expected)
{
    return WaitUntil([&] { return app.Lines() == expected; });
}

// Gives position and size as text, so a failed check prints both rectangles readably: left 8, top
// 250, right 65, bottom 275 reads "8,250 57x25".
std::string RectText(const RECT& r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
           std::to_string(r.bottom - r.top);
}

// Takes a width and height and turns them into the right and bottom edges of a RECT. x and y are
// evaluated twice, so pass expressions without side effects.
#define CHECK_RECT(actual, x, y, w, h) CHECK_EQ(RectText(actual), RectText(RECT{x, y, (x) + (w), (y) + (h)}))

}  // namespace

TEST_SUITE_BEGIN("ui");

TEST_CASE("start-up shows the eight instructions and the VirtualStore folder after a tab")
{
    RunningApp app;
    REQUIRE(app.ok());
    const std::vector<std::wstring> lines = app.Lines();
    CHECK_EQ(lines.size(), size_t{9});
    CHECK(lines == StartupLines());
    CHECK(LocalAppData().size() > 3);
    // the path line is the last: the text ends with its line break
    const std::wstring text = app.Text();
    // Seven characters are the backslash, the four letters, and the carriage return and line feed.
    // A shorter text is compared whole, because size() - 7 would wrap round and make substr throw.
    CHECK_EQ(text.size() >= 7 ? text.substr(text.size() - 7) : text, std::wstring(L"\\VORN\r\n"));
}

TEST_CASE("keyboard: Tab order, Enter and Escape")
{
    RunningApp app;
    REQUIRE(app.ok());
    CHECK(WaitForFocus(app, app.button1));

    // Both lists start after "[ A ]" and end on it, so each loop makes a full round and leaves the
    // focus where the next step expects it.
    const std::vector<HWND> order = {app.memo1, app.button2, app.button3, app.button1};
    for (HWND next : order) {
        INFO("Tab to control " << GetDlgCtrlID(next));
        CHECK(app.SendKeys({{VK_TAB, true}, {VK_TAB, false}}));
        // Waiting after each Tab, before the next is sent, checks every stop on the way and not
        // just where the round ends.
        CHECK(WaitForFocus(app, next));
    }
    const std::vector<HWND> reverse = {app.button3, app.button2, app.memo1, app.button1};
    for (HWND previous : reverse) {
        INFO("Shift+Tab to control " << GetDlgCtrlID(previous));
        CHECK(app.SendKeys({{VK_SHIFT, true}, {VK_TAB, true}, {VK_TAB, false}, {VK_SHIFT, false}}));
        CHECK(WaitForFocus(app, previous));
    }

    // Escape clicks nothing and closes nothing: the Tab after it has moved
    // the focus once both were handled.
    CHECK(app.SendKeys({{VK_ESCAPE, true}, {VK_ESCAPE, false}, {VK_TAB, true}, {VK_TAB, false}}));
    CHECK(WaitForFocus(app, app.memo1));
    CHECK(IsWindow(app.window));
    CHECK(app.Lines() == StartupLines());
    CHECK(app.SendKeys({{VK_SHIFT, true}, {VK_TAB, true}, {VK_TAB, false}, {VK_SHIFT, false}}));
    // Required, since the Enter and Space below press whichever button has the focus; elsewhere
    // they would test something else.
    REQUIRE(WaitForFocus(app, app.button1));

    // Enter on the focused "[ A ]" clicks it, once.
    CHECK(app.SendKeys({{VK_RETURN, true}, {VK_RETURN, false}}));
    // The result is dropped because the check below reads the lines again. The wait just gives the
    // other process time to handle the key.
    WaitForLines(app, Concat(StartupLines(), kRemoved));
    CHECK(app.Lines() == Concat(StartupLines(), kRemoved));

    // Space clicks too.
    CHECK(app.SendKeys({{VK_SPACE, true}, {VK_SPACE, false}}));
    // The focus is still on the same button, and a second press appends the same block again, so
    // the expected report ends with two of them.
    WaitForLines(app, Concat(Concat(StartupLines(), kRemoved), kRemoved));
    CHECK(app.Lines() == Concat(Concat(StartupLines(), kRemoved), kRemoved));

    // Enter in the text box starts a new line there; Tab never types a tab.
    CHECK(app.SendKeys({{VK_TAB, true}, {VK_TAB, false}}));
    REQUIRE(WaitForFocus(app, app.memo1));
    const std::wstring before = app.Text();
    // With the caret at position 0 the new line lands in front of everything, which makes the
    // expected text simply a line break plus the old text.
    SendMessageW(app.memo1, EM_SETSEL, 0, 0);
    CHECK(app.SendKeys({{VK_RETURN, true}, {VK_RETURN, false}}));
    WaitUntil([&] { return app.Text() == L"\r\n" + before; });
    CHECK_EQ(app.Text(), L"\r\n" + before);
    // The focus is still in the text box, so Enter was taken as typing and did not move on to a
    // button.
    CHECK(WaitForFocus(app, app.memo1));
}

TEST_CASE("typed text stays and the next lines go after it")
{
    RunningApp app;
    REQUIRE(app.ok());
    // at the start of the box, and at its end without a line break
    SendMessageW(app.memo1, EM_SETSEL, 0, 0);
    app.Type(L"note: ");
    const LRESULT end = SendMessageW(app.memo1, WM_GETTEXTLENGTH, 0, 0);
    // Equal start and end positions select nothing and put the caret after the last character, so
    // the typing is added and replaces no text.
    SendMessageW(app.memo1, EM_SETSEL, end, end);
    app.Type(L"typed, no line break");
    app.Click(app.button1);

    std::vector<std::wstring> expected = StartupLines();
    // The start-up text ends with a line break, so what is typed at the end forms a line of its
    // own, while "note: " joins the first line.
    expected[0] = L"note: " + expected[0];
    expected.push_back(L"typed, no line break");
    expected = Concat(expected, kRemoved);
    CHECK(app.Lines() == expected);

    // typed with a line break: no extra empty line
    const LRESULT end2 = SendMessageW(app.memo1, WM_GETTEXTLENGTH, 0, 0);
    SendMessageW(app.memo1, EM_SETSEL, end2, end2);
    // The \r is the Enter key. The text then already ends with a line break, so the next block
    // must follow "second" directly.
    app.Type(L"second\r");
    app.Click(app.button1);
    expected.push_back(L"second");
    expected = Concat(expected, kRemoved);
    CHECK(app.Lines() == expected);
}

TEST_CASE("a thousand presses are kept whole, past the edit control's default limit")
{
    RunningApp app;
    REQUIRE(app.ok());
    constexpr int kPresses = 1000;
    for (int i = 0; i < kPresses; ++i) app.Click(app.button1);
    const std::vector<std::wstring> lines = app.Lines();
    // Nine start-up lines and three for each press make 3009. Required, because the loop below
    // takes iterators up to that count and would run past the end of a shorter list.
    REQUIRE_EQ(lines.size(), size_t{9 + 3 * kPresses});
    CHECK(app.Text().size() > 30000);
    int intact = 0;
    for (int i = 0; i < kPresses; ++i) {
        const std::vector<std::wstring> block(lines.begin() + 9 + 3 * i, lines.begin() + 12 + 3 * i);
        // The comparison adds 0 or 1, so a damaged report fails one check with a count instead of
        // up to a thousand checks.
        intact += block == kRemoved;
    }
    CHECK_EQ(intact, kPresses);
    // and the user can still type at the end
    const LRESULT end = SendMessageW(app.memo1, WM_GETTEXTLENGTH, 0, 0);
    SendMessageW(app.memo1, EM_SETSEL, end, end);
    // An edit control's text limit holds back what the user types, so lines added by the program
    // do not show that typing still works.
    app.Type(L"more");
    CHECK_EQ(th::Last(app.Lines()), std::wstring(L"more"));
}

TEST_CASE("closing the window ends the process with exit code 0")
{
    RunningApp app;
    REQUIRE(app.ok());
    app.Click(app.button1);
    CHECK_EQ(app.Close(), 0L);
}

TEST_SUITE_END();

TEST_SUITE_BEGIN("layout");

TEST_CASE("window and controls at the design size, scaled by the window's DPI")
{
    RunningApp app;
    REQUIRE(app.ok());
    RECT client{};
    GetClientRect(app.window, &client);
    CHECK_EQ(client.right, long{S(563)});
    CHECK_EQ(client.bottom, long{S(319)});
    CHECK_RECT(app.ClientRectOf(app.button1), S(8), S(250), S(57), S(25));
    // Each margin is rounded by itself before it is subtracted. At 96 DPI the width is 547; at 102
    // DPI it is 598 - 9 - 9 = 580, where S(547) would give 581.
    CHECK_RECT(app.ClientRectOf(app.memo1), S(8), S(8), S(563) - S(8) - S(8), S(236));
    CHECK_RECT(app.ClientRectOf(app.button2), S(8), S(281), S(57), S(25));
    CHECK_RECT(app.ClientRectOf(app.button3), S(71), S(281), S(75), S(25));

    wchar_t text[32] = {};
    const std::vector<std::pair<HWND, std::wstring>> captions = {
        {app.button1, L"[ A ]"}, {app.button2, L"[ B ]"}, {app.button3, L"undo [ B ]"}};
    for (const auto& [button, caption] : captions) {
        INFO("button " << caption);
        GetWindowTextW(button, text, 32);
        CHECK_EQ(std::wstring(text), caption);
        // push buttons, none of them the default button
        CHECK_EQ(GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK, long{BS_PUSHBUTTON});
    }
    const LONG memoStyle = GetWindowLongW(app.memo1, GWL_STYLE);
    CHECK((memoStyle & ES_MULTILINE) != 0);
    CHECK((memoStyle & ES_AUTOVSCROLL) != 0);  // follows the caret, so text past the visible box is accepted
    // With no horizontal scrolling style, an edit control wraps long lines at its right edge.
    CHECK(!(memoStyle & (ES_READONLY | WS_HSCROLL | WS_VSCROLL | ES_AUTOHSCROLL)));
    const LONG style = GetWindowLongW(app.window, GWL_STYLE);
    // The constant combines several style bits, so the masked value is compared with all of them;
    // a non-zero test would pass with just one set.
    CHECK_EQ(style & WS_OVERLAPPEDWINDOW, long{WS_OVERLAPPEDWINDOW});
}

TEST_CASE("widening the window widens the text box only")
{
    RunningApp app;
    REQUIRE(app.ok());
    const RECT memo = app.ClientRectOf(app.memo1);
    const RECT b1 = app.ClientRectOf(app.button1);
    const RECT b3 = app.ClientRectOf(app.button3);
    RECT window{};
    GetWindowRect(app.window, &window);
    RECT client{};
    GetClientRect(app.window, &client);
    // Both changes start from the original size, not from the previous step: first 150 wider, then
    // 100 narrower than at the start. The height grows by 40 each time, which must leave the text
    // box's height alone.
    for (int change : {150, -100}) {
        CAPTURE(change);
        SetWindowPos(app.window, nullptr, 0, 0, window.right - window.left + change, window.bottom - window.top + 40,
                     SWP_NOMOVE | SWP_NOZORDER);
        // Wine rescales a size set from another process at other than 96 DPI:
        // compare with the client width the window really got.
        RECT now{};
        GetClientRect(app.window, &now);
        const int delta = now.right - client.right;
        // With a delta of 0 the checks below would pass for a window that was never resized.
        CHECK_MESSAGE(delta != 0, "the window was resized: client width " << client.right << " -> " << now.right);
        const RECT m = app.ClientRectOf(app.memo1);
        CHECK_RECT(m, memo.left, memo.top, memo.right - memo.left + delta, memo.bottom - memo.top);
        CHECK_EQ(RectText(app.ClientRectOf(app.button1)), RectText(b1));
        CHECK_EQ(RectText(app.ClientRectOf(app.button3)), RectText(b3));
    }
}

TEST_CASE("fonts: Tahoma, 11 pixels for the window and 13 for the text box, scaled")
{
    // Built in this process: font handles are not readable across processes.
    TForm1 form;
    REQUIRE(form.Create(GetModuleHandleW(nullptr)));
    struct Expect {
        HWND control;
        int height;
    };
    for (const Expect& e : {Expect{form.Button1, -11}, Expect{form.Button3, -11}, Expect{form.Memo1, -13}}) {
        INFO("control " << GetDlgCtrlID(e.control));
        const auto font = reinterpret_cast<HFONT>(SendMessageW(e.control, WM_GETFONT, 0, 0));
        LOGFONTW lf{};
        // GetObjectW returns the number of bytes it filled in, and 0 for a handle that is no font,
        // so a control without a font of its own stops here.
        REQUIRE(GetObjectW(font, sizeof lf, &lf) == sizeof lf);
        CHECK_EQ(std::wstring(lf.lfFaceName), std::wstring(L"Tahoma"));
        // A negative lfHeight asks for a character height without internal leading. The size is
        // scaled as a positive number and then negated: 11 at 144 DPI is 16.5, rounded to 17, so
        // -17.
        CHECK_EQ(lf.lfHeight, long{-S(-e.height)});
        CHECK_EQ(lf.lfWeight, long{FW_NORMAL});
        CHECK_FALSE(lf.lfItalic);
        CHECK_FALSE(lf.lfUnderline);
        CHECK_FALSE(lf.lfStrikeOut);

        // the face really used for drawing, read from the font file itself
        HDC dc = GetDC(e.control);
        const HGDIOBJ old = SelectObject(dc, font);
        // Called without a buffer, the function returns the bytes needed, names included. It
        // returns 0 for a font without outlines, which leaves the buffer empty and gotMetrics
        // false.
        std::vector<BYTE> buffer(GetOutlineTextMetricsW(dc, 0, nullptr));
        auto* otm = reinterpret_cast<OUTLINETEXTMETRICW*>(buffer.data());
        const bool gotMetrics = !buffer.empty() && GetOutlineTextMetricsW(dc, static_cast<UINT>(buffer.size()), otm);
        // The old font goes back before the device context is released, and the check on
        // gotMetrics waits until after both, so a failure leaves nothing held.
        SelectObject(dc, old);
        ReleaseDC(e.control, dc);
        REQUIRE(gotMetrics);
        // otmpFamilyName has a pointer type but holds a byte offset from the start of the
        // structure, so it is added to the start of the buffer.
        const auto family =
            reinterpret_cast<const wchar_t*>(buffer.data() + reinterpret_cast<UINT_PTR>(otm->otmpFamilyName));
        CHECK_EQ(std::wstring(family), std::wstring(L"Tahoma"));
    }
    // the report has no length limit
    CHECK(static_cast<DWORD>(SendMessageW(form.Memo1, EM_GETLIMITTEXT, 0, 0)) >= 0x7FFFFFFEu);
    // the system's button-face colour behind the controls
    CHECK_EQ(GetClassLongPtrW(form.Handle(), GCLP_HBRBACKGROUND), ULONG_PTR{COLOR_BTNFACE + 1});
}

TEST_CASE("moving to a screen of another DPI rescales the layout and the fonts")
{
    // Wine never sends WM_DPICHANGED: send it as Windows does, in this process.
    TForm1 form;
    REQUIRE(form.Create(GetModuleHandleW(nullptr)));
    // The new DPI must differ from the current one, or nothing would have to be rescaled: 96 goes
    // to 192, any other value to 96.
    const int newDpi = ExpectedDpi() == 96 ? 192 : 96;
    auto N = [&](int v) { return MulDiv(v, newDpi, 96); };
    RECT window{};
    GetWindowRect(form.Handle(), &window);
    // The corner stays and the outer size is scaled by the ratio of the two DPIs: going from 96 to
    // 192, a width of 600 becomes 1200.
    RECT suggested{window.left, window.top, window.left + MulDiv(window.right - window.left, newDpi, ExpectedDpi()),
                   window.top + MulDiv(window.bottom - window.top, newDpi, ExpectedDpi())};
    // The window belongs to this thread, so the message has been handled when the call returns and
    // no waiting is needed.
    SendMessageW(form.Handle(), WM_DPICHANGED, MAKEWPARAM(newDpi, newDpi), reinterpret_cast<LPARAM>(&suggested));

    RECT now{};
    GetWindowRect(form.Handle(), &now);
    CHECK_EQ(RectText(now), RectText(suggested));
    RECT client{};
    GetClientRect(form.Handle(), &client);
    auto rectOf = [&](HWND control) {
        RECT rc{};
        GetWindowRect(control, &rc);
        // Converts from screen to client coordinates, treating the RECT as two points, its
        // top-left and bottom-right corners.
        MapWindowPoints(nullptr, form.Handle(), reinterpret_cast<POINT*>(&rc), 2);
        return rc;
    };
    CHECK_RECT(rectOf(form.Button1), N(8), N(250), N(57), N(25));
    // The client width is measured, not taken as N(563), because the suggested rectangle includes
    // the frame, which need not scale exactly with the rest.
    CHECK_RECT(rectOf(form.Memo1), N(8), N(8), client.right - N(8) - N(8), N(236));
    CHECK_RECT(rectOf(form.Button2), N(8), N(281), N(57), N(25));
    CHECK_RECT(rectOf(form.Button3), N(71), N(281), N(75), N(25));
    for (const auto& [control, height] : {std::pair{form.Button1, 11}, std::pair{form.Memo1, 13}}) {
        INFO("control " << GetDlgCtrlID(control));
        LOGFONTW lf{};
        GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof lf, &lf);
        const long expected = -N(height);  // outside the check: the analyzer loses bindings captured in it
        CHECK_EQ(lf.lfHeight, expected);
        CHECK_EQ(std::wstring(lf.lfFaceName), std::wstring(L"Tahoma"));
    }
}

TEST_SUITE_END();
