#include "output.h"

#include "files.h"
#include "text.h"

#include <algorithm>

namespace {

bool Usable(HANDLE h)
{
    if (!h || h == INVALID_HANDLE_VALUE) return false;
    SetLastError(NO_ERROR);
    return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

bool IsConsole(HANDLE h)
{
    DWORD mode = 0;
    return GetConsoleMode(h, &mode) != 0;
}

// Writes all of `text` to a console; NO_ERROR, or why not.
DWORD WriteConsoleAll(HANDLE console, const std::wstring& text)
{
    // Older consoles refuse long writes: a piece at a time.
    constexpr size_t kPiece = 8192;
    for (size_t at = 0; at < text.size();) {
        const DWORD size = static_cast<DWORD>(std::min(kPiece, text.size() - at));
        DWORD written = 0;
        if (!WriteConsoleW(console, text.data() + at, size, &written, nullptr)) return GetLastError();
        if (!written) return ERROR_WRITE_FAULT;
        at += written;
    }
    return NO_ERROR;
}

BOOL WINAPI Finish(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

}  // namespace

void IgnoreCtrlC()
{
    SetConsoleCtrlHandler(Finish, TRUE);
}

Output::Output()
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (Usable(out)) out_ = {out, IsConsole(out)};
    if (Usable(err)) err_ = {err, IsConsole(err)};
    // A console handle given to a windowed program works only once it is
    // attached to that console (Windows 8 and later): the parent's.
    auto unattached = [](const Sink& sink) {
        return sink.handle && !sink.console && GetFileType(sink.handle) == FILE_TYPE_CHAR;
    };
    const bool attached =
        (!out_.handle || !err_.handle || unattached(out_) || unattached(err_)) && AttachConsole(ATTACH_PARENT_PROCESS);
    if (attached) {
        for (Sink* sink : {&out_, &err_})
            if (sink->handle) sink->console = IsConsole(sink->handle);
        if (!out_.handle || !err_.handle)
            console_.reset(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
        if (console_) {
            if (!out_.handle) out_ = {console_.get(), true};
            if (!err_.handle) err_ = {console_.get(), true};
        }
    }
    // At a console, Ctrl+C must not end the run: also where console handles
    // work without attaching to their console (Wine).
    if (attached || out_.console || err_.console) IgnoreCtrlC();
}

void Output::Write(Sink& sink, const std::wstring& line)
{
    if (!sink.handle || sink.failure) return;
    const std::wstring text = Cat({line, L"\r\n"});
    if (sink.console) {
        sink.failure = WriteConsoleAll(sink.handle, text);
        return;
    }
    const std::string bytes = ToUtf8(text);
    sink.failure = WriteAll(sink.handle, bytes.data(), bytes.size());
}

void Output::Line(const std::wstring& line)
{
    const std::wstring& shown = escape_ ? Escaped(line) : line;
    Write(out_, shown);
    if (log_) log_->Write(shown);
}

void Output::Problem(const std::wstring& line)
{
    const std::wstring& shown = escape_ ? Escaped(line) : line;
    Write(err_, shown);
    if (log_) log_->Write(shown);
}

bool Output::Visible() const
{
    return out_.handle != nullptr;
}
