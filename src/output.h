// Where the command line's lines go: to the standard handle the caller gave
// (UTF-8 unless it is a console), else to the parent's console, else nowhere;
// and to the run's log when there is one. Writing to a console, the program
// ignores Ctrl+C. Each line is written whole; the first write to
// a standard handle that fails ends that handle.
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
    // Why a line could not be written to standard output or standard error
    // (nothing more went there after it), or NO_ERROR.
    DWORD OutputFailure() const { return out_.failure; }
    DWORD ErrorFailure() const { return err_.failure; }
    // Every line from now on with its control characters escaped (Escaped),
    // for runs that show text other users control.
    void EscapeControls() { escape_ = true; }

private:
    struct Sink {
        HANDLE handle = nullptr;
        bool console = false;
        DWORD failure = NO_ERROR;
    };
    static void Write(Sink& sink, const std::wstring& line);

    Sink out_;
    Sink err_;
    UniqueFile console_;
    RunLog* log_ = nullptr;
    bool escape_ = false;
};
