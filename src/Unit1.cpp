/*
 * Builds the main window from a table of controls and turns its messages into cleanup actions.
 * Create passes `this` to CreateWindowExW, and WindowProc keeps it in the window's user data and
 * routes messages to HandleMessage. Fonts, positions and window size derive from dpi_, so it has
 * to be set before they are computed. Button clicks arrive as WM_COMMAND, run an action and append
 * its lines to Memo1. Tab and Enter work only if the message loop offers each message to
 * PreTranslateMessage before dispatching it.
 */
#include "Unit1.h"

#include "actions.h"
#include "report.h"

#include <algorithm>

namespace {

constexpr wchar_t kClassName[] = L"TForm1";
constexpr wchar_t kCaption[] = L"Cleanup " PRODUCT L" settings and files";

constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kWindowExStyle = 0;

// The layout at 96 DPI.
constexpr int kDesignClientWidth = 563;
constexpr int kDesignClientHeight = 319;
constexpr int kWindowFontHeight = -11;
constexpr int kMemoFontHeight = -13;
constexpr wchar_t kFontFace[] = L"Tahoma";

// The values count up from 101, so Memo1 is 102 and the other two buttons are 103 and 104.
// OnCommand tells the buttons apart by them.
enum ControlId {
    kIdButton1 = 101,
    kIdMemo1,
    kIdButton2,
    kIdButton3
};

// One row of the layout, in pixels at 96 DPI. `field` is a pointer to member, so the loops over
// kControls can store and fetch the handle of each control through `this->*spec.field`.
struct ControlSpec {
    HWND TForm1::* field;
    int id;
    const wchar_t* className;
    const wchar_t* text;
    int left, top, width, height;
    DWORD style;
    DWORD exStyle;
    bool anchorRight;  // keeps its distance to the right edge: widens with the window
    bool memoFont;
};

// Creation order, which is also the tab order.
constexpr DWORD kButtonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
// Without ES_AUTOHSCROLL long lines wrap at the memo's width, so they rewrap when the window is
// widened. ES_WANTRETURN lets Enter break a line.
constexpr DWORD kMemoStyle =
    WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_LEFT | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
const ControlSpec kControls[] = {
    {&TForm1::Button1, kIdButton1, L"BUTTON", L"[ A ]", 8, 250, 57, 25, kButtonStyle, 0, false, false},
    {&TForm1::Memo1, kIdMemo1, L"EDIT", L"", 8, 8, 547, 236, kMemoStyle, WS_EX_CLIENTEDGE, true, true},
    {&TForm1::Button2, kIdButton2, L"BUTTON", L"[ B ]", 8, 281, 57, 25, kButtonStyle, 0, false, false},
    {&TForm1::Button3, kIdButton3, L"BUTTON", L"undo [ B ]", 71, 281, 75, 25, kButtonStyle, 0, false, false},
};

// The last line ends in a colon because FormCreate appends the folder's path right below it.
const wchar_t* const kInstructions[] = {
    L"1) First exit " PRODUCT L" if it is running.",
    L"2) Press [A] first and try running " PRODUCT L" to check if it is resolved.",
    L"3) If not then exit " PRODUCT L" and try [B] also",
    L"",
    L"",
    L"button[A] : delete all " PRODUCT L" settings in the windows registry.",
    L"",
    L"button[B] : rename the VirtualStore directory for '" PRODUCT L"' notes to '" PRODUCT L"bak':",
};

// DPI functions of Windows 10 and later, looked up so that older systems run
// the program at their system DPI.
template <typename F>
F User32Function(const char* name)
{
    // NOLINTNEXTLINE(bugprone-casting-through-void): the GetProcAddress cast that -Wcast-function-type accepts
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

// Asks the window first, then the device context, and settles for 96 if neither gives a positive
// value, so callers never scale by zero.
UINT WindowDpi(HWND hwnd)
{
    const auto getDpiForWindow = User32Function<UINT(WINAPI*)(HWND)>("GetDpiForWindow");
    if (getDpiForWindow) {
        if (const UINT dpi = getDpiForWindow(hwnd)) return dpi;
    }
    HDC dc = GetDC(hwnd);
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 0;
    if (dc) ReleaseDC(hwnd, dc);
    return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// Gives the outer size whose client area is `width` by `height`. Where the DPI-aware function is
// missing or fails, the frame is measured by AdjustWindowRectEx, which takes no DPI.
SIZE WindowSizeForClient(int width, int height, UINT dpi)
{
    const auto adjustForDpi =
        User32Function<BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT)>("AdjustWindowRectExForDpi");
    RECT rc{0, 0, width, height};
    if (!adjustForDpi || !adjustForDpi(&rc, kWindowStyle, FALSE, kWindowExStyle, dpi))
        AdjustWindowRectEx(&rc, kWindowStyle, FALSE, kWindowExStyle);
    return SIZE{rc.right - rc.left, rc.bottom - rc.top};
}

// MulDiv rounds to the nearest pixel and keeps the sign: -11 at 120 DPI is -13.75 and becomes -14.
UniqueFont MakeFont(int designHeight, UINT dpi)
{
    return UniqueFont(CreateFontW(MulDiv(designHeight, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI), 0, 0, 0,
                                  FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                  CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, kFontFace));
}

}  // namespace

// Runs before the font members are released, so the controls are gone before their fonts. After
// the user has closed the window hwnd_ is null and nothing is left to destroy.
TForm1::~TForm1()
{
    if (hwnd_) DestroyWindow(hwnd_);
}

bool TForm1::Create(HINSTANCE instance)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, L"MAINICON");
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClassName;
    // The class stays registered for the process, so a second form finds it there and goes on.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

    // The DPI is known only once the window exists, so it starts at a default size and OnCreate
    // sets the real one. Success is read from hwnd_: if OnCreate fails, the window is destroyed
    // and WM_NCDESTROY has reset it to null.
    CreateWindowExW(kWindowExStyle, kClassName, kCaption, kWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                    CW_USEDEFAULT, nullptr, nullptr, instance, this);
    return hwnd_ != nullptr;
}

LRESULT CALLBACK TForm1::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    auto* self = reinterpret_cast<TForm1*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // The creation parameter is the form given by Create. hwnd_ is set here already, because
    // HandleMessage uses it before CreateWindowExW returns.
    if (msg == WM_NCCREATE) {
        self = static_cast<TForm1*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    // Messages that arrive before WM_NCCREATE, such as WM_GETMINMAXINFO, find no form yet.
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    const LRESULT result = self->HandleMessage(msg, wp, lp);
    // The last message a window gets. The links between window and form are cut only after
    // HandleMessage, which still needs hwnd_ for DefWindowProcW.
    if (msg == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->hwnd_ = nullptr;
    }
    return result;
}

LRESULT TForm1::HandleMessage(UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_CREATE:
        // -1 makes the system destroy the window and CreateWindowExW return null.
        return OnCreate() ? 0 : -1;
    case WM_SIZE:
        // A minimized window has no client width, which would shrink the memo to nothing.
        if (wp != SIZE_MINIMIZED) LayoutControls();
        return 0;
    case WM_COMMAND:
        OnCommand(LOWORD(wp), HIWORD(wp), reinterpret_cast<HWND>(lp));
        return 0;
    case WM_ACTIVATE:
        OnActivate(LOWORD(wp) != WA_INACTIVE);
        return 0;
    case WM_SETFOCUS:
        // Focus given to the frame goes on to the control that had it at the last deactivation, or
        // to Button1 at first. IsChild rejects a handle that no longer belongs to this window.
        SetFocus(savedFocus_ && IsChild(hwnd_, savedFocus_) ? savedFocus_ : Button1);
        return 0;
    case WM_DPICHANGED:
        OnDpiChanged(LOWORD(wp), *reinterpret_cast<const RECT*>(lp));
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

// The order counts: DPI, fonts, controls, instructions, window size, and FormCreate last, since
// its line is added to the text and SetWindowTextW would wipe it.
bool TForm1::OnCreate()
{
    dpi_ = WindowDpi(hwnd_);
    CreateFonts();
    const HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd_, GWLP_HINSTANCE));
    for (const ControlSpec& spec : kControls) {
        HWND control = CreateWindowExW(spec.exStyle, spec.className, spec.text, spec.style, Scale(spec.left),
                                       Scale(spec.top), Scale(spec.width), Scale(spec.height), hwnd_,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.id)), instance, nullptr);
        if (!control) return false;
        this->*spec.field = control;
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(spec.memoFont ? memoFont_.get() : windowFont_.get()),
                     FALSE);
    }

    // No length limit: the report grows with every action.
    SendMessageW(Memo1, EM_SETLIMITTEXT, 0, 0);
    std::wstring text;
    for (const wchar_t* line : kInstructions) {
        text += line;
        text += L"\r\n";
    }
    SetWindowTextW(Memo1, text.c_str());

    const SIZE size = WindowSizeForClient(Scale(kDesignClientWidth), Scale(kDesignClientHeight), dpi_);
    // A change of size sends WM_SIZE, so LayoutControls runs here with all controls in place.
    SetWindowPos(hwnd_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    FormCreate(hwnd_);
    return true;
}

// Converts 96 DPI pixels to the window's DPI, rounded to the nearest: 563 at 120 DPI is 703.75 and
// becomes 704.
int TForm1::Scale(int designPixels) const
{
    return MulDiv(designPixels, static_cast<int>(dpi_), USER_DEFAULT_SCREEN_DPI);
}

void TForm1::CreateFonts()
{
    windowFont_ = MakeFont(kWindowFontHeight, dpi_);
    memoFont_ = MakeFont(kMemoFontHeight, dpi_);
}

void TForm1::LayoutControls()
{
    RECT client{};
    GetClientRect(hwnd_, &client);
    for (const ControlSpec& spec : kControls) {
        HWND control = this->*spec.field;
        // The fields start as null, so a control that isn't created yet is passed over.
        if (!control) continue;
        int width = Scale(spec.width);
        if (spec.anchorRight) {
            // The memo's gap is 563 - 8 - 547 = 8. At 96 DPI a client width of 700 gives it 700 -
            // 8 - 8 = 684 pixels, and a window narrower than both margins gives 0, not a negative
            // width.
            const int rightGap = Scale(kDesignClientWidth - spec.left - spec.width);
            width = std::max(0, static_cast<int>(client.right) - Scale(spec.left) - rightGap);
        }
        SetWindowPos(control, nullptr, Scale(spec.left), Scale(spec.top), width, Scale(spec.height),
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

void TForm1::OnCommand(int id, int code, HWND control)
{
    // The memo's notifications come through WM_COMMAND too and are dropped here.
    if (code != BN_CLICKED) return;
    switch (id) {
    case kIdButton1:
        Button1Click(control);
        break;
    case kIdButton2:
        Button2Click(control);
        break;
    case kIdButton3:
        Button3Click(control);
        break;
    }
}

// Remembers the focused child when the window is deactivated, for WM_SETFOCUS to restore. If no
// child has the focus, the earlier choice stays.
void TForm1::OnActivate(bool active)
{
    if (active) return;
    HWND focus = GetFocus();
    if (focus && IsChild(hwnd_, focus)) savedFocus_ = focus;
}

void TForm1::OnDpiChanged(UINT dpi, const RECT& suggested)
{
    // Set first, because CreateFonts and LayoutControls both scale by it.
    dpi_ = dpi;
    CreateFonts();
    for (const ControlSpec& spec : kControls) {
        SendMessageW(this->*spec.field, WM_SETFONT,
                     reinterpret_cast<WPARAM>(spec.memoFont ? memoFont_.get() : windowFont_.get()), TRUE);
    }
    SetWindowPos(hwnd_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    // Called directly because WM_SIZE comes only when the size changes, and the controls have to
    // be rescaled even if it doesn't.
    LayoutControls();
}

bool TForm1::PreTranslateMessage(const MSG& msg)
{
    if (msg.message != WM_KEYDOWN || !hwnd_ || !IsChild(hwnd_, msg.hwnd)) return false;
    // Combinations with Ctrl or Alt are left to the control and the system.
    if (GetKeyState(VK_CONTROL) < 0 || GetKeyState(VK_MENU) < 0) return false;

    if (msg.wParam == VK_TAB) {
        const bool backwards = GetKeyState(VK_SHIFT) < 0;
        // Tab counts as handled even when no other control can take the focus; dispatched, it
        // could reach the memo as a character.
        if (HWND next = GetNextDlgTabItem(hwnd_, msg.hwnd, backwards)) SetFocus(next);
        return true;
    }
    // A push button outside a dialog answers to Space but not to Enter, so the click is sent as
    // the button itself would send it. Enter in the memo falls through and breaks the line.
    if (msg.wParam == VK_RETURN && (msg.hwnd == Button1 || msg.hwnd == Button2 || msg.hwnd == Button3)) {
        SendMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(msg.hwnd), BN_CLICKED),
                     reinterpret_cast<LPARAM>(msg.hwnd));
        return true;
    }
    return false;
}

void TForm1::Report(const wchar_t* line)
{
    AppendReportLine(Memo1, line);
}

void TForm1::Report(const ReportLines& lines)
{
    for (const std::wstring& line : lines) Report(line);
}

void TForm1::FormCreate(HWND /*sender*/)
{
    const VirtualStore store = LocateVirtualStore();
    virtualDirFound_ = store.found;
    swVirtualDir = store.dir;
    Report(L"\t" + swVirtualDir);
}

bool TForm1::DeleteRegKey()
{
    return RemoveSettings();
}

void TForm1::Button1Click(HWND /*sender*/)
{
    // The deletion runs while the argument is evaluated, so the report gets its lines only once
    // the outcome is known.
    Report(SettingsLines(DeleteRegKey()));
}

void TForm1::Button2Click(HWND /*sender*/)
{
    const VirtualStore store{swVirtualDir, virtualDirFound_, {}, false};
    Report(SetAsideLines(store, SetAsideFolder(store) == RenameResult::renamed));
}

void TForm1::Button3Click(HWND /*sender*/)
{
    const VirtualStore store{swVirtualDir, virtualDirFound_, {}, false};
    Report(RestoreLines(store, RestoreFolder(store) == RenameResult::renamed));
}
