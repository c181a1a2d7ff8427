#include "report.h"

#include <string>

void AppendReportLine(HWND edit, const wchar_t* line)
{
    const LRESULT end = SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0);
    SendMessageW(edit, EM_SETSEL, end, end);
    // The caret's line starts before the end exactly when the last line holds text.
    const LRESULT lastLineStart = SendMessageW(edit, EM_LINEINDEX, static_cast<WPARAM>(-1), 0);

    std::wstring text;
    if (lastLineStart >= 0 && lastLineStart < end) text += L"\r\n";
    text += line;
    text += L"\r\n";
    SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}
