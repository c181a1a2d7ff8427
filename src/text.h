// Small text conversions that need no formatted-output library.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

std::string ToUtf8(const std::wstring& text);
std::wstring Decimal(unsigned long n);
// At least `width` digits, zeros in front: Padded(7, 2) is "07".
std::wstring Padded(unsigned long n, size_t width);
// Lower-case hexadecimal, at least `width` digits: Hex(10, 2) is "0a".
std::wstring Hex(unsigned long n, size_t width);

// The pieces one after another.
std::wstring Cat(std::initializer_list<std::wstring_view> pieces);

// The program's own error codes (bit 29 marks the codes that applications
// define), which SystemMessage names as well.
inline constexpr unsigned long kErrorLinkOnTheWay = 0x20000001;  // the file or a folder on its way is a link
inline constexpr unsigned long kErrorSecondName = 0x20000002;    // the file has more than one name
inline constexpr unsigned long kErrorUntrusted = 0x20000003;     // an ordinary user can change it
inline constexpr unsigned long kErrorNotWhereMade = 0x20000004;  // its name now leads to something else, or nothing

// The system's text for a Windows error code, or the program's own, without
// its line break.

// Control characters (CR, LF, TAB and the rest, C0, DEL and C1, and the
// Unicode line and paragraph separators) as visible escapes: "\x0a",
// "\u2028". Text that others control cannot start lines of its own.
std::wstring Escaped(std::wstring_view text);

std::wstring SystemMessage(unsigned long error);
