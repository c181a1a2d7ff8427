#include "regimport.h"

#include "files.h"
#include "newkey.h"
#include "regtree.h"
#include "runmark.h"
#include "targets.h"
#include "text.h"

#include <winternl.h>

#include <algorithm>
#include <string_view>

extern "C" __declspec(dllimport) LONG NTAPI NtSetValueKey(HANDLE key, UNICODE_STRING* name, ULONG titleIndex,
                                                          ULONG type, void* data, ULONG size);

namespace {

constexpr wchar_t kHeader[] = L"Windows Registry Editor Version 5.00";
constexpr wchar_t kHive[] = L"HKEY_CURRENT_USER\\";
constexpr wchar_t kLinkComment[] = L" is a registry link: not followed, not exported";
constexpr wchar_t kUserComment[] = L"; User ";
constexpr wchar_t kTemporarySuffix[] = L".restore-";
constexpr DWORD kChunkBytes = 64 * 1024;
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxNameBytes = 0xFFFE;  // a UNICODE_STRING's length
constexpr REGSAM kWriteAccess = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS;

bool SameText(std::wstring_view a, std::wstring_view b)
{
    return a.size() == b.size() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                        static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool Blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

size_t SkipBlanks(std::wstring_view text, size_t i)
{
    while (i < text.size() && Blank(text[i])) ++i;
    return i;
}

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// 1 to 8 hex digits from `i`, up to `end`; false when there are none or too many.
bool HexNumber(std::wstring_view text, size_t& i, DWORD& value)
{
    const size_t from = i;
    value = 0;
    for (; i < text.size() && HexDigit(text[i]) >= 0; ++i) value = value << 4 | static_cast<DWORD>(HexDigit(text[i]));
    return i > from && i - from <= 8;
}

// Text as shown in a message: control characters escaped, long text cut.
std::wstring Excerpt(std::wstring_view text)
{
    constexpr size_t kMax = 80;
    return Cat({L"\"", Escaped(text.substr(0, kMax)), text.size() > kMax ? L"...\"" : L"\""});
}

// The backup's lines, read a chunk at a time: UTF-16LE after its byte-order mark.
class LineReader {
public:
    explicit LineReader(HANDLE file) : file_(file) {}

    // The next line without its line break; false at the end of the file or
    // when it cannot be read (error() says why). `broken`: a line break ended it.
    bool Next(std::wstring& line, bool& broken)
    {
        line.clear();
        broken = false;
        for (;;) {
            if (pos_ == chars_.size() && !Fill()) return !line.empty();
            const size_t at = chars_.find(L'\n', pos_);
            const size_t end = at == std::wstring::npos ? chars_.size() : at;
            line.append(chars_, pos_, end - pos_);
            pos_ = at == std::wstring::npos ? end : end + 1;
            if (at == std::wstring::npos) continue;
            if (!line.empty() && line.back() == L'\r') line.pop_back();
            broken = true;
            return true;
        }
    }
    DWORD error() const { return error_; }
    bool oddLength() const { return odd_; }

private:
    bool Fill()
    {
        chars_.clear();
        pos_ = 0;
        if (error_) return false;
        BYTE bytes[kChunkBytes + 1];
        DWORD got = 0;
        const DWORD have = hasOdd_ ? 1 : 0;
        if (hasOdd_) bytes[0] = oddByte_;
        if (!ReadFile(file_, bytes + have, kChunkBytes, &got, nullptr)) {
            error_ = GetLastError();
            return false;
        }
        if (got == 0) {
            odd_ = hasOdd_;
            return false;
        }
        const DWORD total = have + got;
        hasOdd_ = total % 2 != 0;
        if (hasOdd_) oddByte_ = bytes[total - 1];
        chars_.assign(reinterpret_cast<const wchar_t*>(bytes), total / 2);
        return !chars_.empty() || Fill();
    }

    HANDLE file_;
    std::wstring chars_;
    size_t pos_ = 0;
    BYTE oddByte_ = 0;
    bool hasOdd_ = false;
    bool odd_ = false;
    DWORD error_ = NO_ERROR;
};

// The backup read an item at a time: each section and each value checked as
// it comes, nothing kept from one to the next but the value in hand.
class BackupParser {
public:
    enum class Item {
        section,
        value,
        end,
        error
    };

    BackupParser(HANDLE file, std::wstring_view keyShown) : lines_(file), key_(keyShown) {}

    Item Next()
    {
        for (;;) {
            bool broken = false;
            if (!lines_.Next(line_, broken)) {
                if (lines_.error()) return Fail(Cat({L"cannot be read: ", SystemMessage(lines_.error())}));
                if (lines_.oddLength()) return Fail(L"the file is cut short (an odd number of bytes)");
                if (number_ == 0) return Fail(L"the file is empty");
                if (!sections_) return Fail(L"no section: the file holds no key");
                return Item::end;
            }
            ++number_;
            if (line_.find(L'\0') != std::wstring::npos) return Fail(L"a NUL character");
            if (number_ == 1) {
                const bool bom = !line_.empty() && line_[0] == 0xfeff;
                const std::wstring_view rest = std::wstring_view(line_).substr(bom ? 1 : 0);
                if (!bom || rest.substr(0, SkipBlanks(rest, std::size(kHeader) - 1)) != rest ||
                    rest.substr(0, std::size(kHeader) - 1) != kHeader)
                    return Fail(Cat(
                        {L"the header is missing or wrong: not \"", kHeader, L"\" in UTF-16 with a byte-order mark"}));
                if (!broken) return Fail(L"the file is cut short after its header");
                continue;
            }
            if (!broken) return Fail(L"the last line has no line break: the file is cut short");
            const size_t i = SkipBlanks(line_, 0);
            if (i == line_.size()) continue;
            if (line_[i] == L';') {
                Comment(std::wstring_view(line_).substr(i));
                continue;
            }
            if (line_[i] == L'[') return Section(i);
            if (line_[i] == L'"' || line_[i] == L'@') {
                if (!sections_) return Fail(L"a value before the first section");
                return Value(i);
            }
            return Fail(L"neither a section, a value nor a comment", true);
        }
    }

    // The next section, the lines before it only counted: for a reading
    // after the first, which checked them.
    Item NextSection()
    {
        for (;;) {
            bool broken = false;
            if (!lines_.Next(line_, broken)) return Next();  // the end, or why not
            ++number_;
            const size_t i = SkipBlanks(line_, 0);
            if (number_ > 1 && i < line_.size() && line_[i] == L'[') return Section(i);
        }
    }

    // Each holds until the next call.
    const std::wstring& path() const { return path_; }  // the section below the key; "" for the key itself
    const std::wstring& name() const { return name_; }
    DWORD type() const { return type_; }
    const std::vector<BYTE>& data() const { return data_; }

    std::wstring error;  // "line N: what"
    unsigned links = 0;  // comments naming a registry link left out
    std::wstring user;   // the first "; User ..." comment before the first section

private:
    // `what`, with the line itself when `shown`.
    Item Fail(std::wstring_view what, bool shown = false)
    {
        error = Cat({L"line ", Decimal(number_ ? number_ : 1), L": ", what, shown ? L": " : L"",
                     shown ? Excerpt(line_) : std::wstring()});
        return Item::error;
    }

    void Comment(std::wstring_view text)
    {
        constexpr size_t kLinkLength = std::size(kLinkComment) - 1;
        if (text.size() > kLinkLength && text.substr(text.size() - kLinkLength) == kLinkComment) ++links;
        if (!sections_ && user.empty() && text.substr(0, std::size(kUserComment) - 1) == kUserComment) user = text;
    }

    // [HKEY_CURRENT_USER\Software\VORN\...]: the key or one below it, each
    // name part one that a key can have and that names no other key.
    Item Section(size_t open)
    {
        const size_t close = line_.rfind(L']');
        if (close == std::wstring::npos || close < open || SkipBlanks(line_, close + 1) != line_.size())
            return Fail(L"a section that does not end in ]", true);
        const std::wstring_view inner = std::wstring_view(line_).substr(open + 1, close - open - 1);
        if (!inner.empty() && inner[0] == L'-') return Fail(Cat({L"a deletion: ", Excerpt(inner)}));
        const std::wstring top = Cat({kHive, key_});
        if (!(inner.size() >= top.size() && SameText(inner.substr(0, top.size()), top) &&
              (inner.size() == top.size() || inner[top.size()] == L'\\')))
            return Fail(Cat({L"a key other than ", top, L" or one below it: ", Excerpt(inner)}));
        const std::wstring_view below = inner.substr(inner.size() == top.size() ? top.size() : top.size() + 1);
        if (inner.size() > top.size()) {
            for (size_t from = 0;;) {
                const size_t slash = below.find(L'\\', from);
                const std::wstring_view part =
                    below.substr(from, slash == std::wstring_view::npos ? below.npos : slash - from);
                if (part.empty() || part == L".." || part.size() > kMaxKeyName)
                    return Fail(
                        Cat({L"a key name that is empty, .., or longer than 255 characters: ", Excerpt(inner)}));
                if (slash == std::wstring_view::npos) break;
                from = slash + 1;
            }
        }
        path_.assign(below);
        ++sections_;
        return Item::section;
    }

    // A quoted string from `i` (at its quote) into `out`; `i` moves past it.
    bool Quoted(size_t& i, std::wstring& out, std::wstring& why)
    {
        out.clear();
        for (++i; i < line_.size(); ++i) {
            wchar_t c = line_[i];
            if (c == L'"') {
                ++i;
                return true;
            }
            if (c == L'\\') {
                if (++i == line_.size()) break;
                c = line_[i];
                if (c == L'n')
                    c = L'\n';
                else if (c == L'r')
                    c = L'\r';
                else if (c != L'\\' && c != L'"') {
                    why = Cat({L"an unknown escape \\", std::wstring_view(&line_[i], 1), L" in a string"});
                    return false;
                }
            }
            out += c;
        }
        why = L"an unterminated string";
        return false;
    }

    // Comma-separated bytes from `i`; a \ after the last comma continues the
    // list on the next line.
    Item HexList(size_t i)
    {
        for (;;) {
            i = SkipBlanks(line_, i);
            if (i == line_.size() && data_.empty()) return Item::value;  // hex: with no bytes
            const size_t from = i;
            while (i < line_.size() && i - from < 3 && HexDigit(line_[i]) >= 0) ++i;
            if (i == from || i - from > 2) return Fail(L"bad hex data", true);
            const int high = i - from == 2 ? HexDigit(line_[from]) : 0;
            data_.push_back(static_cast<BYTE>(high << 4 | HexDigit(line_[i - 1])));
            i = SkipBlanks(line_, i);
            if (i == line_.size()) return Item::value;
            if (line_[i] != L',') return Fail(L"bad hex data", true);
            i = SkipBlanks(line_, i + 1);
            if (i == line_.size()) return Fail(L"bad hex data, a comma at its end", true);
            if (line_[i] != L'\\') continue;
            if (SkipBlanks(line_, i + 1) != line_.size()) return Fail(L"bad hex data", true);
            bool broken = false;
            if (!lines_.Next(line_, broken)) {
                if (lines_.error()) return Fail(Cat({L"cannot be read: ", SystemMessage(lines_.error())}));
                return Fail(L"the file is cut short: hex data goes on past its end");
            }
            ++number_;
            if (!broken) return Fail(L"the last line has no line break: the file is cut short");
            if (line_.find(L'\0') != std::wstring::npos) return Fail(L"a NUL character");
            i = 0;
            if (SkipBlanks(line_, 0) == line_.size()) return Fail(L"bad hex data: an empty line after \\");
        }
    }

    // "name"=... or @=...: a string, dword:, hex: or hex(type):.
    Item Value(size_t i)
    {
        std::wstring why;
        if (line_[i] == L'@') {
            name_.clear();
            ++i;
        } else if (!Quoted(i, name_, why)) {
            return Fail(why);
        }
        i = SkipBlanks(line_, i);
        if (i == line_.size() || line_[i] != L'=') return Fail(L"no = after the value's name", true);
        i = SkipBlanks(line_, i + 1);
        const std::wstring_view rest = std::wstring_view(line_).substr(i);
        data_.clear();
        if (!rest.empty() && rest[0] == L'-') return Fail(L"a deletion", true);
        if (!rest.empty() && rest[0] == L'"') {
            std::wstring text;
            if (!Quoted(i, text, why)) return Fail(why);
            if (SkipBlanks(line_, i) != line_.size()) return Fail(L"text after a string", true);
            const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
            data_.assign(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
            type_ = REG_SZ;
            return Item::value;
        }
        constexpr std::wstring_view kDword = L"dword:", kHex = L"hex:", kHexType = L"hex(";
        if (SameText(rest.substr(0, kDword.size()), kDword)) {
            i += kDword.size();
            DWORD v = 0;
            if (!HexNumber(line_, i, v) || SkipBlanks(line_, i) != line_.size())
                return Fail(L"a dword that is not 1 to 8 hex digits", true);
            const auto* bytes = reinterpret_cast<const BYTE*>(&v);
            data_.assign(bytes, bytes + sizeof v);
            type_ = REG_DWORD;
            return Item::value;
        }
        if (SameText(rest.substr(0, kHex.size()), kHex)) {
            type_ = REG_BINARY;
            return HexList(i + kHex.size());
        }
        if (SameText(rest.substr(0, kHexType.size()), kHexType)) {
            i += kHexType.size();
            if (!HexNumber(line_, i, type_) || line_.compare(i, 2, L"):") != 0)
                return Fail(L"a value type that is not hex(0) to hex(ffffffff)", true);
            return HexList(i + 2);
        }
        return Fail(L"data that is no string, dword:, hex: or hex(type)", true);
    }

    LineReader lines_;
    std::wstring_view key_;
    std::wstring line_;
    unsigned number_ = 0;
    unsigned sections_ = 0;
    std::wstring path_;
    std::wstring name_;
    DWORD type_ = REG_NONE;
    std::vector<BYTE> data_;
};

// A key that is a registry link, opened without following it.
bool IsLink(HKEY key)
{
    DWORD type = REG_NONE;
    return RegQueryValueExW(key, L"SymbolicLinkValue", nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS &&
           type == REG_LINK;
}

// The subkey `name` of `parent`, never through a registry link: made, or an
// existing one opened without following it and refused when it is a link.
LSTATUS OpenOrMake(HKEY parent, const std::wstring& name, UniqueKey& key, REGSAM access = kWriteAccess)
{
    DWORD disposition = 0;
    const LSTATUS rc = RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE | REG_OPTION_OPEN_LINK,
                                       access, nullptr, key.put(), &disposition);
    if (rc != ERROR_SUCCESS || disposition == REG_CREATED_NEW_KEY || !IsLink(key.get())) return rc;
    key.reset();
    return static_cast<LSTATUS>(kErrorLinkOnTheWay);
}

// The tree written below the temporary key, a section at a time: the keys on
// the way to the current section stay open, so that the next section (a
// child or sibling, as exports order them) takes one call.
class TreeWriter {
public:
    explicit TreeWriter(HKEY top) : top_(top) {}

    LSTATUS Enter(const std::wstring& path)
    {
        std::vector<std::wstring_view> parts;
        for (size_t from = 0; from < path.size();) {
            const size_t slash = path.find(L'\\', from);
            const size_t end = slash == std::wstring::npos ? path.size() : slash;
            parts.push_back(std::wstring_view(path).substr(from, end - from));
            from = end + 1;
        }
        size_t same = 0;
        while (same < parts.size() && same < levels_.size() && SameText(parts[same], levels_[same].name)) ++same;
        while (levels_.size() > same) levels_.pop_back();
        for (size_t i = same; i < parts.size(); ++i) {
            Level level{std::wstring(parts[i]), {}};
            if (const LSTATUS rc = OpenOrMake(Current(), level.name, level.key)) return rc;
            levels_.push_back(std::move(level));
        }
        return ERROR_SUCCESS;
    }

    // Exactly these bytes: RegSetValueExW adds a NUL to a string value that
    // lacks one when a NUL happens to follow it in memory.
    LSTATUS Set(const std::wstring& name, DWORD type, const std::vector<BYTE>& data)
    {
        const size_t bytes = name.size() * sizeof(wchar_t);
        if (bytes > kMaxNameBytes) return ERROR_INVALID_PARAMETER;
        UNICODE_STRING value{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes), const_cast<wchar_t*>(name.data())};
        const LONG status =
            NtSetValueKey(Current(), &value, 0, type, data.empty() ? nullptr : const_cast<BYTE*>(data.data()),
                          static_cast<ULONG>(data.size()));
        return status >= 0 ? ERROR_SUCCESS : static_cast<LSTATUS>(RtlNtStatusToDosError(status));
    }

private:
    HKEY Current() const { return levels_.empty() ? top_ : levels_.back().key.get(); }

    struct Level {
        std::wstring name;
        UniqueKey key;
    };
    HKEY top_;
    std::vector<Level> levels_;
};

// Removes the temporary keys "<leaf>.restore-<run mark>" below `parent` whose runs have ended.
void RemoveStale(HKEY parent, const std::wstring& leaf, std::vector<std::wstring>& removed)
{
    const std::wstring prefix = Cat({leaf, kTemporarySuffix});
    std::vector<std::wstring> stale;
    wchar_t name[256];
    for (DWORD index = 0;; ++index) {
        DWORD len = 256;
        if (RegEnumKeyExW(parent, index, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::wstring found(name, len);
        if (found.size() > prefix.size() && SameText(std::wstring_view(found).substr(0, prefix.size()), prefix) &&
            !RunGoes(std::wstring_view(found).substr(prefix.size())))
            stale.push_back(found);
    }
    for (const std::wstring& key : stale)
        if (DeleteRegistryTree(parent, key.c_str())) removed.push_back(key);
}

// The writer that takes the section `path` among pivots.size() + 1: the
// number of pivots its first name part is, case-insensitively, above. Every
// section of a subtree goes to the same writer, in the file's order.
size_t WriterOf(const std::wstring& path, const std::vector<std::wstring>& pivots)
{
    const std::wstring_view first = std::wstring_view(path).substr(0, path.find(L'\\'));
    return static_cast<size_t>(std::count_if(pivots.begin(), pivots.end(), [first](const std::wstring& pivot) {
        return CompareStringOrdinal(first.data(), static_cast<int>(first.size()), pivot.data(),
                                    static_cast<int>(pivot.size()), TRUE) == CSTR_GREATER_THAN;
    }));
}

// A second reading, through a handle of its own: the sections of writer
// `index`, with their values, written below `top`.
struct Writer {
    UniqueFile own;  // empty for the first writer, which reads `file` itself
    HANDLE file;
    std::wstring_view keyShown;
    HKEY top;
    const std::vector<std::wstring>* pivots;
    size_t index;
    size_t restFrom;  // the shares from this one on are this writer's too
    LSTATUS rc = ERROR_SUCCESS;
    std::wstring error;
};

void WriteTree(Writer& w)
{
    BackupParser parser(w.file, w.keyShown);
    TreeWriter writer(w.top);
    bool taken = false;
    for (;;) {
        const BackupParser::Item item = taken ? parser.Next() : parser.NextSection();
        if (item == BackupParser::Item::end) return;
        if (item == BackupParser::Item::error) {
            w.error = parser.error;  // changed since the first reading
            w.rc = ERROR_INVALID_DATA;
            return;
        }
        const bool section = item == BackupParser::Item::section;
        if (section) {
            const size_t writer = WriterOf(parser.path(), *w.pivots);
            taken = writer == w.index || writer >= w.restFrom;
        }
        if (!taken) continue;
        w.rc = section ? writer.Enter(parser.path()) : writer.Set(parser.name(), parser.type(), parser.data());
        if (w.rc) {
            w.error = Cat({section ? L"cannot make the key " : L"cannot write a value of ", Excerpt(parser.path()),
                           L": ", SystemMessage(static_cast<DWORD>(w.rc))});
            return;
        }
    }
}

DWORD WINAPI WriteTreeThread(void* writer)
{
    WriteTree(*static_cast<Writer*>(writer));
    return 0;
}

// Up to this many writers at once; below kSharedFrom sections one does it all.
constexpr unsigned kWriters = 4, kSharedFrom = 64;

// The file written below `top` by pivots.size() + 1 writers at once, each
// reading the whole file through a handle of its own and taking its share of
// the subtrees: the registry takes the calls of one while the others read
// on. The shares of writers whose handle or thread cannot be had are the
// first's.
LSTATUS WriteTree(HANDLE file, std::wstring_view keyShown, HKEY top, const std::vector<std::wstring>& pivots,
                  std::wstring& error)
{
    std::vector<Writer> writers;
    writers.reserve(pivots.size() + 1);
    writers.push_back({UniqueFile(), file, keyShown, top, &pivots, 0, SIZE_MAX, ERROR_SUCCESS, {}});
    for (size_t i = 1; i <= pivots.size(); ++i) {
        // the same open file, not its path again
        UniqueFile own(ReOpenFile(file, GENERIC_READ, FILE_SHARE_READ, 0));
        if (!own) break;
        HANDLE handle = own.get();
        writers.push_back({std::move(own), handle, keyShown, top, &pivots, i, SIZE_MAX, ERROR_SUCCESS, {}});
    }
    std::vector<UniqueKernelObject> threads;
    for (size_t i = 1; i < writers.size(); ++i) {
        UniqueKernelObject thread(CreateThread(nullptr, 0, WriteTreeThread, &writers[i], 0, nullptr));
        if (!thread) break;
        threads.push_back(std::move(thread));
    }
    writers[0].restFrom = threads.size() + 1;
    WriteTree(writers[0]);
    for (const UniqueKernelObject& thread : threads) WaitForSingleObject(thread.get(), INFINITE);
    for (const Writer& w : writers)
        if (w.rc) {
            error = w.error;
            return w.rc;
        }
    return ERROR_SUCCESS;
}

bool Rewind(HANDLE file)
{
    return SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN);
}

}  // namespace

UniqueFile OpenBackup(const std::wstring& path, bool guarded, HandleCheck check)
{
    return OpenFileChecked(path, GENERIC_READ, FILE_SHARE_READ, guarded, check);
}

UniqueFile OpenBackupIn(HANDLE folder, const std::wstring& path, HandleCheck check)
{
    return OpenFileInChecked(folder, path, GENERIC_READ, FILE_SHARE_READ, check);
}

bool BackupNamesUser(HANDLE file, const std::wstring& sid)
{
    if (!Rewind(file)) return false;
    BackupParser parser(file, kSettingsKey);
    parser.Next();  // up to the first section
    const std::wstring tail = Cat({L", ", sid});
    return parser.user.size() > tail.size() &&
           parser.user.compare(parser.user.size() - tail.size(), tail.size(), tail) == 0;
}

ImportResult ImportRegistryTree(HKEY root, const wchar_t* path, HANDLE file, ImportReport& report)
{
    const std::wstring_view full(path);
    const size_t slash = full.rfind(L'\\');
    const std::wstring parentPath(full.substr(0, slash)), leaf(full.substr(slash + 1));

    // Each key on the way, never through a link; the parent held for the rest.
    UniqueKey parent;
    LSTATUS rc = ERROR_SUCCESS;
    for (size_t from = 0; from <= parentPath.size() && !rc;) {
        const size_t end = std::min(parentPath.find(L'\\', from), parentPath.size());
        UniqueKey next;
        rc = OpenOrMake(parent ? parent.get() : root, parentPath.substr(from, end - from), next,
                        kWriteAccess | READ_CONTROL);
        parent = std::move(next);
        from = end + 1;
    }
    if (rc) {
        report.error = Cat({L"cannot open ", parentPath, L": ", SystemMessage(static_cast<DWORD>(rc))});
        return ImportResult::failed;
    }
    UniqueKey existing;
    rc = RegOpenKeyExW(parent.get(), leaf.c_str(), REG_OPTION_OPEN_LINK, KEY_READ, existing.put());
    if (rc == ERROR_SUCCESS) return ImportResult::keyExists;
    if (rc != ERROR_FILE_NOT_FOUND) {
        report.error = Cat({L"cannot tell whether it exists: ", SystemMessage(static_cast<DWORD>(rc))});
        return ImportResult::failed;
    }

    // The first reading: the whole file checked, nothing kept but where the
    // writers' shares begin.
    std::vector<std::wstring> pivots;
    {
        if (!Rewind(file)) {
            report.error = Cat({L"cannot be read: ", SystemMessage(GetLastError())});
            return ImportResult::failed;
        }
        BackupParser parser(file, full);
        BackupParser::Item item;
        std::vector<std::pair<unsigned, std::wstring>> runs;  // where a first name part starts, and that part
        unsigned sections = 0;
        while ((item = parser.Next()) == BackupParser::Item::section || item == BackupParser::Item::value) {
            if (item != BackupParser::Item::section) continue;
            const std::wstring& path = parser.path();
            const std::wstring_view part = std::wstring_view(path).substr(0, path.find(L'\\'));
            if (runs.empty() || !SameText(runs.back().second, part)) runs.emplace_back(sections, part);
            ++sections;
        }
        if (item == BackupParser::Item::error) {
            report.error = parser.error;
            return ImportResult::refused;
        }
        report.linksLeftOut = parser.links;
        // the first name parts that end each writer's share but the last, about as many sections each
        for (unsigned k = 1; sections >= kSharedFrom && k < kWriters; ++k) {
            const auto next = std::find_if(runs.begin(), runs.end(),
                                           [&](const auto& r) { return r.first > sections * k / kWriters; });
            if (next == runs.begin() || next == runs.end()) break;
            if (pivots.empty() || !SameText(pivots.back(), (next - 1)->second)) pivots.push_back((next - 1)->second);
        }
    }

    RemoveStale(parent.get(), leaf, report.staleRemoved);
    const std::wstring temporary = Cat({leaf, kTemporarySuffix, OwnRunMark()});
    TemporaryKey top;
    rc = static_cast<LSTATUS>(top.Make(parent.get(), temporary, kWriteAccess));
    if (rc) {
        report.error =
            Cat({L"cannot make the key ", parentPath, L"\\", temporary, L": ", SystemMessage(static_cast<DWORD>(rc))});
        return ImportResult::failed;
    }
    if (!Rewind(file))
        rc = static_cast<LSTATUS>(GetLastError());
    else
        rc = WriteTree(file, full, top.get(), pivots, report.error);
    // renamed through its handle: wherever its name leads now, the key written is the one renamed
    if (rc == ERROR_SUCCESS) rc = static_cast<LSTATUS>(top.Place(leaf));
    if (rc == ERROR_SUCCESS) return ImportResult::restored;
    // never renamed again after a failure: the temporary key goes, through the same handle
    if (report.error.empty()) report.error = SystemMessage(static_cast<DWORD>(rc));
    if (!top.Remove())
        report.error += Cat({L"; the temporary key ", parentPath, L"\\", temporary, L" could not be removed"});
    if (RegOpenKeyExW(parent.get(), leaf.c_str(), REG_OPTION_OPEN_LINK, KEY_READ, existing.put()) == ERROR_SUCCESS)
        return ImportResult::keyExists;  // made meanwhile: the rename could not take its name
    return ImportResult::failed;
}
