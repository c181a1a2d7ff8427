#include "testing.h"

#include <cwchar>

namespace th {

std::string Narrow(const std::wstring& text)
{
    if (text.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring ProcessStart(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
    wchar_t text[20];
    swprintf(text, 20, L"%08lx%08lx", created.dwHighDateTime, created.dwLowDateTime);
    return text;
}

ScopedEnvironment::ScopedEnvironment(const wchar_t* name, const wchar_t* value) : name_(name)
{
    before_.resize(32767);
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name, before_.data(), static_cast<DWORD>(before_.size()));
    had_ = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    before_.resize(n < before_.size() ? n : 0);
    SetEnvironmentVariableW(name, value);
}

ScopedEnvironment::~ScopedEnvironment()
{
    SetEnvironmentVariableW(name_.c_str(), had_ ? before_.c_str() : nullptr);
}

std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    if (out.size() > 400) out = out.substr(0, 200) + " ... " + out.substr(out.size() - 200);
    return out + "\"";
}

std::string Quote(const std::wstring& text)
{
    return Quote(Narrow(text));
}

}  // namespace th

namespace doctest {

String StringMaker<const char*>::convert(const char* text)
{
    return text ? text : "nullptr";
}

String StringMaker<std::wstring>::convert(const std::wstring& text)
{
    return th::Quote(text).c_str();
}

String StringMaker<const wchar_t*>::convert(const wchar_t* text)
{
    return text ? th::Quote(std::wstring(text)).c_str() : "nullptr";
}

String StringMaker<std::vector<std::wstring>>::convert(const std::vector<std::wstring>& lines)
{
    std::string out = "{";
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? ",\n    " : "\n    ") + th::Quote(lines[i]);
    out += lines.empty() ? "}" : "\n  }";
    return out.c_str();
}

}  // namespace doctest
