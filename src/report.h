// The report: whole lines appended at the end of a multi-line edit control.
#pragma once

#include <windows.h>

// Appends `line` as one whole line after whatever the control holds, starting
// a new line first when the text does not end with a line break.
void AppendReportLine(HWND edit, const wchar_t* line);
