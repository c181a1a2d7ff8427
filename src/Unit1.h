// The main window: instructions, the report and the three cleanup buttons.
#pragma once

#include "actions.h"
#include "handles.h"

#include <windows.h>

#include <string>

class TForm1 {
public:
    TForm1() = default;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;
    ~TForm1();

    // Creates the window and its controls; FormCreate has run on success.
    bool Create(HINSTANCE instance);
    HWND Handle() const { return hwnd_; }

    // Keyboard interface of the controls (Tab, Shift+Tab, Enter on a button).
    // True when the message has been handled and must not be dispatched.
    bool PreTranslateMessage(const MSG& msg);

    // Appends one whole line to the report.
    void Report(const wchar_t* line);
    void Report(const std::wstring& line) { Report(line.c_str()); }
    void Report(const ReportLines& lines);

    bool DeleteRegKey();

    void FormCreate(HWND sender);
    void Button1Click(HWND sender);
    void Button2Click(HWND sender);
    void Button3Click(HWND sender);

    HWND Button1 = nullptr;
    HWND Memo1 = nullptr;
    HWND Button2 = nullptr;
    HWND Button3 = nullptr;

    std::wstring swVirtualDir;

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp);

    bool OnCreate();
    void OnCommand(int id, int code, HWND control);
    void OnActivate(bool active);
    void OnDpiChanged(UINT dpi, const RECT& suggested);

    int Scale(int designPixels) const;
    void CreateFonts();
    void LayoutControls();

    HWND hwnd_ = nullptr;
    UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
    UniqueFont windowFont_;
    UniqueFont memoFont_;
    HWND savedFocus_ = nullptr;
    VirtualStore virtualStore_;  // swVirtualDir, found or not, and how it is renamed
};
