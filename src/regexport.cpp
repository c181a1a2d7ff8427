#include "regexport.h"

#include "files.h"
#include "handles.h"
#include "text.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" __declspec(dllimport) LONG NTAPI NtQueryKey(HANDLE key, int infoClass, void* info, ULONG length,
                                                       ULONG* resultLength);

namespace {

constexpr wchar_t kHeader[] = L"Windows Registry Editor Version 5.00\r\n";
constexpr size_t kLineWidth = 80;
constexpr unsigned kMaxNumbered = 1000;  // -2 ... -1000

// The key's full native name (\REGISTRY\...), or "" when it cannot be told.
std::wstring NativeName(HKEY key)
{
    constexpr int kKeyNameInformation = 3;
    std::vector<ULONG> buffer(1024);
    ULONG got = 0;
    const ULONG size = static_cast<ULONG>(buffer.size() * sizeof(ULONG));
    if (NtQueryKey(key, kKeyNameInformation, buffer.data(), size, &got) < 0) return {};
    return std::wstring(reinterpret_cast<const wchar_t*>(&buffer[1]), buffer[0] / sizeof(wchar_t));
}

// A link opened without following it names itself; followed, its target,
// unless the target cannot be opened at all.
bool IsLink(HKEY parent, const wchar_t* name, HKEY opened)
{
    UniqueKey followed;
    if (RegOpenKeyExW(parent, name, 0, KEY_QUERY_VALUE, followed.put()) != ERROR_SUCCESS) return true;
    return NativeName(followed.get()) != NativeName(opened);
}

// Line breaks would end a section or value line early; a NUL cannot be written.
bool Carriable(const std::wstring& name)
{
    for (wchar_t c : name)
        if (c == L'\r' || c == L'\n' || c == L'\0') return false;
    return true;
}

std::wstring Quoted(const std::wstring& text)
{
    std::wstring out = L"\"";
    for (wchar_t c : text) {
        if (c == L'\\' || c == L'"') out += L'\\';
        out += c;
    }
    return out + L"\"";
}

// Text that reads back exactly as a "..." string: terminated once, at its end.
bool PlainString(const std::vector<BYTE>& data)
{
    if (data.size() < sizeof(wchar_t) || data.size() % sizeof(wchar_t)) return false;
    const auto* chars = reinterpret_cast<const wchar_t*>(data.data());
    const size_t n = data.size() / sizeof(wchar_t) - 1;
    return chars[n] == L'\0' && Carriable(std::wstring(chars, n));
}

// Lower-case hexadecimal, at least `width` digits.
std::wstring Hex(DWORD v, size_t width)
{
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring n;
    do n.insert(n.begin(), digits[v & 15]);
    while (v >>= 4);
    return n.insert(0, width > n.size() ? width - n.size() : 0, L'0');
}

// `line` (name=hex...:) then the bytes, wrapped as the Registry Editor wraps them.
void AppendHex(std::wstring& out, std::wstring line, const std::vector<BYTE>& data)
{
    for (size_t i = 0; i < data.size(); ++i) {
        line += Hex(data[i], 2);
        if (i + 1 == data.size()) break;
        line += L',';
        if (line.size() > kLineWidth - 5) {
            out.append(line).append(L"\\\r\n");
            line = L"  ";
        }
    }
    out.append(line).append(L"\r\n");
}

void AppendValue(std::wstring& out, const std::wstring& name, DWORD type, const std::vector<BYTE>& data)
{
    const std::wstring lead = Cat({name.empty() ? L"@" : Quoted(name), L"="});
    if (type == REG_SZ && PlainString(data)) {
        const auto* chars = reinterpret_cast<const wchar_t*>(data.data());
        out.append(Cat({lead, Quoted(std::wstring(chars, data.size() / sizeof(wchar_t) - 1)), L"\r\n"}));
    } else if (type == REG_DWORD && data.size() == sizeof(DWORD)) {
        DWORD v;
        std::memcpy(&v, data.data(), sizeof v);
        out.append(Cat({lead, L"dword:", Hex(v, 8), L"\r\n"}));
    } else {
        AppendHex(out, type == REG_BINARY ? Cat({lead, L"hex:"}) : Cat({lead, L"hex(", Hex(type, 1), L"):"}), data);
    }
}

class Exporter {
public:
    std::wstring text;
    std::wstring error;

    bool Key(HKEY parent, const wchar_t* name, const std::wstring& shown)
    {
        UniqueKey key;
        if (RegOpenKeyExW(parent, name, REG_OPTION_OPEN_LINK, KEY_READ, key.put()) != ERROR_SUCCESS)
            return Fail({L"cannot read the key ", shown});
        if (IsLink(parent, name, key.get())) {
            text.append(Cat({L"; ", shown, L" is a registry link: not followed, not exported\r\n\r\n"}));
            return true;
        }
        text.append(Cat({L"[", shown, L"]\r\n"}));
        if (!Values(key.get(), shown)) return false;
        text += L"\r\n";

        std::vector<std::wstring> subkeys;
        if (!Subkeys(key.get(), shown, subkeys)) return false;
        for (const std::wstring& subkey : subkeys) {
            if (!Carriable(subkey)) return Fail({L"a subkey of ", shown, L" has a line break in its name"});
            if (!Key(key.get(), subkey.c_str(), Cat({shown, L"\\", subkey}))) return false;
        }
        return true;
    }

private:
    bool Fail(std::initializer_list<std::wstring_view> what)
    {
        error = Cat(what);
        return false;
    }

    bool Values(HKEY key, const std::wstring& shown)
    {
        std::vector<wchar_t> name(256);
        std::vector<BYTE> data(256);
        for (DWORD index = 0;;) {
            DWORD nameLen = static_cast<DWORD>(name.size());
            DWORD dataLen = static_cast<DWORD>(data.size());
            DWORD type = 0;
            const LSTATUS rc = RegEnumValueW(key, index, name.data(), &nameLen, nullptr, &type, data.data(), &dataLen);
            if (rc == ERROR_NO_MORE_ITEMS) return true;
            if (rc == ERROR_MORE_DATA) {
                DWORD maxName = 0, maxData = 0;
                if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName,
                                     &maxData, nullptr, nullptr) != ERROR_SUCCESS)
                    return Fail({L"cannot read the values of ", shown});
                name.resize(std::max<size_t>(name.size() * 2, maxName + 1));
                data.resize(std::max<size_t>(data.size() * 2, maxData));
                continue;
            }
            if (rc != ERROR_SUCCESS) return Fail({L"cannot read the values of ", shown});
            const std::wstring valueName(name.data(), nameLen);
            if (!Carriable(valueName)) return Fail({L"a value of ", shown, L" has a line break in its name"});
            AppendValue(text, valueName, type, std::vector<BYTE>(data.data(), data.data() + dataLen));
            ++index;
        }
    }

    bool Subkeys(HKEY key, const std::wstring& shown, std::vector<std::wstring>& names)
    {
        wchar_t name[256];  // key names are at most 255 characters
        for (DWORD index = 0;; ++index) {
            DWORD len = 256;
            const LSTATUS rc = RegEnumKeyExW(key, index, name, &len, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) return true;
            if (rc != ERROR_SUCCESS) return Fail({L"cannot list the subkeys of ", shown});
            names.emplace_back(name, len);
        }
    }
};

// `file` for n = 1, else "<file without .reg>-<n>.reg".
std::wstring Numbered(const std::wstring& file, unsigned n)
{
    if (n == 1) return file;
    const size_t dot = file.rfind(L'.');
    const size_t slash = file.rfind(L'\\');
    const size_t at = dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash) ? dot : file.size();
    return Cat({std::wstring_view(file).substr(0, at), L"-", Decimal(n), std::wstring_view(file).substr(at)});
}

// Writes `text` to the new file `temp`, whole and through to the disk;
// NO_ERROR, or why not (and then the file is removed again).
DWORD WriteTemporary(const std::wstring& temp, const std::wstring& text, const SECURITY_ATTRIBUTES* security)
{
    DWORD code = NO_ERROR;
    {
        // CreateFileW only reads the attributes
        auto* attributes = const_cast<SECURITY_ATTRIBUTES*>(security);
        UniqueFile out(
            CreateFileW(temp.c_str(), GENERIC_WRITE, 0, attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out) return GetLastError();
        static constexpr BYTE bom[] = {0xff, 0xfe};
        code = WriteAll(out.get(), bom, sizeof bom);
        if (!code) code = WriteAll(out.get(), text.data(), text.size() * sizeof(wchar_t));
        if (!code && !FlushFileBuffers(out.get())) code = GetLastError();
    }
    if (code) DeleteFileW(temp.c_str());
    return code;
}

bool WriteNewFile(const std::wstring& file, bool numbered, const std::wstring& text, std::wstring& written,
                  std::wstring& error, const SECURITY_ATTRIBUTES* security)
{
    if (!numbered && GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES) {
        error = Cat({L"\"", file, L"\" exists already"});
        return false;
    }
    NewFolders folders;
    const std::wstring temp = Cat({file, L".", Decimal(GetCurrentProcessId()), L".tmp"});
    DWORD code = folders.Make(FolderOf(file));
    if (!code) code = WriteTemporary(temp, text, security);
    const bool haveTemporary = !code;
    // Without replacing: a file that appeared meanwhile is kept, and a numbered name moves on to the next.
    std::wstring name = file;
    for (unsigned n = 2; !code; ++n) {
        if (MoveFileExW(temp.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)) {
            folders.Keep();
            written = name;
            return true;
        }
        code = GetLastError();
        const bool taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
        if (numbered && taken && n <= kMaxNumbered) {
            code = NO_ERROR;
            name = Numbered(file, n);
        }
    }
    if (haveTemporary) DeleteFileW(temp.c_str());
    error = Cat({L"cannot write \"", name, L"\": ", SystemMessage(code)});
    return false;
}

}  // namespace

ExportResult RegExportText(HKEY root, const wchar_t* path, const wchar_t* shownPath, std::wstring& text,
                           std::wstring& error)
{
    UniqueKey probe;
    if (RegOpenKeyExW(root, path, REG_OPTION_OPEN_LINK, KEY_READ, probe.put()) == ERROR_FILE_NOT_FOUND)
        return ExportResult::keyAbsent;
    probe.reset();
    Exporter exporter;
    exporter.text = Cat({kHeader, L"\r\n"});
    if (!exporter.Key(root, path, shownPath)) {
        error = exporter.error;
        return ExportResult::failed;
    }
    text = std::move(exporter.text);
    return ExportResult::written;
}

ExportResult ExportRegistryTree(HKEY root, const wchar_t* path, const wchar_t* shownPath, const std::wstring& file,
                                bool numbered, std::wstring& written, std::wstring& error, const BackupOptions& options)
{
    std::wstring text;
    const ExportResult result = RegExportText(root, path, shownPath, text, error);
    if (result != ExportResult::written) return result;
    if (!options.comment.empty())
        text = Cat({kHeader, L"; ", Escaped(options.comment), L"\r\n",
                    std::wstring_view(text).substr(std::size(kHeader) - 1)});
    return WriteNewFile(file, numbered, text, written, error, options.security) ? ExportResult::written
                                                                                : ExportResult::failed;
}
