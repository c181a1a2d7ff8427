#include "text.h"

#include <windows.h>

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring Decimal(unsigned long n)
{
    std::wstring digits;
    do digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + n % 10));
    while (n /= 10);
    return digits;
}

std::wstring Padded(unsigned long n, size_t width)
{
    std::wstring digits = Decimal(n);
    return digits.insert(0, width > digits.size() ? width - digits.size() : 0, L'0');
}

std::wstring Hex(unsigned long n, size_t width)
{
    std::wstring digits;
    do digits.insert(digits.begin(), L"0123456789abcdef"[n & 15]);
    while (n >>= 4);
    return digits.insert(0, width > digits.size() ? width - digits.size() : 0, L'0');
}

std::wstring Cat(std::initializer_list<std::wstring_view> pieces)
{
    size_t size = 0;
    for (std::wstring_view piece : pieces) size += piece.size();
    std::wstring out;
    out.reserve(size);
    for (std::wstring_view piece : pieces) out.append(piece);
    return out;
}

std::wstring SystemMessage(unsigned long error)
{
    if (error == kErrorLinkOnTheWay) return L"the file or a folder on its way is a link (a reparse point)";
    if (error == kErrorSecondName) return L"the file has more than one name (a hard link)";
    if (error == kErrorUntrusted) return L"an account other than SYSTEM and the administrators can change it";
    if (error == kErrorNotWhereMade) return L"it is no longer where it was made";
    wchar_t text[512] = {};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, 512,
                             nullptr);
    while (n && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
    return n ? std::wstring(text, n) : Cat({L"error ", Decimal(error)});
}

std::wstring Escaped(std::wstring_view text)
{
    std::wstring out;
    out.reserve(text.size());
    for (const wchar_t c : text) {
        const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
        if (!control && c != 0x2028 && c != 0x2029) {
            out += c;
            continue;
        }
        out += control ? L"\\x" : L"\\u";
        out += Hex(c, control ? 2 : 4);
    }
    return out;
}
