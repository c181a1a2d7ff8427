// The start-up floor: the program's window written the plainest way, with the
// work no version of it can skip. The same manifest, icon, window class,
// caption and client size, the same four controls with the same fonts and
// texts, the report's first line included; no DPI handling, no classes.
#include "plain_window.h"

#include <windows.h>
#include <shlobj.h>

namespace {

// A negative height asks CreateFontW for a character height and not a cell height, so -11 gives an
// 11-pixel em. The caller owns the font and has to delete it.
HFONT Tahoma(int height)
{
    return CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
}

// Creates one visible child and hands it `font`. The control only borrows the handle, so the font
// has to outlive it.
HWND Control(HWND parent, DWORD exStyle, const wchar_t* className, const wchar_t* text, DWORD style, int x, int y,
             int w, int h, int id, HFONT font)
{
    // For a child window the menu parameter carries the control's identifier, hence the cast from
    // int to a pointer-sized handle.
    HWND control = CreateWindowExW(exStyle, className, text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | style, x, y, w, h,
                                   parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return control;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PlainWindowProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, L"MAINICON");
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A class background may be a system colour index plus one in place of a real brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"TForm1";
    if (!RegisterClassExW(&wc)) return 1;

    // 563 by 319 is the client area. AdjustWindowRectEx grows the rectangle outwards by frame and
    // caption, so left and top turn negative and the outer size is the difference of the edges.
    RECT rc{0, 0, 563, 319};
    AdjustWindowRectEx(&rc, WS_OVERLAPPEDWINDOW, FALSE, 0);
    HWND hwnd =
        CreateWindowExW(0, wc.lpszClassName, L"Cleanup VORN settings and files", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                        CW_USEDEFAULT, rc.right - rc.left, rc.bottom - rc.top, nullptr, nullptr, instance, nullptr);
    if (!hwnd) return 1;

    HFONT windowFont = Tahoma(-11);
    HFONT memoFont = Tahoma(-13);
    Control(hwnd, 0, L"BUTTON", L"[ A ]", BS_PUSHBUTTON, 8, 250, 57, 25, 101, windowFont);
    HWND memo = Control(hwnd, WS_EX_CLIENTEDGE, L"EDIT", L"", ES_LEFT | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN,
                        8, 8, 547, 236, 102, memoFont);
    Control(hwnd, 0, L"BUTTON", L"[ B ]", BS_PUSHBUTTON, 8, 281, 57, 25, 103, windowFont);
    Control(hwnd, 0, L"BUTTON", L"undo [ B ]", BS_PUSHBUTTON, 71, 281, 75, 25, 104, windowFont);

    wchar_t text[1024] = L"1) First exit VORN if it is running.\r\n"
                         L"2) Press [A] first and try running VORN to check if it is resolved.\r\n"
                         L"3) If not then exit VORN and try [B] also\r\n"
                         L"\r\n"
                         L"\r\n"
                         L"button[A] : delete all VORN settings in the windows registry.\r\n"
                         L"\r\n"
                         L"button[B] : rename the VirtualStore directory for 'VORN' notes to 'VORNbak':\r\n"
                         L"\t";
    // Starts as an empty string, so lstrcatW finds a terminator even if the lookup writes nothing.
    wchar_t folder[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
    // The appends don't check the buffer: about 300 characters of instructions, at most 259 of
    // folder and 40 of tail stay well below 1024.
    lstrcatW(text, folder);
    lstrcatW(text, L"\\VirtualStore\\Program Files (x86)\\VORN\r\n");
    SendMessageW(memo, EM_SETLIMITTEXT, 0, 0);
    SetWindowTextW(memo, text);

    ShowWindow(hwnd, showCommand);
    const int code = RunMessageLoop();
    // The loop ends after WM_DESTROY has posted WM_QUIT, so no control draws with the fonts any
    // more.
    DeleteObject(windowFont);
    DeleteObject(memoFont);
    return code;
}
