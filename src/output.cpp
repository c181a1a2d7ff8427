#include "output.h"

#include "text.h"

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
    if ((!out_.handle || !err_.handle || unattached(out_) || unattached(err_)) &&
        AttachConsole(ATTACH_PARENT_PROCESS)) {
        IgnoreCtrlC();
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
}

void Output::Write(const Sink& sink, const std::wstring& line)
{
    if (!sink.handle) return;
    const std::wstring text = Cat({line, L"\r\n"});
    DWORD written = 0;
    if (sink.console) {
        WriteConsoleW(sink.handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    const std::string bytes = ToUtf8(text);
    WriteFile(sink.handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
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
