#include "regexport.h"

#include "account.h"
#include "files.h"
#include "handles.h"
#include "text.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern "C" __declspec(dllimport) LONG NTAPI NtQueryKey(HANDLE key, int infoClass, void* info, ULONG length,
                                                       ULONG* resultLength);

namespace {

constexpr wchar_t kHeader[] = L"Windows Registry Editor Version 5.00\r\n";
constexpr size_t kLineWidth = 80;
constexpr unsigned kMaxNumbered = 1000;  // -2 ... -1000
constexpr size_t kChunk = 32 * 1024;     // characters written to the file at a time: 64 KB
constexpr wchar_t kDigits[] = L"0123456789abcdef";

// The key's full native name (\REGISTRY\...), read with the length the
// system asks for; false when it cannot be read.
bool NativeName(HKEY key, std::vector<ULONG>& buffer, std::wstring& name)
{
    constexpr int kKeyNameInformation = 3;
    constexpr LONG kBufferOverflow = static_cast<LONG>(0x80000005);
    constexpr LONG kBufferTooSmall = static_cast<LONG>(0xC0000023);
    if (buffer.empty()) buffer.resize(128);
    for (int attempt = 0; attempt < 4; ++attempt) {  // again only when the name grew meanwhile
        const ULONG size = static_cast<ULONG>(buffer.size() * sizeof(ULONG));
        ULONG needed = 0;
        const LONG status = NtQueryKey(key, kKeyNameInformation, buffer.data(), size, &needed);
        if (status >= 0) {
            if (buffer[0] > size - sizeof(ULONG)) return false;
            name.assign(reinterpret_cast<const wchar_t*>(&buffer[1]), buffer[0] / sizeof(wchar_t));
            return true;
        }
        if ((status != kBufferOverflow && status != kBufferTooSmall) || needed <= size) return false;
        buffer.resize(needed / sizeof(ULONG) + 1);
    }
    return false;
}

// Line breaks would end a section or value line early; a NUL cannot be written.
bool Carriable(std::wstring_view name)
{
    for (wchar_t c : name)
        if (c == L'\r' || c == L'\n' || c == L'\0') return false;
    return true;
}

std::wstring Quoted(std::wstring_view text)
{
    std::wstring out = L"\"";
    for (wchar_t c : text) {
        if (c == L'\\' || c == L'"') out += L'\\';
        out += c;
    }
    return out + L"\"";
}

// Value data, which can be large: memory that cannot be had is said, not fatal
// (the library's own allocation failures end the program at once).
class DataBuffer {
public:
    DataBuffer() = default;
    ~DataBuffer() { std::free(data_); }
    DataBuffer(const DataBuffer&) = delete;
    DataBuffer& operator=(const DataBuffer&) = delete;

    // At least `size` bytes; false when they cannot be had.
    bool Reserve(size_t size)
    {
        if (size <= size_) return true;
        void* more = std::malloc(size);
        if (!more) return false;
        std::free(data_);
        data_ = static_cast<BYTE*>(more);
        size_ = size;
        return true;
    }
    BYTE* data() const { return data_; }
    size_t size() const { return size_; }

private:
    BYTE* data_ = nullptr;
    size_t size_ = 0;
};

// The export's text as it is made: gathered whole when there is no file, else
// written to it a chunk at a time (a piece longer than a chunk goes straight
// through). After a failed write nothing more is written.
class ExportText {
public:
    explicit ExportText(HANDLE file) : file_(file) { text_.reserve(file ? kChunk + kChunk / 4 : kChunk); }

    void Put(std::wstring_view piece)
    {
        if (!file_) {
            text_.append(piece);
            return;
        }
        if (piece.size() > kChunk) {
            Flush();
            Write(piece);
            return;
        }
        text_.append(piece);
        if (text_.size() >= kChunk) Flush();
    }

    // Writes what has gathered; NO_ERROR, or why a write failed.
    DWORD Flush()
    {
        if (file_ && !text_.empty()) {
            Write(text_);
            text_.clear();
        }
        return error_;
    }
    DWORD error() const { return error_; }
    std::wstring& text() { return text_; }

private:
    void Write(std::wstring_view piece)
    {
        if (!error_) error_ = WriteAll(file_, piece.data(), piece.size() * sizeof(wchar_t));
    }

    HANDLE file_;
    std::wstring text_;
    DWORD error_ = NO_ERROR;
};

// `text` in quotes, its \ and " escaped; long runs without either go out as they are.
void PutQuoted(ExportText& out, std::wstring_view text)
{
    out.Put(L"\"");
    size_t from = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'\\' && text[i] != L'"') continue;
        out.Put(text.substr(from, i - from));
        out.Put(text[i] == L'\\' ? L"\\\\" : L"\\\"");
        from = i + 1;
    }
    out.Put(text.substr(from));
    out.Put(L"\"");
}

// `lead` (name=hex...:) then the bytes, wrapped as the Registry Editor wraps them.
void PutHex(ExportText& out, std::wstring_view lead, const BYTE* data, size_t size)
{
    out.Put(lead);
    size_t column = lead.size();
    for (size_t i = 0; i < size; ++i) {
        const wchar_t cell[3] = {kDigits[data[i] >> 4], kDigits[data[i] & 15], L','};
        if (i + 1 == size) {
            out.Put(std::wstring_view(cell, 2));
            break;
        }
        out.Put(std::wstring_view(cell, 3));
        column += 3;
        if (column > kLineWidth - 5) {
            out.Put(L"\\\r\n  ");
            column = 2;
        }
    }
    out.Put(L"\r\n");
}

// Text that reads back exactly as a "..." string: terminated once, at its end.
bool PlainString(const BYTE* data, size_t size)
{
    if (size < sizeof(wchar_t) || size % sizeof(wchar_t)) return false;
    const auto* chars = reinterpret_cast<const wchar_t*>(data);
    const size_t n = size / sizeof(wchar_t) - 1;
    return chars[n] == L'\0' && Carriable(std::wstring_view(chars, n));
}

void PutValue(ExportText& out, std::wstring_view name, DWORD type, const BYTE* data, size_t size)
{
    const std::wstring lead = Cat({name.empty() ? L"@" : Quoted(name), L"="});
    if (type == REG_SZ && PlainString(data, size)) {
        out.Put(lead);
        PutQuoted(out, std::wstring_view(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t) - 1));
        out.Put(L"\r\n");
    } else if (type == REG_DWORD && size == sizeof(DWORD)) {
        DWORD v;
        std::memcpy(&v, data, sizeof v);
        out.Put(Cat({lead, L"dword:", Hex(v, 8), L"\r\n"}));
    } else {
        PutHex(out, type == REG_BINARY ? Cat({lead, L"hex:"}) : Cat({lead, L"hex(", Hex(type, 1), L"):"}), data, size);
    }
}

class Exporter {
public:
    Exporter(ExportText& out, const TreeWatch* watch) : out_(out), watch_(watch) {}
    std::wstring error;
    bool changed = false;  // the watch saw a change: the export stopped

    // The top key: a link when opened without following it, it has another
    // name than followed (or cannot be followed).
    bool Top(HKEY root, const wchar_t* path, const std::wstring& shown)
    {
        UniqueKey key;
        if (RegOpenKeyExW(root, path, REG_OPTION_OPEN_LINK, KEY_READ, key.put()) != ERROR_SUCCESS)
            return Fail({L"cannot read the key ", shown});
        std::wstring native, followedName;
        if (!NativeName(key.get(), nameBuffer_, native)) return Unknown(shown);
        UniqueKey followed;
        bool link = RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE, followed.put()) != ERROR_SUCCESS;
        if (!link) {
            if (!NativeName(followed.get(), nameBuffer_, followedName)) return Unknown(shown);
            link = followedName != native;
        }
        if (link) return Link(shown);
        return Key(key.get(), native, shown);
    }

private:
    bool Fail(std::initializer_list<std::wstring_view> what)
    {
        error = Cat(what);
        return false;
    }

    bool Unknown(const std::wstring& shown) { return Fail({L"cannot tell whether ", shown, L" is a registry link"}); }

    bool Link(const std::wstring& shown)
    {
        out_.Put(Cat({L"; ", shown, L" is a registry link: not followed, not exported\r\n\r\n"}));
        return true;
    }

    // The subkey `name` of `parent`, whose native name is `parentNative`.
    // Opened as a link would be followed: a key that is no link has the name
    // it is reached by. One that cannot be opened so (a link to a key that is
    // missing or unreadable, or a key that cannot be read) is opened without
    // following it, to tell the two apart.
    bool Child(HKEY parent, const std::wstring& parentNative, const std::wstring& name, const std::wstring& shown)
    {
        UniqueKey key;
        if (RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS) {
            std::wstring native;
            if (!NativeName(key.get(), nameBuffer_, native)) return Unknown(shown);
            const bool same = native.size() == parentNative.size() + 1 + name.size() &&
                              native.compare(0, parentNative.size(), parentNative) == 0 &&
                              native[parentNative.size()] == L'\\' &&
                              native.compare(parentNative.size() + 1, name.size(), name) == 0;
            return same ? Key(key.get(), native, shown) : Link(shown);
        }
        if (RegOpenKeyExW(parent, name.c_str(), REG_OPTION_OPEN_LINK, KEY_READ, key.put()) != ERROR_SUCCESS)
            return Fail({L"cannot read the key ", shown});
        return Link(shown);
    }

    // A key that is no link: its section, then its subkeys'. Its counts and
    // longest names and data come first, so that each value and subkey takes
    // one call: a tree that changes meanwhile is the watch's to see.
    bool Key(HKEY key, const std::wstring& native, const std::wstring& shown)
    {
        constexpr unsigned kKeysBetweenLooks = 256;  // a look at the watch is a call too
        if (watch_ && ++keys_ % kKeysBetweenLooks == 0 && watch_->Changed()) {
            changed = true;
            return false;
        }
        DWORD subkeyCount = 0, valueCount = 0, maxValueName = 0, maxData = 0;
        if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeyCount, nullptr, nullptr, &valueCount, &maxValueName,
                             &maxData, nullptr, nullptr) != ERROR_SUCCESS)
            return Fail({L"cannot read the key ", shown});
        out_.Put(L"[");
        out_.Put(shown);
        out_.Put(L"]\r\n");
        if (!Values(key, shown, valueCount, maxValueName, maxData)) return false;
        out_.Put(L"\r\n");
        if (out_.error()) return false;

        std::vector<std::wstring> subkeys;
        if (!Subkeys(key, shown, subkeyCount, subkeys)) return false;
        for (const std::wstring& subkey : subkeys) {
            if (!Carriable(subkey)) return Fail({L"a subkey of ", shown, L" has a line break or a NUL in its name"});
            if (!Child(key, native, subkey, Cat({shown, L"\\", subkey}))) return false;
        }
        return true;
    }

    // Room for a value name of `maxName` characters and `maxData` bytes.
    bool Room(DWORD maxName, DWORD maxData)
    {
        if (maxName + 1 > valueName_.size()) valueName_.resize(maxName + 1);
        return data_.Reserve(maxData > 256 ? maxData : 256);
    }

    bool Values(HKEY key, const std::wstring& shown, DWORD count, DWORD maxName, DWORD maxData)
    {
        if (!Room(maxName, maxData)) return Fail({L"not enough memory to read the values of ", shown});
        for (DWORD index = 0; index < count;) {
            DWORD nameLen = static_cast<DWORD>(valueName_.size());
            DWORD dataLen = static_cast<DWORD>(data_.size());
            DWORD type = 0;
            const LSTATUS rc =
                RegEnumValueW(key, index, valueName_.data(), &nameLen, nullptr, &type, data_.data(), &dataLen);
            if (rc == ERROR_NO_MORE_ITEMS) return true;
            if (rc == ERROR_MORE_DATA) {  // grown meanwhile
                if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName,
                                     &maxData, nullptr, nullptr) != ERROR_SUCCESS)
                    return Fail({L"cannot read the values of ", shown});
                const size_t twice = data_.size() * 2;
                if (!Room(maxName, static_cast<DWORD>(twice > maxData ? twice : maxData)))
                    return Fail({L"not enough memory to read the values of ", shown});
                continue;
            }
            if (rc != ERROR_SUCCESS) return Fail({L"cannot read the values of ", shown});
            const std::wstring_view name(valueName_.data(), nameLen);
            if (!Carriable(name)) return Fail({L"a value of ", shown, L" has a line break or a NUL in its name"});
            PutValue(out_, name, type, data_.data(), dataLen);
            ++index;
        }
        return true;
    }

    bool Subkeys(HKEY key, const std::wstring& shown, DWORD count, std::vector<std::wstring>& names)
    {
        wchar_t name[256];  // key names are at most 255 characters
        names.reserve(count);
        for (DWORD index = 0; index < count; ++index) {
            DWORD len = 256;
            const LSTATUS rc = RegEnumKeyExW(key, index, name, &len, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) return true;
            if (rc != ERROR_SUCCESS) return Fail({L"cannot list the subkeys of ", shown});
            names.emplace_back(name, len);
        }
        return true;
    }

    ExportText& out_;
    const TreeWatch* watch_;
    unsigned keys_ = 0;
    std::vector<ULONG> nameBuffer_;
    std::vector<wchar_t> valueName_ = std::vector<wchar_t>(256);
    DataBuffer data_;
};

bool KeyAbsent(HKEY root, const wchar_t* path)
{
    UniqueKey probe;
    return RegOpenKeyExW(root, path, REG_OPTION_OPEN_LINK, KEY_READ, probe.put()) == ERROR_FILE_NOT_FOUND;
}

// The header, the comment when there is one, and the tree: written; failed,
// with `error` set when the tree cannot be exported (a failed write leaves it
// to `out`); or changed, stopped when `watch` saw a change.
ExportResult Export(HKEY root, const wchar_t* path, const wchar_t* shownPath, const std::wstring& comment,
                    const TreeWatch* watch, ExportText& out, std::wstring& error)
{
    out.Put(kHeader);
    if (!comment.empty()) out.Put(Cat({L"; ", comment, L"\r\n"}));
    out.Put(L"\r\n");
    Exporter exporter(out, watch);
    if (exporter.Top(root, path, shownPath)) return ExportResult::written;
    if (exporter.changed) return ExportResult::changed;
    error = exporter.error;
    return ExportResult::failed;
}

// `file` for n = 1, else "<file without .reg>-<n>.reg".
std::wstring Numbered(const std::wstring& file, unsigned n)
{
    if (n == 1) return file;
    const size_t dot = file.rfind(L'.');
    const size_t slash = file.rfind(L'\\');
    const size_t at = dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash) ? dot : file.size();
    return Cat({std::wstring_view(file).substr(0, at), L"-", Decimal(n), std::wstring_view(file).substr(at)});
}

// The export written to a new temporary file `temp` beside `file` (guarded:
// in the open `folder`), whole and through to the disk. NO_ERROR, and
// guarded `temporary` keeps it open; or why not, and `made` says whether the
// file was made (guarded: still open in `temporary`, for its removal), and
// when the tree was the cause, `tree` says so (with `error` when it failed).
DWORD WriteTemporary(const std::wstring& file, HANDLE folder, HKEY root, const wchar_t* path, const wchar_t* shownPath,
                     const BackupOptions& options, ExportResult& tree, std::wstring& error, std::wstring& temp,
                     bool& made, UniqueFile& temporary)
{
    temporary = CreateTemporaryBeside(file, folder, options.security, temp);
    made = static_cast<bool>(temporary);
    if (!made) return GetLastError();
    ExportText out(temporary.get());
    static constexpr BYTE bom[] = {0xff, 0xfe};
    DWORD code = WriteAll(temporary.get(), bom, sizeof bom);
    if (!code) tree = Export(root, path, shownPath, options.comment, options.watch, out, error);
    if (out.error()) {
        tree = ExportResult::written;  // a failed write is the cause, whatever else went wrong after it
        error.clear();
    }
    if (!code && tree != ExportResult::written) code = ERROR_INVALID_DATA;
    if (!code) code = out.Flush();
    if (!code && !FlushFileBuffers(temporary.get())) code = GetLastError();
    if (!folder) temporary.reset();
    return code;
}

}  // namespace

ExportResult RegExportText(HKEY root, const wchar_t* path, const wchar_t* shownPath, std::wstring& text,
                           std::wstring& error)
{
    if (KeyAbsent(root, path)) return ExportResult::keyAbsent;
    ExportText out(nullptr);
    if (Export(root, path, shownPath, {}, nullptr, out, error) != ExportResult::written) return ExportResult::failed;
    text = std::move(out.text());
    return ExportResult::written;
}

ExportResult ExportRegistryTree(HKEY root, const wchar_t* path, const wchar_t* shownPath, const std::wstring& file,
                                bool numbered, const BackupOptions& options, std::wstring& written, std::wstring& error)
{
    if (!Carriable(options.comment)) {
        error = L"the comment has a line break";
        return ExportResult::failed;
    }
    if (KeyAbsent(root, path)) return ExportResult::keyAbsent;
    if (!numbered && GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES) {
        error = Cat({L"\"", file, L"\" exists already"});
        return ExportResult::failed;
    }
    // A privileged run reaches the folder once, without links, and does the rest relative to it.
    const bool guarded = RunsPrivileged();
    NewFolders folders;
    UniqueFile ownFolder;  // declared after `folders`: closed before they are removed
    HANDLE folder = guarded ? options.folder : nullptr;
    // folders made for another user's file hold other users' files too: SYSTEM and Administrators only
    const NewSecurity folderSecurity(options.security ? kAdminsOnlyFolder : L"");
    std::wstring treeError;
    ExportResult tree = ExportResult::written;
    DWORD code = NO_ERROR;
    if (!guarded) {
        code = folders.Make(FolderOf(file), folderSecurity.Attributes());
    } else if (!folder) {
        code = folders.MakeGuarded(FolderOf(file), folderSecurity.Attributes(), options.check, ownFolder);
        folder = ownFolder.get();
    }
    // What stays behind after a failure (the temporary file, folders made), said after the cause.
    auto failed = [&](std::wstring why, const std::wstring& left) {
        ownFolder.reset();
        if (!left.empty()) why += Cat({L"; ", left});
        for (const std::wstring& line : folders.Remove()) why += Cat({L"; ", line});
        error = std::move(why);
        return ExportResult::failed;
    };
    std::wstring temp;
    bool made = false;
    UniqueFile temporary;  // guarded: open from its making to its rename or removal
    if (!code)
        code = WriteTemporary(file, folder, root, path, shownPath, options, tree, treeError, temp, made, temporary);
    if (tree != ExportResult::written) {
        const std::wstring left = made ? RemoveTemporary(temporary, temp) : std::wstring();
        return tree == ExportResult::failed ? failed(treeError, left) : tree;
    }
    if (!code && options.watch && options.watch->Changed()) {
        RemoveTemporary(temporary, temp);
        return ExportResult::changed;
    }
    // Without replacing: a file that appeared meanwhile is kept, and a numbered name moves on to the next.
    std::wstring name = file;
    for (unsigned n = 2; !code; ++n) {
        if (guarded)
            code = RenameInFolder(temporary.get(), folder, NameOf(name));
        else
            code = MoveFileExW(temp.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH) ? NO_ERROR : GetLastError();
        if (!code) {
            if (guarded) FlushFileBuffers(temporary.get());  // the new name through to the disk, as far as it goes
            folders.Keep();
            written = name;
            if (options.writtenFile) *options.writtenFile = std::move(temporary);
            return ExportResult::written;
        }
        const bool taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
        if (numbered && taken && n <= kMaxNumbered) {
            code = NO_ERROR;
            name = Numbered(file, n);
        }
    }
    return failed(Cat({L"cannot write \"", name, L"\": ", SystemMessage(code)}),
                  made ? RemoveTemporary(temporary, temp) : std::wstring());
}

ExportResult ExportRegistryTree(HKEY root, const wchar_t* path, const wchar_t* shownPath, const std::wstring& file,
                                bool numbered, std::wstring& written, std::wstring& error)
{
    return ExportRegistryTree(root, path, shownPath, file, numbered, BackupOptions{}, written, error);
}
