// The parser of Registry Editor 5.00 text fed with strings: the forms that
// Windows' reg import takes whole, with the values Windows gives them (as
// Wine's own reg import tests record them), and the forms it takes only in
// part or not at all, refused with their line.
#include "testing.h"

#include "regparse.h"

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

const std::wstring kHeader = L"Windows Registry Editor Version 5.00\r\n\r\n";
const std::wstring kTop = L"[HKEY_CURRENT_USER\\Software\\VORN]\r\n";

// One thing the parser returned, or is expected to return. Sections and values share this type so
// that a single vector keeps them in file order.
struct Item {
    bool section = false;
    // Relative to the root key: "A\B" for [HKEY_CURRENT_USER\Software\VORN\A\B], and empty for the
    // root. It stays empty in values.
    std::wstring path;  // sections
    // Empty for the default value, written @ in the text.
    std::wstring name;  // values
    DWORD type = REG_NONE;
    Bytes data;
    // The line on which the item starts. A value whose hex data runs over several lines keeps the
    // number of its first line.
    unsigned line = 0;
    // Compares the fields of both kinds, whichever kind the item is. The fields that a kind
    // doesn't use must therefore keep their defaults, both in Parse and in the helpers that build
    // expectations.
    bool operator==(const Item& o) const
    {
        return section == o.section && path == o.path && name == o.name && type == o.type && data == o.data &&
               line == o.line;
    }
};

// Holds the items read before an error as well as the error, so a failed check can show how far
// the parser got.
struct Parsed {
    std::vector<Item> items;
    std::wstring error;  // "" when the whole file was read
};

// `text` after a byte-order mark, in UTF-16LE, read to its end or first error.
Parsed Parse(const std::wstring& text)
{
    // FF FE is the byte-order mark of little-endian UTF-16. Parse adds nothing else, so each case
    // brings its own header and can also get it wrong.
    std::string bytes("\xff\xfe", 2);
    // Works as a plain copy of memory because wchar_t on Windows is a two-byte, little-endian
    // UTF-16 unit.
    bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    RegSource source(bytes);
    // The root is given without HKEY_CURRENT_USER, though the section lines in the text spell it
    // out.
    RegParser parser(source, L"Software\\VORN");
    Parsed parsed;
    // Ends only on the parser's end or error; anything else it returns becomes an item. Next is
    // not called again after either of those.
    for (;;) {
        const RegParser::Item item = parser.Next();
        if (item == RegParser::Item::end) return parsed;
        if (item == RegParser::Item::error) {
            parsed.error = parser.error;
            return parsed;
        }
        Item got;
        // What is not a section here is a value, since end and error have already returned above.
        got.section = item == RegParser::Item::section;
        got.line = parser.line();
        if (got.section) {
            got.path = parser.path();
        } else {
            got.name = parser.name();
            got.type = parser.type();
            // Copies the bytes into the item, so the result does not depend on the parser's buffer
            // after the next call or after Parse returns.
            got.data.assign(parser.data(), parser.data() + parser.size());
        }
        parsed.items.push_back(std::move(got));
    }
}

// UTF-16LE bytes of `text`, and then `nuls` NUL characters.
Bytes Utf16(const std::wstring& text, size_t nuls = 0)
{
    const auto* p = reinterpret_cast<const BYTE*>(text.data());
    Bytes bytes(p, p + text.size() * sizeof(wchar_t));
    // Counts characters, not bytes: Utf16(L"%PATH%", 1) gives 12 bytes of text and 2 of NUL.
    // Quoted strings are expected with one NUL, REG_MULTI_SZ text with two, and hex data with just
    // what was written.
    bytes.insert(bytes.end(), nuls * sizeof(wchar_t), 0);
    return bytes;
}

// Lowest byte first, as the registry data of a REG_DWORD is laid out on Windows: 0x02040608
// becomes 08 06 04 02.
Bytes Dword(DWORD v)
{
    return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}

// Builds an expected value; section and path keep their defaults, as the comparison needs.
Item Value(const std::wstring& name, DWORD type, Bytes data, unsigned line)
{
    Item item;
    item.name = name;
    item.type = type;
    item.data = std::move(data);
    item.line = line;
    return item;
}

// Builds an expected section; name, type and data keep their defaults, so a parsed section matches
// only if Parse left them alone too.
Item Section(const std::wstring& path, unsigned line)
{
    Item item;
    item.section = true;
    item.path = path;
    item.line = line;
    return item;
}

// The text printed when a check fails: the error first, then a line for each item. Types are in
// decimal, so hex(abcd) shows as 43981. Data appears only as its size, so two values that differ
// in their bytes alone look the same here.
std::string Show(const Parsed& parsed)
{
    std::string text = th::Narrow(parsed.error);
    for (const Item& item : parsed.items)
        text += "\n" + std::to_string(item.line) +
                (item.section ? " [" + th::Narrow(item.path) + "]"
                              : " \"" + th::Narrow(item.name) + "\" type " + std::to_string(item.type) + ", " +
                                    std::to_string(item.data.size()) + " bytes");
    return text;
}

}  // namespace

TEST_CASE("forms that Windows imports whole are read with the values Windows gives them" *
          doctest::test_suite("regparse"))
{
    // "Line concatenation" as REG_MULTI_SZ, and %PATH% and %HOME% as REG_EXPAND_SZ, as Windows stores them
    const Bytes concatenation = Utf16(L"Line concatenation", 2), path = Utf16(L"%PATH%", 1), home = Utf16(L"%HOME%", 1);
    // "Line " in UTF-16, up to and including the comma. The backslash is left off because the
    // cases differ in what follows it. They add "con", "cat" and "en" on lines of their own.
    const std::wstring line = L"\"v\"=hex(7):4c,00,69,00,6e,00,65,00,20,00,";
    // "ation" and the two NULs that end the list. With the pieces before it this makes 18
    // characters and 2 NULs, 40 bytes, the same as concatenation above.
    const std::wstring rest = L"  61,00,74,00,69,00,6f,00,6e,00,00,00,00,00\r\n";
    struct Case {
        const char* what;
        std::wstring text;  // after the byte-order mark
        std::vector<Item> expected;
    };
    const Case cases[] = {
        {"blanks between the byte-order mark and the header",
         L" \t Windows Registry Editor Version 5.00\r\n" + kTop + L"\"v\"=\"Value4\"\r\n",
         {Section(L"", 2), Value(L"v", REG_SZ, Utf16(L"Value4", 1), 3)}},
        {"# lines as comments, at the start and after blanks, a backslash at their end continuing nothing",
         kHeader + kTop + L"#comment\\\r\n\"v\"=\"Line 1\"\r\n    #\"c\"=\"Value 3\"\r\n;comment\\\r\n",
         {Section(L"", 3), Value(L"v", REG_SZ, Utf16(L"Line 1", 1), 5)}},
        {"a ; comment after a string, right after it or after blanks; ; and # inside the string",
         kHeader + kTop + L"\"a\"=\"Value 2\";comment\r\n\"b\"=\"Value1\"  ;comment\r\n\"c\"=\"Value2\"\t\t;c\r\n" +
             L"\"d\"=\"Value ;comment6\"\r\n\"e\"=\"Value#comment3\"\r\n",
         {Section(L"", 3), Value(L"a", REG_SZ, Utf16(L"Value 2", 1), 4), Value(L"b", REG_SZ, Utf16(L"Value1", 1), 5),
          Value(L"c", REG_SZ, Utf16(L"Value2", 1), 6), Value(L"d", REG_SZ, Utf16(L"Value ;comment6", 1), 7),
          Value(L"e", REG_SZ, Utf16(L"Value#comment3", 1), 8)}},
        {"a ; comment after a dword and after hex data",
         kHeader + kTop + L"\"a\"=dword:02040608 ;comment\r\n\"b\"=dword:00000004;comment\r\n" +
             L"\"c\"=dword:1234;5678\r\n\"d\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00  ;comment\r\n" +
             L"\"e\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00\t;comment\r\n",
         {Section(L"", 3), Value(L"a", REG_DWORD, Dword(0x02040608), 4), Value(L"b", REG_DWORD, Dword(4), 5),
          Value(L"c", REG_DWORD, Dword(0x1234), 6), Value(L"d", REG_EXPAND_SZ, path, 7),
          Value(L"e", REG_EXPAND_SZ, path, 8)}},
        {"a ; comment after a continuation backslash, right after it or after blanks",
         kHeader + kTop + line + L"\\\r\n  63,00,6f,00,6e,00,\\;comment\r\n  63,00,61,00,74,00,  \\  ;#comment\r\n" +
             L"  65,00,6e,00,\\\t  ;comment\r\n" + rest,
         {Section(L"", 3), Value(L"v", REG_MULTI_SZ, concatenation, 4)}},
        {"blank lines, lines of blanks and ; comment lines inside a continuation",
         kHeader + kTop + line + L"\\\r\n  63,00,6f,00,6e,00,\\\r\n\r\n  63,00,61,00,74,00,\\\r\n \r\n\t \t\r\n" +
             L";comment\r\n  65,00,6e,00,\\;comment\r\n\r\n  ;comment\r\n" + rest + L"\"next\"=dword:1\r\n",
         {Section(L"", 3), Value(L"v", REG_MULTI_SZ, concatenation, 4), Value(L"next", REG_DWORD, Dword(1), 15)}},
        {"data that starts on the line after hex(2):\\",
         kHeader + kTop + L"\"v\"=hex(2):\\\r\n  25,00,48,00,4f,00,4d,00,45,00,25,00,00,00\r\n",
         {Section(L"", 3), Value(L"v", REG_EXPAND_SZ, home, 4)}},
        {"hex lists ending in a comma, alone or before a comment",
         kHeader + kTop + L"\"a\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00,\r\n" +
             L"\"b\"=hex:11,22,33,44,\\;comment\r\n  55,66,\r\n\"c\"=hex(100):25,50,41,\\;comment\r\n  "
             L"54,48,;comment\r\n",
         {Section(L"", 3), Value(L"a", REG_EXPAND_SZ, path, 4),
          Value(L"b", REG_BINARY, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 5),
          Value(L"c", 0x100, {0x25, 0x50, 0x41, 0x54, 0x48}, 7)}},
        {"blanks after dword:",
         kHeader + kTop + L"\"a\"=dword:  00000008\r\n\"b\"=dword:\t\t00000008\r\n\t@\t=\tdword:\t00000008\t\r\n",
         {Section(L"", 3), Value(L"a", REG_DWORD, Dword(8), 4), Value(L"b", REG_DWORD, Dword(8), 5),
          Value(L"", REG_DWORD, Dword(8), 6)}},
        {"section names ending in backslashes name the key without them; blanks before ] stay in the name",
         kHeader + L"[HKEY_CURRENT_USER\\Software\\VORN\\Subkey1e\\]\r\n\"v\"=\"Test value\"\r\n" +
             L"[HKEY_CURRENT_USER\\Software\\VORN\\Subkey1f\\\\]\r\n[HKEY_CURRENT_USER\\Software\\VORN\\A\\B\\\\\\\\]"
             L"\r\n" +
             L"[HKEY_CURRENT_USER\\Software\\VORN\\]\r\n[HKEY_CURRENT_USER\\Software\\VORN\\Subkey1c ]\r\n",
         {Section(L"Subkey1e", 3), Value(L"v", REG_SZ, Utf16(L"Test value", 1), 4), Section(L"Subkey1f", 5),
          Section(L"A\\B", 6), Section(L"", 7), Section(L"Subkey1c ", 8)}},
        {"the hex data of strings as written, a NUL added to none; empty hex data of any type",
         kHeader + kTop + L"\"a\"=hex(7):4c,00,69,00,6e,00,65,00\r\n\"b\"=hex(2):25,00\r\n\"c\"=hex(1):41,00\r\n" +
             L"\"d\"=hex(4):\r\n\"e\"=hex(abcd):\r\n",
         {Section(L"", 3), Value(L"a", REG_MULTI_SZ, Utf16(L"Line"), 4), Value(L"b", REG_EXPAND_SZ, Utf16(L"%"), 5),
          Value(L"c", REG_SZ, Utf16(L"A"), 6), Value(L"d", REG_DWORD, {}, 7), Value(L"e", 0xabcd, {}, 8)}},
    };
    for (const Case& c : cases) {
        // Names the case in the output of a failed check; the loop then goes on to the others.
        CAPTURE(c.what);
        const Parsed parsed = Parse(c.text);
        // Checked apart from the items, because an error after the last expected item would leave
        // the items equal.
        CHECK_MESSAGE(parsed.error.empty(), Show(parsed));
        CHECK_MESSAGE(parsed.items == c.expected, Show(parsed));
    }
}

TEST_CASE("forms that Windows imports only in part or not at all are refused with their line and why" *
          doctest::test_suite("regparse"))
{
    // Joined once for the many cases that need nothing special in the header or the section.
    const std::wstring start = kHeader + kTop;  // the next line is line 4
    const std::wstring line = L"\"v\"=hex(7):4c,00,69,00,6e,00,65,00,20,00,\\\r\n";
    struct Case {
        const char* what;
        std::wstring text;
        std::wstring error;  // the whole message, or its start
    };
    // The line expected is where the parser gives up, not where the value began: a bad continued
    // line reports 5 although its value is on 4. The size cases sit just past their bounds. The
    // long string is 4194304 bytes of x and passes the bound only with its NUL; the long comment
    // is kMaxRegLine characters and its semicolon.
    const Case cases[] = {
        {"a line break between the byte-order mark and the header",
         L"\r\nWindows Registry Editor Version 5.00\r\n" + kTop,
         L"line 1: the header is missing or wrong: not \"Windows Registry Editor Version 5.00\" in UTF-16 with a "
         L"byte-order mark"},
        {"a # comment after a string", start + L"\"a\"=\"Value 1\"#comment\r\n", L"line 4: text after a string"},
        {"a # comment after blanks after a string", start + L"\"a\"=\"Value3\"  #comment\r\n",
         L"line 4: text after a string"},
        {"a # comment after a dword", start + L"\"a\"=dword:01020304 #comment\r\n",
         L"line 4: a dword that is not 1 to 8 hex digits"},
        {"a # comment after hex data", start + L"\"a\"=hex(2):25,00,00,00  #comment\r\n", L"line 4: bad hex data"},
        {"a # comment line inside a continuation", start + line + L"  #comment\r\n  61,00,00,00\r\n",
         L"line 5: bad hex data"},
        {"a # comment after a continuation backslash", start + line + L"  63,00,\\#comment\r\n  61,00,00,00\r\n",
         L"line 5: bad hex data"},
        {"a value after a continuation and a blank line", start + line + L"\r\n@=\"Default value 4\"\r\n",
         L"line 6: bad hex data"},
        {"a backslash alone inside a continuation", start + L"\"a\"=hex:11,22,33,\\\r\n\\\r\n  44,55,66\r\n",
         L"line 5: bad hex data"},
        {"a continuation backslash without a comma before it", start + L"\"a\"=hex:11,22,33,44\\\r\n  55,66\r\n",
         L"line 4: bad hex data"},
        {"a comma before the first byte", start + L"\"a\"=hex(2):,\\\r\n  25,00\r\n", L"line 4: bad hex data"},
        {"a comma that starts a continued line", start + line + L"  ,63,00\r\n", L"line 5: bad hex data"},
        {"a trailing comma ends the data: the line after it is no value",
         start + L"\"a\"=hex(7):4c,00,\\;comment\r\n  63,00,;comment\r\n  65,00,00,00\r\n",
         L"line 6: neither a section, a value nor a comment"},
        {"the file ends inside a continuation", start + line,
         L"line 4: the file is cut short: hex data goes on past its end"},
        {"the file ends inside a continuation after blank and comment lines", start + line + L"\r\n  \r\n;c\r\n",
         L"line 7: the file is cut short: hex data goes on past its end"},
        {"the last line ends in a backslash", start + L"\"a\"=hex:56,61,\\",
         L"line 4: the last line has no line break: the file is cut short"},
        {"the last line, inside a continuation, has no line break", start + L"\"a\"=hex:01,\\\r\n  02",
         L"line 5: the last line has no line break: the file is cut short"},
        {"a blank after [", kHeader + L"[ HKEY_CURRENT_USER\\Software\\VORN\\Subkey1a]\r\n",
         L"line 3: a key other than HKEY_CURRENT_USER\\Software\\VORN or one below it"},
        {"an empty name part before backslashes at the end", start + L"[HKEY_CURRENT_USER\\Software\\VORN\\\\x\\]\r\n",
         L"line 4: a key name that is empty, .., or longer than 255 characters"},
        {"a string continued on the next line", start + L"\"a\"=\"Test \\\r\nValue\"\r\n",
         L"line 4: an unterminated string"},
        {"a value larger than the bound", start + L"\"big\"=\"" + std::wstring(kMaxRegValue / 2, L'x') + L"\"\r\n",
         L"line 4: a value larger than 4194304 bytes"},
        {"hex data larger than the bound, over many lines",
         [&] {
             std::wstring text = start + L"\"big\"=hex:00,\\\r\n";
             const std::wstring row =
                 L"  01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,\\\r\n";
             for (size_t n = 0; n <= kMaxRegValue / 24; ++n) text += row;
             // Ends the data properly, without a comma or backslash, so that size is the only
             // reason to refuse it.
             return text + L"  00\r\n";
         }(),
         L"line " + std::to_wstring(5 + kMaxRegValue / 24) + L": a value larger than 4194304 bytes"},
        {"a line longer than the bound", start + L";" + std::wstring(kMaxRegLine, L'x') + L"\r\n",
         L"line 4: a line longer than " + std::to_wstring(kMaxRegLine) + L" characters"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const Parsed parsed = Parse(c.text);
        CHECK_MESSAGE(parsed.error.rfind(c.error, 0) == 0, Show(parsed));
    }
}
