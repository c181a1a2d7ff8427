// Where the command line's lines go: to the standard handle the caller gave
// (UTF-8 unless it is a console), else to the parent's console, else nowhere;
// and to the run's log when there is one. Attached to the parent's console,
// the program ignores Ctrl+C.
#pragma once

#include "runlog.h"

#include <windows.h>

#include <string>

// Ctrl+C and Ctrl+Break at the console no longer end the program: what it
// does is finished (an interrupted deletion would leave half a key).
void IgnoreCtrlC();

class Output {
public:
    Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void Line(const std::wstring& line);     // standard output
    void Problem(const std::wstring& line);  // standard error
    bool Visible() const;                    // some line can be seen by someone
    void LogTo(RunLog* log) { log_ = log; }
    // Every line from now on with its control characters escaped (Escaped),
    // for runs that show text other users control.
    void EscapeControls() { escape_ = true; }

private:
    struct Sink {
        HANDLE handle = nullptr;
        bool console = false;
    };
    static void Write(const Sink& sink, const std::wstring& line);

    Sink out_;
    Sink err_;
    UniqueFile console_;
    RunLog* log_ = nullptr;
    bool escape_ = false;
};
