/*
 * Turns the bytes of a .reg text into checked sections and values. RegLines::Fill() draws bytes
 * from RegSource and pairs them into characters, RegLines::Next() joins these into lines, and
 * RegParser::Next() sends each line to Section(), Value() or Comment() by its first character that
 * is not blank. The results stay in path_, name_, type_ and data_ until a later item replaces
 * them. text_ only views the line buffer, which the next line overwrites, so whatever must last is
 * copied out first. NextSection() leaves out nearly all checks and needs text that Next() has
 * already read to its end.
 */
#include "regparse.h"

#include "text.h"

namespace {

// Compared exactly, case included, unlike key names and data prefixes, which go through
// SameText().
constexpr wchar_t kHeader[] = L"Windows Registry Editor Version 5.00";
constexpr wchar_t kHive[] = L"HKEY_CURRENT_USER\\";
// Matched at the end of a comment, so the text before it is free.
constexpr wchar_t kLinkComment[] = L" is a registry link: not followed, not exported";
constexpr wchar_t kUserComment[] = L"; User ";
// An even count, so that a full read pairs into 32768 whole characters.
constexpr DWORD kChunkBytes = 64 * 1024;
// Bounds one part between backslashes; kMaxPath bounds all the parts together.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxPath = 32767;       // a section below the key
constexpr size_t kMaxValueName = 32767;  // a UNICODE_STRING's length

bool Blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

size_t SkipBlanks(std::wstring_view text, size_t i)
{
    while (i < text.size() && Blank(text[i])) ++i;
    return i;
}

// -1 marks a character that is no hex digit, so callers test for >= 0 before they use the result.
int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// 1 to 8 hex digits from `i`; false when there are none or too many.
bool HexNumber(std::wstring_view text, size_t& i, DWORD& value)
{
    // Digits past the eighth push the first ones out of `value`, but the loop still takes them so
    // that the count shows it: 123456789 is refused, not read as 23456789. `i` has moved even when
    // the answer is false.
    const size_t from = i;
    value = 0;
    for (; i < text.size() && HexDigit(text[i]) >= 0; ++i) value = value << 4 | static_cast<DWORD>(HexDigit(text[i]));
    return i > from && i - from <= 8;
}

}  // namespace

// The comparison ignores case. Sizes are compared first, so a prefix cut from too short a line
// fails here without a call.
bool SameText(std::wstring_view a, std::wstring_view b)
{
    return a.size() == b.size() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                        static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring Excerpt(std::wstring_view text)
{
    // Cut before escaping: the 80 counts characters of the text itself, and no escape is split in
    // the middle.
    constexpr size_t kMax = 80;
    return Cat({L"\"", Escaped(text.substr(0, kMax)), text.size() > kMax ? L"...\"" : L"\""});
}

bool RegSource::Read(BYTE* into, DWORD room, DWORD& got)
{
    // ReadFile at the end of a file succeeds with `got` 0, the same sign of the end that the
    // memory branch gives.
    if (file_) {
        got = 0;
        return ReadFile(file_, into, room, &got, nullptr);
    }
    // The view shrinks from its front with each read, so once it is empty this gives 0.
    got = static_cast<DWORD>(std::min<size_t>(room, bytes_.size()));
    std::memcpy(into, bytes_.data(), got);
    bytes_.remove_prefix(got);
    return true;
}

RegLines::Got RegLines::Failed(std::wstring why)
{
    // A failure is final: Next() tests failed_ first and never reads on past the gap.
    failed_ = true;
    why_ = std::move(why);
    return Got::failed;
}

RegLines::Got RegLines::Next(std::wstring_view& line, bool& broken)
{
    // The buffer is reused, so this call ends the life of the view handed out by the last one.
    line_.Clear();
    broken = false;
    if (failed_) return Got::failed;
    for (;;) {
        // Fill() gives false both at the end and on failure; failed_ tells them apart. Characters
        // left without a line break are handed out as a last line with `broken` false, and the
        // call after that finds line_ empty and reports the end.
        if (pos_ == chunk_.size() && !Fill()) {
            if (failed_) return Got::failed;
            line = std::wstring_view(line_.data(), line_.size());
            return line_.size() ? Got::line : Got::end;
        }
        const std::wstring_view rest(chunk_.data() + pos_, chunk_.size() - pos_);
        const size_t at = rest.find(L'\n');
        const size_t count = at == std::wstring_view::npos ? rest.size() : at;
        // Tested before the append, so a file with no line breaks is stopped at the limit instead
        // of being gathered whole in memory.
        if (line_.size() + count > kMaxRegLine)
            return Failed(Cat({L"a line longer than ", Decimal(kMaxRegLine), L" characters"}));
        if (!line_.Append(chunk_.data() + pos_, count)) {
            outOfMemory_ = true;
            return Failed(L"not enough memory for a line");
        }
        // Steps over the line feed too. Without one the whole chunk is used up, and the loop
        // fetches the next chunk to go on with the same line.
        pos_ += at == std::wstring_view::npos ? count : count + 1;
        if (at == std::wstring_view::npos) continue;
        // Taken off the joined line, not the chunk, because a chunk may end between the carriage
        // return and the line feed.
        if (line_.size() && line_.data()[line_.size() - 1] == L'\r') line_.Resize(line_.size() - 1);
        broken = true;
        line = std::wstring_view(line_.data(), line_.size());
        return Got::line;
    }
}

bool RegLines::Fill()
{
    chunk_.Clear();
    pos_ = 0;
    // One character more than a read fills, as room for the byte carried over: 1 + 65536 bytes fit
    // in 65538.
    constexpr size_t kChars = kChunkBytes / sizeof(wchar_t) + 1;
    if (!chunk_.Reserve(kChars)) {
        outOfMemory_ = true;
        Failed(L"not enough memory to read the file");
        return false;
    }
    BYTE* bytes = reinterpret_cast<BYTE*>(chunk_.data());
    const DWORD have = hasOdd_ ? 1 : 0;
    // A read may end in the middle of a character. After reads of 3 and 5 bytes, the first gives
    // one character and keeps its third byte; that byte goes before the five, and the six give
    // three characters.
    if (hasOdd_) bytes[0] = oddByte_;
    DWORD got = 0;
    if (!source_.Read(bytes + have, kChunkBytes, got)) {
        Failed(Cat({L"cannot be read: ", SystemMessage(GetLastError())}));
        return false;
    }
    // A byte still in hand here has no partner. That is only noted, so that the lines before it
    // are still handed out and the parser reports it at the end.
    if (got == 0) {
        odd_ = hasOdd_;
        return false;
    }
    const DWORD total = have + got;
    hasOdd_ = total % 2 != 0;
    if (hasOdd_) oddByte_ = bytes[total - 1];
    chunk_.Resize(total / 2);
    // A single byte read with none in hand completes no character, so one more read follows. With
    // that byte carried, it gives a character, ends or fails, so this goes no deeper.
    return chunk_.size() || Fill();
}

RegParser::Item RegParser::Fail(std::wstring_view what, bool shown)
{
    error = Cat({L"line ", Decimal(number_ ? number_ : 1), L": ", what, shown ? L": " : L"",
                 shown ? Excerpt(text_) : std::wstring()});
    return Item::error;
}

// The next line into text_; false at the end (`failed` is then Item::end)
// or on an error (Item::error).
bool RegParser::NextLine(Item& failed)
{
    const RegLines::Got got = lines_.Next(text_, broken_);
    if (got == RegLines::Got::line) {
        ++number_;
        return true;
    }
    if (got == RegLines::Got::failed) {
        ++number_;  // the line that could not be had
        failed = Fail(lines_.why());
    } else {
        failed = Item::end;
    }
    return false;
}

RegParser::Item RegParser::Next()
{
    for (;;) {
        Item failed = Item::end;
        if (!NextLine(failed)) {
            if (failed == Item::error) return failed;
            // Tested before the line count: a file of a single byte has no lines either, but it is
            // cut short, not empty.
            if (lines_.oddLength()) return Fail(L"the file is cut short (an odd number of bytes)");
            if (number_ == 0) return Fail(L"the file is empty");
            if (!sections_) return Fail(L"no section: the file holds no key");
            return Item::end;
        }
        // HexList() moves number_ on over continuation lines; this keeps where the item began,
        // while errors name the line reached.
        itemLine_ = number_;
        if (text_.find(L'\0') != std::wstring_view::npos) return Fail(L"a NUL character");
        if (number_ == 1) {
            // the byte-order mark, blanks, the header, blanks
            const bool bom = !text_.empty() && text_[0] == 0xfeff;
            const std::wstring_view rest = text_.substr(SkipBlanks(text_, bom ? 1 : 0));
            constexpr size_t kLength = std::size(kHeader) - 1;
            // Text in another encoding does not start with 0xfeff once paired into characters, so
            // it fails here, before anything else is read.
            if (!bom || rest.substr(0, kLength) != kHeader || SkipBlanks(rest, kLength) != rest.size())
                return Fail(
                    Cat({L"the header is missing or wrong: not \"", kHeader, L"\" in UTF-16 with a byte-order mark"}));
            if (!broken_) return Fail(L"the file is cut short after its header");
            continue;
        }
        // Even a line that reads well is refused without its line break: dword:00000010 cut to
        // dword:0000001 would otherwise pass as 1 instead of 16.
        if (!broken_) return Fail(L"the last line has no line break: the file is cut short");
        const size_t i = SkipBlanks(text_, 0);
        if (i == text_.size()) continue;
        if (text_[i] == L';' || text_[i] == L'#') {
            Comment(text_.substr(i));
            continue;
        }
        if (text_[i] == L'[') return Section(i);
        if (text_[i] == L'"' || text_[i] == L'@') {
            if (!sections_) return Fail(L"a value before the first section");
            return Value(i);
        }
        return Fail(L"neither a section, a value nor a comment", true);
    }
}

RegParser::Item RegParser::NextSection()
{
    for (;;) {
        const RegLines::Got got = lines_.Next(text_, broken_);
        // Next() meets the same end again and applies its checks for an odd length, an empty file
        // and no sections.
        if (got == RegLines::Got::end) return Next();  // the end, or why not
        ++number_;
        if (got == RegLines::Got::failed) return Fail(lines_.why());
        const size_t i = SkipBlanks(text_, 0);
        if (number_ > 1 && i < text_.size() && text_[i] == L'[') {
            itemLine_ = number_;
            return Section(i);
        }
    }
}

void RegParser::Comment(std::wstring_view text)
{
    if (text[0] != L';') return;
    constexpr size_t kLinkLength = std::size(kLinkComment) - 1;
    if (text.size() > kLinkLength && text.substr(text.size() - kLinkLength) == kLinkComment) ++links;
    // Only the first such comment counts, and none after a section, so later text cannot replace
    // it.
    if (!sections_ && user.empty() && text.substr(0, std::size(kUserComment) - 1) == kUserComment) user = text;
}

// [HKEY_CURRENT_USER\<key>\...]: the key or one below it, each name part one
// that a key can have and that names no other key. Backslashes at its end
// are left out, as Windows' key names end before them.
RegParser::Item RegParser::Section(size_t open)
{
    // The last ] closes the section, because a key name may itself hold one: [...\a]b] names the
    // key a]b.
    const size_t close = text_.rfind(L']');
    if (close == std::wstring_view::npos || close < open || SkipBlanks(text_, close + 1) != text_.size())
        return Fail(L"a section that does not end in ]", true);
    std::wstring_view inner = text_.substr(open + 1, close - open - 1);
    if (!inner.empty() && inner[0] == L'-') return Fail(Cat({L"a deletion: ", Excerpt(inner)}));
    while (!inner.empty() && inner.back() == L'\\') inner.remove_suffix(1);
    const std::wstring top = Cat({kHive, key_});
    if (!(inner.size() >= top.size() && SameText(inner.substr(0, top.size()), top) &&
          (inner.size() == top.size() || inner[top.size()] == L'\\')))
        return Fail(Cat({L"a key other than ", top, L" or one below it: ", Excerpt(inner)}));
    const std::wstring_view below = inner.substr(inner.size() == top.size() ? top.size() : top.size() + 1);
    if (below.size() > kMaxPath)
        return Fail(Cat({L"a key name longer than ", Decimal(kMaxPath), L" characters: ", Excerpt(inner)}));
    if (inner.size() > top.size()) {
        // A doubled backslash inside the path shows up as an empty part and is refused. Those at
        // the end are already gone, so the last part is not empty on their account.
        for (size_t from = 0;;) {
            const size_t slash = below.find(L'\\', from);
            const std::wstring_view part =
                below.substr(from, slash == std::wstring_view::npos ? below.npos : slash - from);
            if (part.empty() || part == L".." || part.size() > kMaxKeyName)
                return Fail(Cat({L"a key name that is empty, .., or longer than 255 characters: ", Excerpt(inner)}));
            if (slash == std::wstring_view::npos) break;
            from = slash + 1;
        }
    }
    // A copy, since `below` points into the line buffer.
    path_.assign(below);
    ++sections_;
    return Item::section;
}

// `count` bytes more of the value's data, within its bound.
bool RegParser::Keep(const BYTE* bytes, size_t count, std::wstring& why)
{
    // Counts all pieces of one value together, a string's closing NUL included, and is tested
    // before the buffer grows.
    if (data_.size() + count > kMaxRegValue) {
        why = Cat({L"a value larger than ", Decimal(kMaxRegValue), L" bytes"});
        return false;
    }
    if (!data_.Append(bytes, count)) {
        outOfMemory_ = true;
        why = L"not enough memory for a value";
        return false;
    }
    return true;
}

// A quoted string from `i` (at its quote) into `name` or, without one, the
// value's data; `i` moves past it.
bool RegParser::Quoted(size_t& i, std::wstring* name, std::wstring& why)
{
    // Names and data share the escape rules but not the bound: names stop at kMaxValueName, data
    // at the limit in Keep().
    if (name) name->clear();
    for (++i; i < text_.size();) {
        size_t plain = i;  // a run of characters as they are
        while (plain < text_.size() && text_[plain] != L'"' && text_[plain] != L'\\') ++plain;
        const std::wstring_view run = text_.substr(i, plain - i);
        if (name) {
            if (name->size() + run.size() > kMaxValueName) {
                why = Cat({L"a value name longer than ", Decimal(kMaxValueName), L" characters"});
                return false;
            }
            name->append(run);
        } else if (!Keep(reinterpret_cast<const BYTE*>(run.data()), run.size() * sizeof(wchar_t), why)) {
            return false;
        }
        i = plain;
        if (i == text_.size()) break;
        if (text_[i] == L'"') {
            ++i;
            return true;
        }
        // Strings do not continue on the next line, so a backslash with nothing after it leaves
        // the string unterminated.
        if (++i == text_.size()) break;  // a backslash at the end
        wchar_t c = text_[i++];
        if (c == L'n')
            c = L'\n';
        else if (c == L'r')
            c = L'\r';
        else if (c != L'\\' && c != L'"') {
            why = Cat({L"an unknown escape \\", std::wstring_view(&c, 1), L" in a string"});
            return false;
        }
        if (name) {
            if (name->size() == kMaxValueName) {
                why = Cat({L"a value name longer than ", Decimal(kMaxValueName), L" characters"});
                return false;
            }
            *name += c;
        } else if (!Keep(reinterpret_cast<const BYTE*>(&c), sizeof c, why)) {
            return false;
        }
    }
    why = L"an unterminated string";
    return false;
}

// Nothing but blanks from `i`, or a ; comment after them.
bool RegParser::EndsHere(size_t i) const
{
    // A # starts a comment only at the start of a line, not here.
    i = SkipBlanks(text_, i);
    return i == text_.size() || text_[i] == L';';
}

// Comma-separated bytes from `i`. The list ends at the line's end or a ;
// comment, after a byte or a comma; a \ after a comma (or in place of the
// first byte) continues it on the next line that is not blank or a ; comment.
RegParser::Item RegParser::HexList(size_t i)
{
    std::wstring why;
    for (bool first = true;; first = false) {
        i = SkipBlanks(text_, i);
        // Allowed only before the first byte, and gives a value of size 0.
        if (first && i == text_.size()) return Item::value;  // hex: with no bytes
        if (i < text_.size() && text_[i] == L'\\') {         // where a byte would be
            if (!EndsHere(i + 1)) return Fail(L"bad hex data", true);
            for (;;) {
                Item failed = Item::end;
                if (!NextLine(failed)) {
                    if (failed == Item::error) return failed;
                    return Fail(L"the file is cut short: hex data goes on past its end");
                }
                // Continuation lines do not pass through Next(), so its checks on a line are made
                // again here.
                if (!broken_) return Fail(L"the last line has no line break: the file is cut short");
                if (text_.find(L'\0') != std::wstring_view::npos) return Fail(L"a NUL character");
                i = SkipBlanks(text_, 0);
                if (i < text_.size() && text_[i] != L';') break;
            }
        }
        // Takes up to three digits so that a third one is noticed: 123 is refused, not read as 12.
        // A lone digit is the low half, so a gives 0x0a.
        const size_t from = i;
        while (i < text_.size() && i - from < 3 && HexDigit(text_[i]) >= 0) ++i;
        if (i == from || i - from > 2) return Fail(L"bad hex data", true);
        const int high = i - from == 2 ? HexDigit(text_[from]) : 0;
        const BYTE b = static_cast<BYTE>(high << 4 | HexDigit(text_[i - 1]));
        if (!Keep(&b, 1, why)) return Fail(why);
        i = SkipBlanks(text_, i);
        if (EndsHere(i)) return Item::value;
        // This also refuses a backslash straight after a byte: a continuation needs the comma
        // first.
        if (text_[i] != L',') return Fail(L"bad hex data", true);
        ++i;
        if (EndsHere(i)) return Item::value;  // a comma at its end
    }
}

// "name"=... or @=...: a string, dword:, hex: or hex(type):.
RegParser::Item RegParser::Value(size_t i)
{
    std::wstring why;
    if (text_[i] == L'@') {
        name_.clear();
        ++i;
    } else if (!Quoted(i, &name_, why)) {
        return Fail(why);
    }
    i = SkipBlanks(text_, i);
    if (i == text_.size() || text_[i] != L'=') return Fail(L"no = after the value's name", true);
    i = SkipBlanks(text_, i + 1);
    const std::wstring_view rest = text_.substr(i);
    // Emptied before any data is added, since Keep() only appends and would join this value to the
    // last one.
    data_.Clear();
    if (!rest.empty() && rest[0] == L'-') return Fail(L"a deletion", true);
    if (!rest.empty() && rest[0] == L'"') {
        constexpr wchar_t kNul = 0;
        // The closing NUL is part of the data of a REG_SZ: "ab" is kept as 6 bytes.
        if (!Quoted(i, nullptr, why) || !Keep(reinterpret_cast<const BYTE*>(&kNul), sizeof kNul, why)) return Fail(why);
        if (!EndsHere(i)) return Fail(L"text after a string", true);
        type_ = REG_SZ;
        return Item::value;
    }
    constexpr std::wstring_view kDword = L"dword:", kHex = L"hex:", kHexType = L"hex(";
    if (SameText(rest.substr(0, kDword.size()), kDword)) {
        i = SkipBlanks(text_, i + kDword.size());
        DWORD v = 0;
        if (!HexNumber(text_, i, v) || !EndsHere(i)) return Fail(L"a dword that is not 1 to 8 hex digits", true);
        // Kept as it lies in memory, low byte first: dword:1f gives 1f 00 00 00.
        if (!Keep(reinterpret_cast<const BYTE*>(&v), sizeof v, why)) return Fail(why);
        type_ = REG_DWORD;
        return Item::value;
    }
    if (SameText(rest.substr(0, kHex.size()), kHex)) {
        type_ = REG_BINARY;
        return HexList(i + kHex.size());
    }
    if (SameText(rest.substr(0, kHexType.size()), kHexType)) {
        i += kHexType.size();
        // The number becomes the type as it stands, so hex(2): gives REG_EXPAND_SZ. No blanks are
        // taken inside the brackets or before the colon.
        if (!HexNumber(text_, i, type_) || text_.substr(i, 2) != L"):")
            return Fail(L"a value type that is not hex(0) to hex(ffffffff)", true);
        return HexList(i + 2);
    }
    return Fail(L"data that is no string, dword:, hex: or hex(type)", true);
}
