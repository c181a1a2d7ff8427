// The registry backup: the .reg file /backup writes before /A deletes, read
// back with Wine's own `reg import`.
#include "app.h"
#include "backupfx.h"
#include "clirun.h"
#include "diskfixture.h"
#include "folderfixture.h"
#include "linkfixture.h"
#include "testing.h"
#include "regfixture.h"
#include "support/midrun.h"
#include "support/state.h"

#include "regexport.h"
#include "text.h"
#include "treewatch.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace regfx;

namespace {

constexpr wchar_t kShown[] = L"HKEY_CURRENT_USER\\Software\\VORN";
const std::wstring kFolder = L"C:\\backup tests \u00e9";
const std::wstring kKept = L": the registry key \"HKEY_CURRENT_USER\\Software\\VORN\" is kept";

using Bytes = std::vector<BYTE>;
// key path below the settings key -> value name -> (type, data)
using Values = std::map<std::wstring, std::map<std::wstring, std::pair<DWORD, Bytes>>>;

Bytes Str(const std::wstring& text, bool terminated = true)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(text.c_str());
    return Bytes(p, p + (text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t));
}

Bytes Multi(const std::vector<std::wstring>& items)
{
    Bytes out;
    for (const std::wstring& item : items) {
        const Bytes b = Str(item);
        out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

void ReadInto(HKEY parent, const std::wstring& name, const std::wstring& path, Values& values)
{
    UniqueKey key;
    if (RegOpenKeyExW(parent, name.c_str(), REG_OPTION_OPEN_LINK, KEY_READ, key.put()) != ERROR_SUCCESS) return;
    auto& mine = values[path];
    std::vector<wchar_t> valueName(16384);
    Bytes data(1 << 16);
    for (DWORD i = 0;; ++i) {
        DWORD nameLen = static_cast<DWORD>(valueName.size());
        DWORD dataLen = static_cast<DWORD>(data.size());
        DWORD type = 0;
        if (RegEnumValueW(key.get(), i, valueName.data(), &nameLen, nullptr, &type, data.data(), &dataLen)) break;
        mine[std::wstring(valueName.data(), nameLen)] = {type, Bytes(data.data(), data.data() + dataLen)};
    }
    std::vector<std::wstring> children;
    wchar_t child[256];
    for (DWORD i = 0;; ++i) {
        DWORD len = 256;
        if (RegEnumKeyExW(key.get(), i, child, &len, nullptr, nullptr, nullptr, nullptr)) break;
        children.emplace_back(child, len);
    }
    for (const std::wstring& c : children) ReadInto(key.get(), c, path.empty() ? c : path + L"\\" + c, values);
}

Values ReadSettings()
{
    Values values;
    ReadInto(HKEY_CURRENT_USER, kKey, L"", values);
    return values;
}

// Wine's reg.exe import `file`; its exit code.
long RegImport(const std::wstring& file)
{
    return RunCli(L"import \"" + file + L"\"", {}, Handles::pipes, L"reg.exe").exitCode;
}

// The file as text, after checking its byte-order mark.
std::wstring ReadRegFile(const std::wstring& path)
{
    const std::string bytes = ReadWholeFile(path);
    if (bytes.size() < 2 || bytes[0] != '\xff' || bytes[1] != '\xfe' || bytes.size() % 2) return {};
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
}

bool OnlyCrlf(const std::wstring& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) return false;
        if (text[i] == L'\r' && (i + 1 == text.size() || text[i + 1] != L'\n')) return false;
    }
    return true;
}

size_t FilesIn(const std::wstring& dir)
{
    Tree tree = Describe(dir);
    return tree.size() - tree.count(L".");
}

// Local time as the program names its backups: YYYYMMDD-HHMMSS.
std::wstring Stamp(const SYSTEMTIME& t)
{
    wchar_t text[32];
    swprintf(text, 32, L"%04u%02u%02u-%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return text;
}

SYSTEMTIME LocalNow()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    return now;
}

ULONGLONG Ticks(const SYSTEMTIME& t)
{
    FILETIME ft{};
    SystemTimeToFileTime(&t, &ft);
    return (ULONGLONG{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

// The stamps of every second from `from` to `to`, both included.
std::vector<std::wstring> StampsBetween(const SYSTEMTIME& from, const SYSTEMTIME& to)
{
    constexpr ULONGLONG kSecond = 10000000;
    std::vector<std::wstring> stamps;
    for (ULONGLONG at = Ticks(from) / kSecond * kSecond; at <= Ticks(to); at += kSecond) {
        const FILETIME ft = {static_cast<DWORD>(at), static_cast<DWORD>(at >> 32)};
        SYSTEMTIME t;
        FileTimeToSystemTime(&ft, &t);
        stamps.push_back(Stamp(t));
    }
    return stamps;
}

SYSTEMTIME Later(const SYSTEMTIME& t, ULONGLONG milliseconds)
{
    const ULONGLONG at = Ticks(t) + milliseconds * 10000;
    const FILETIME ft = {static_cast<DWORD>(at), static_cast<DWORD>(at >> 32)};
    SYSTEMTIME later;
    FileTimeToSystemTime(&ft, &later);
    return later;
}

// A run of the program, with the local time just before and just after it:
// the backup it names is stamped with a second between the two.
struct TimedRun {
    CliRun run;
    SYSTEMTIME started, ended;
    std::vector<std::wstring> Stamps() const { return StampsBetween(started, ended); }
    ULONGLONG Milliseconds() const { return (Ticks(ended) - Ticks(started)) / 10000; }
};

TimedRun RunTimed(const std::wstring& args)
{
    TimedRun timed;
    timed.started = LocalNow();
    timed.run = RunCli(args);
    timed.ended = LocalNow();
    return timed;
}

// The file that the saved line (the first) names, or "".
std::wstring SavedFile(const std::vector<std::wstring>& out)
{
    const std::wstring lead = L"Registry key \"HKEY_CURRENT_USER\\Software\\VORN\" saved to \"";
    if (out.empty() || out[0].rfind(lead, 0) != 0 || out[0].back() != L'"') return {};
    return out[0].substr(lead.size(), out[0].size() - lead.size() - 1);
}

// For a file <dir>\VORN-<stamp><suffix>.reg with one of `stamps`, the stamp; else "".
std::wstring StampOf(const std::wstring& file, const std::wstring& dir, const std::vector<std::wstring>& stamps,
                     const std::wstring& suffix = L"")
{
    const std::wstring lead = dir + L"\\VORN-";
    if (file.rfind(lead, 0) != 0) return {};
    const std::wstring stamp = file.substr(lead.size(), 15);
    const bool listed = std::find(stamps.begin(), stamps.end(), stamp) != stamps.end();
    return listed && file == lead + stamp + suffix + L".reg" ? stamp : std::wstring();
}

// The suffix that a new backup with the stamp that `file` names takes in a
// folder that held `before`: "" when VORN-<stamp>.reg is free, else the first
// free "-2", "-3", ...
std::wstring FreeSuffix(const Tree& before, const std::wstring& file, const std::wstring& dir)
{
    const std::wstring lead = dir + L"\\VORN-";
    if (file.rfind(lead, 0) != 0 || file.size() < lead.size() + 15) return L"?";
    const std::wstring stamp = file.substr(lead.size(), 15);
    std::wstring suffix;
    for (int n = 2; before.count(L"VORN-" + stamp + suffix + L".reg"); ++n) suffix = L"-" + std::to_wstring(n);
    return suffix;
}

// Wine's reg import appends a NUL to hex(1), hex(2) and hex(7) data that
// lacks one and drops the last byte of odd-length data: such data is checked
// in the file's own lines, and only by its type after import.
bool ImportAlters(DWORD type, const Bytes& data)
{
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return false;
    return data.size() < 2 || data.size() % 2 || data[data.size() - 1] || data[data.size() - 2];
}

// `got` holds the keys and values of `expected` and no others; with
// `importQuirks`, data that reg import alters is compared by type only.
void CheckSame(const Values& expected, const Values& got, const char* what, bool importQuirks)
{
    // No structured bindings in the checks: the analyzer loses them inside doctest's macros.
    for (const auto& key : got) {
        const std::wstring& path = key.first;
        CHECK_MESSAGE(expected.count(path), what << ": key not expected: " << th::Quote(path));
    }
    for (const auto& key : expected) {
        const std::wstring& path = key.first;
        const auto& values = key.second;
        const auto found = got.find(path);
        if (!CHECK_MESSAGE(found != got.end(), what << ": key missing: " << th::Quote(path))) continue;
        for (const auto& entry : found->second) {
            const std::wstring& name = entry.first;
            CHECK_MESSAGE(values.count(name),
                          what << ": value not expected: " << th::Quote(path) << " : " << th::Quote(name));
        }
        for (const auto& entry : values) {
            const std::wstring& name = entry.first;
            const auto& value = entry.second;
            const auto it = found->second.find(name);
            const std::string where = th::Quote(path) + " : " + th::Quote(name);
            if (!CHECK_MESSAGE(it != found->second.end(), what << ": value missing: " << where)) continue;
            CHECK_MESSAGE(it->second.first == value.first, what << ": type: " << where);
            if (!importQuirks || !ImportAlters(value.first, value.second))
                CHECK_MESSAGE(it->second.second == value.second, what << ": data: " << where);
        }
    }
}

// The header, CRLF line ends only, and each key's section after its parent's.
void CheckFileShape(const std::wstring& text, const Values& keys)
{
    CHECK(text.rfind(L"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\VORN]\r\n", 0) == 0);
    CHECK(OnlyCrlf(text));
    for (const auto& key : keys) {
        const std::wstring& path = key.first;  // not a structured binding: the analyzer loses it in the macro
        const std::wstring section =
            L"\r\n[HKEY_CURRENT_USER\\Software\\VORN" + (path.empty() ? L"" : L"\\" + path) + L"]\r\n";
        const size_t at = text.find(section);
        CHECK_MESSAGE(at != std::wstring::npos, "section: " << th::Quote(section));
        const size_t slash = path.rfind(L'\\');
        if (!path.empty() && slash != std::wstring::npos) {
            const std::wstring parent = L"\r\n[HKEY_CURRENT_USER\\Software\\VORN\\" + path.substr(0, slash) + L"]\r\n";
            CHECK_MESSAGE(text.find(parent) < at, "parent first: " << th::Quote(path));
        }
    }
}

// A "..." name or string at `pos`; `pos` ends after its closing quote.
bool Unquote(const std::wstring& line, size_t& pos, std::wstring& out)
{
    if (pos >= line.size() || line[pos] != L'"') return false;
    for (++pos; pos < line.size(); ++pos) {
        if (line[pos] == L'"') return ++pos, true;
        if (line[pos] == L'\\') {
            ++pos;  // the escaped character
            if (pos == line.size()) return false;
        }
        out += line[pos];
    }
    return false;
}

// Hexadecimal digits only, at least one.
bool HexDigits(const std::wstring& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t c) { return iswxdigit(c) != 0; });
}

// "xx,xx,...,xx" or nothing.
bool HexBytes(const std::wstring& list, Bytes& out)
{
    for (size_t i = 0; i < list.size(); i += 3) {
        if (i + 2 > list.size() || !HexDigits(list.substr(i, 2))) return false;
        if (i + 2 < list.size() && (list[i + 2] != L',' || i + 3 == list.size())) return false;
        out.push_back(static_cast<BYTE>(wcstoul(list.substr(i, 2).c_str(), nullptr, 16)));
    }
    return true;
}

bool ParseValue(const std::wstring& line, std::wstring& name, DWORD& type, Bytes& data)
{
    size_t pos = 0;
    if (line.rfind(L"@=", 0) == 0)
        pos = 1;
    else if (!Unquote(line, pos, name))
        return false;
    if (pos >= line.size() || line[pos] != L'=') return false;
    const std::wstring rest = line.substr(pos + 1);
    if (rest.rfind(L'"', 0) == 0) {
        std::wstring text;
        size_t end = 0;
        if (!Unquote(rest, end, text) || end != rest.size()) return false;
        type = REG_SZ;
        data = Str(text);
        return true;
    }
    if (rest.rfind(L"dword:", 0) == 0) {
        if (rest.size() != 14 || !HexDigits(rest.substr(6))) return false;
        const DWORD v = static_cast<DWORD>(wcstoul(rest.c_str() + 6, nullptr, 16));
        type = REG_DWORD;
        data.assign(reinterpret_cast<const BYTE*>(&v), reinterpret_cast<const BYTE*>(&v) + sizeof v);
        return true;
    }
    if (rest.rfind(L"hex:", 0) == 0) {
        type = REG_BINARY;
        return HexBytes(rest.substr(4), data);
    }
    const size_t close = rest.find(L"):");
    if (rest.rfind(L"hex(", 0) != 0 || close == std::wstring::npos || close > 12 ||
        !HexDigits(rest.substr(4, close - 4)))
        return false;
    type = static_cast<DWORD>(wcstoul(rest.c_str() + 4, nullptr, 16));
    return HexBytes(rest.substr(close + 2), data);
}

// The keys and values a .reg text holds, read from the forms the backup
// writes; any other line fails the check.
Values ParseRegText(const std::wstring& text)
{
    Values values;
    const std::wstring top = kShown;
    std::map<std::wstring, std::pair<DWORD, Bytes>>* section = nullptr;
    const std::vector<std::wstring> raw = SplitLines(text);
    for (size_t i = 1; i < raw.size(); ++i) {  // after the header
        std::wstring line = raw[i];
        while (!line.empty() && line.back() == L'\\' && i + 1 < raw.size() && raw[i + 1].rfind(L"  ", 0) == 0) {
            line.pop_back();
            line += raw[++i].substr(2);
        }
        if (line.empty() || line[0] == L';') continue;
        if (line[0] == L'[' && line.back() == L']') {
            const std::wstring shown = line.substr(1, line.size() - 2);
            const bool below = shown.rfind(top + L"\\", 0) == 0;
            section = &values[shown == top ? L"" : below ? shown.substr(top.size() + 1) : L"<elsewhere> " + shown];
            continue;
        }
        std::wstring name;
        DWORD type = 0;
        Bytes data;
        if (section && ParseValue(line, name, type, data))
            (*section)[name] = {type, data};
        else
            FAIL_CHECK("a line the backup does not write: " << th::Quote(line));
    }
    return values;
}

// splitmix64: the same numbers from a seed on every build.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next()
    {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
    bool OneIn(size_t n) { return Below(n) == 0; }

private:
    uint64_t state_;
};

// CLEANUP_TEST_SEED replays a run; without it each run takes a new seed.
uint32_t RandomSeed()
{
    wchar_t text[32];
    const DWORD n = GetEnvironmentVariableW(L"CLEANUP_TEST_SEED", text, 32);
    if (n > 0 && n < 32) return static_cast<uint32_t>(wcstoul(text, nullptr, 10));
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<uint32_t>(now.QuadPart ^ (now.QuadPart >> 32) ^ GetCurrentProcessId());
}

// Plain letters, the .reg format's own characters, blanks and Unicode.
constexpr wchar_t kNameChars[] = L"abcXYZ019 _-.,:;=@[]\"\\'%\t\u00a0\u00e9\u00df\u00c4\u65e5\u672c\u2603\u20ac\ufeff";

// 1 to `longest` characters, now and then a surrogate pair; no line break or NUL,
// which the backup refuses in names.
std::wstring RandomName(Random& r, size_t longest, bool backslash)
{
    std::wstring name;
    for (size_t n = 1 + r.Below(longest); name.size() < n;) {
        if (r.OneIn(20)) name += L"\xd83d\xde00";
        const wchar_t c = kNameChars[r.Below(std::size(kNameChars) - 1)];
        if (backslash || c != L'\\') name += c;
    }
    return name;
}

std::wstring RandomValueName(Random& r)
{
    static const wchar_t* const kOdd[] = {L"@", L"\"", L"\\", L" ", L";", L"=", L"[x]", L"\"=\"", L"a\\\"b", L"\\\\"};
    if (r.OneIn(6)) return {};  // the default value
    return r.OneIn(8) ? kOdd[r.Below(std::size(kOdd))] : RandomName(r, 30, true);
}

// Names' characters, half the time with line breaks, lone CRs and LFs and NULs among them.
std::wstring RandomText(Random& r, size_t longest)
{
    static const wchar_t* const kBreaks[] = {L"\r\n", L"\r", L"\n", L"\n\r", L"\r\n\r\n"};
    std::wstring text;
    const bool breaks = r.OneIn(2);
    for (size_t n = r.Below(longest + 1); text.size() < n;) {
        if (breaks && r.OneIn(8))
            text += r.OneIn(3) ? std::wstring(1, L'\0') : kBreaks[r.Below(std::size(kBreaks))];
        else
            text += RandomName(r, 1, true);
    }
    return text;
}

Bytes RandomBytes(Random& r, size_t size)
{
    Bytes data(size);
    for (BYTE& b : data) b = static_cast<BYTE>(r.Next());
    return data;
}

DWORD RandomType(Random& r)
{
    static constexpr DWORD kTypes[] = {REG_NONE,
                                       REG_SZ,
                                       REG_SZ,
                                       REG_EXPAND_SZ,
                                       REG_BINARY,
                                       REG_DWORD,
                                       REG_DWORD,
                                       REG_DWORD_BIG_ENDIAN,
                                       REG_LINK,
                                       REG_MULTI_SZ,
                                       REG_RESOURCE_LIST,
                                       REG_FULL_RESOURCE_DESCRIPTOR,
                                       REG_RESOURCE_REQUIREMENTS_LIST,
                                       REG_QWORD,
                                       0x12345,
                                       0xffffffff};
    const size_t i = r.Below(std::size(kTypes) + 1);
    return i < std::size(kTypes) ? kTypes[i] : static_cast<DWORD>(r.Next());
}

// Mostly data of the type's own form, now and then any bytes, or none.
Bytes RandomData(Random& r, DWORD type)
{
    if (r.OneIn(12)) return {};
    const bool wellFormed = !r.OneIn(5);
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        return wellFormed ? Str(RandomText(r, 40)) : RandomBytes(r, r.Below(20));
    case REG_MULTI_SZ: {
        std::vector<std::wstring> items(r.Below(4));
        for (std::wstring& item : items) item = RandomText(r, 12);
        return wellFormed ? Multi(items) : RandomBytes(r, r.Below(20));
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
        return RandomBytes(r, wellFormed ? 4 : r.Below(10));
    case REG_QWORD:
        return RandomBytes(r, wellFormed ? 8 : r.Below(10));
    default:
        return RandomBytes(r, r.Below(r.OneIn(10) ? 3000 : 40));
    }
}

// One tree below the settings key, named after its seed: up to eight keys,
// each below one made before it, with values of every type.
th::Step MakeRandomTree(uint32_t seed)
{
    Random r(seed);
    std::vector<std::wstring> keys = {L"seed " + std::to_wstring(seed)};
    for (size_t k = r.Below(8); k > 0; --k) {
        // a key named ".." is saved, but no backup that names one is restored (nor imported whole)
        std::wstring name = RandomName(r, 20, false);
        if (name == L"..") name += L".";
        keys.push_back(keys[r.Below(keys.size())] + L"\\" + name);
    }
    th::Step ok;
    for (const std::wstring& key : keys) {
        ok &= CreateKey(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\" + key, false);
        for (size_t v = r.Below(7); v > 0; --v) {
            const std::wstring name = RandomValueName(r);
            const DWORD type = RandomType(r);
            ok &= SetValue(key, name, type, RandomData(r, type));
        }
    }
    return ok;
}

// The access list of `file` grants everyone (the well-known group) `access`.
bool EveryoneMay(const std::wstring& file, ACCESS_MASK access)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS)
        return false;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    ACCESS_MASK granted = 0;
    bool noList = !dacl;
    if (dacl && CreateWellKnownSid(WinWorldSid, nullptr, sid, &sidSize)) {
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace)) continue;
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                EqualSid(const_cast<DWORD*>(&allowed->SidStart), sid))
                granted |= allowed->Mask;
        }
    }
    LocalFree(descriptor);
    return noList || (granted & access) == access;
}

// Software\VORN with 20 x 100 keys of five values each: some 800 KB of .reg
// text, which takes a while to read.
th::Step MakeBigTree()
{
    th::Step ok = CreateKey(HKEY_CURRENT_USER, kKey);
    for (int group = 0; group < 20 && ok; ++group)
        for (int item = 0; item < 100 && ok; ++item)
            ok = CreateKey(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\Group " + std::to_wstring(group) + L"\\Item " +
                                                  std::to_wstring(item));
    return ok;
}

// The size of the first temporary backup file (*.tmp) in kFolder, or -1.
long long TemporarySize()
{
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW((kFolder + L"\\*.tmp").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return -1;
    FindClose(find);
    return static_cast<long long>((ULONGLONG{found.nFileSizeHigh} << 32) | found.nFileSizeLow);
}

// Writes to the settings key from a thread of its own while the program runs:
// once, when a temporary backup file has passed 128 KB (its top key was read
// long before), with the program held (NtSuspendProcess) from that sight
// until the value is written; or every millisecond until stopped.
class Writer {
public:
    enum class Mode {
        onceMidway,
        always
    };
    explicit Writer(Mode mode) : mode_(mode) {}

    // For CliStart::prepare.
    bool Start(HANDLE process) { return run_.Start(process); }
    // Ends the thread; the number of values it wrote.
    long Stop()
    {
        run_.Stop();
        return writes_;
    }

    long long sizeAtWrite = -1;  // onceMidway: the temporary file's size when the value was written
    bool held = false;           // onceMidway: the program was held meanwhile

private:
    bool Write(HKEY key)
    {
        const std::wstring text = L"written while the backup ran " + std::to_wstring(writes_);
        if (RegSetValueExW(key, L"late", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
            return false;
        ++writes_;
        return true;
    }

    void Act(MidRun& run)
    {
        UniqueKey key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS) return;
        if (mode_ == Mode::always) {
            while (!run.Stopping() && run.Runs()) Write(key.get());
            return;
        }
        while (!run.Stopping() && TemporarySize() < 128LL * 1024 && run.Runs()) {}
        if (TemporarySize() < 128LL * 1024) return;
        held = run.Hold();
        sizeAtWrite = TemporarySize();
        Write(key.get());
        run.Release();
    }

    Mode mode_;
    long writes_ = 0;
    MidRun run_{[this](MidRun& run) { Act(run); }};
};

}  // namespace

namespace backupfx {

Values ReadTree(HKEY root, const std::wstring& path)
{
    Values values;
    ReadInto(root, path, L"", values);
    return values;
}

th::Step MakeTree(uint32_t seed)
{
    return MakeRandomTree(seed);
}

uint32_t Seed()
{
    return RandomSeed();
}

void CheckSameTree(const Values& expected, const Values& got, const char* what)
{
    CheckSame(expected, got, what, false);
}

void CheckAsMadeThere(HKEY root, const std::wstring& path)
{
    const Values tree = ReadTree(root, path);
    CHECK(!tree.empty());
    for (const auto& entry : tree) {
        const std::wstring key = entry.first.empty() ? path : path + L"\\" + entry.first;
        CAPTURE(th::Narrow(key));
        const std::wstring got = regfx::KeySddl(root, key);
        CHECK(!got.empty());
        CHECK_EQ(th::Narrow(got), th::Narrow(regfx::NewKeySddl(root, key)));
    }
    CHECK(regfx::WriteIn(root, path));
}

}  // namespace backupfx

TEST_CASE("the .reg text: header, sections parents first, each value form, wrapped hex" * doctest::test_suite("backup"))
{
    ScratchHive hive(L"export", true);
    REQUIRE(hive.made());
    const Bytes binary = {0x00, 0x01, 0xfe, 0xff};
    const ULONGLONG qword = 0x0123456789abcdefULL;
    const DWORD dword = 42;
    const Bytes qbytes(reinterpret_cast<const BYTE*>(&qword), reinterpret_cast<const BYTE*>(&qword) + 8);
    const Bytes dbytes(reinterpret_cast<const BYTE*>(&dword), reinterpret_cast<const BYTE*>(&dword) + 4);
    Bytes long100(100);
    for (size_t i = 0; i < long100.size(); ++i) long100[i] = static_cast<BYTE>(i);
    REQUIRE(SetValue(L"", L"", REG_SZ, Str(L"default \"quoted\" C:\\path")));
    REQUIRE(SetValue(L"", L"a", REG_BINARY, binary));
    REQUIRE(SetValue(L"", L"b", REG_DWORD, dbytes));
    REQUIRE(SetValue(L"", L"c", REG_EXPAND_SZ, Str(L"%A%")));
    REQUIRE(SetValue(L"", L"d", REG_MULTI_SZ, Multi({L"x", L""})));
    REQUIRE(SetValue(L"", L"e", REG_QWORD, qbytes));
    REQUIRE(SetValue(L"", L"f", REG_NONE, {}));
    REQUIRE(SetValue(L"", L"g", 0x12345, {0xab}));
    REQUIRE(SetValue(L"", L"h \"n\" \\", REG_SZ, Str(L"line\r\nbreak")));
    REQUIRE(SetValue(L"", L"i", REG_DWORD, {1, 2, 3}));
    REQUIRE(SetValue(L"Sub", L"long", REG_BINARY, long100));
    REQUIRE(CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\Sub\\Empty", false));

    std::wstring text, error;
    REQUIRE_MESSAGE(RegExportText(HKEY_CURRENT_USER, kKey, kShown, text, error) == ExportResult::written, error);
    const std::wstring expected =
        L"Windows Registry Editor Version 5.00\r\n"
        L"\r\n"
        L"[HKEY_CURRENT_USER\\Software\\VORN]\r\n"
        L"@=\"default \\\"quoted\\\" C:\\\\path\"\r\n"
        L"\"a\"=hex:00,01,fe,ff\r\n"
        L"\"b\"=dword:0000002a\r\n"
        L"\"c\"=hex(2):25,00,41,00,25,00,00,00\r\n"
        L"\"d\"=hex(7):78,00,00,00,00,00,00,00\r\n"
        L"\"e\"=hex(b):ef,cd,ab,89,67,45,23,01\r\n"
        L"\"f\"=hex(0):\r\n"
        L"\"g\"=hex(12345):ab\r\n"
        L"\"h \\\"n\\\" \\\\\"=hex(1):6c,00,69,00,6e,00,65,00,0d,00,0a,00,62,00,72,00,65,00,61,\\\r\n"
        L"  00,6b,00,00,00\r\n"
        L"\"i\"=hex(4):01,02,03\r\n"
        L"\r\n"
        L"[HKEY_CURRENT_USER\\Software\\VORN\\Sub]\r\n"
        L"\"long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
        L"  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\r\n"
        L"  2f,30,31,32,33,34,35,36,37,38,39,3a,3b,3c,3d,3e,3f,40,41,42,43,44,45,46,47,\\\r\n"
        L"  48,49,4a,4b,4c,4d,4e,4f,50,51,52,53,54,55,56,57,58,59,5a,5b,5c,5d,5e,5f,60,\\\r\n"
        L"  61,62,63\r\n"
        L"\r\n"
        L"[HKEY_CURRENT_USER\\Software\\VORN\\Sub\\Empty]\r\n"
        L"\r\n";
    // line by line, so that a failure shows the line
    const std::vector<std::wstring> lines = SplitLines(text);
    const std::vector<std::wstring> expectedLines = SplitLines(expected);
    for (size_t i = 0; i < std::max(lines.size(), expectedLines.size()); ++i)
        CHECK_EQ(i < lines.size() ? lines[i] : L"<none>", i < expectedLines.size() ? expectedLines[i] : L"<none>");
    CHECK((text.size() > 2 && text.compare(text.size() - 2, 2, L"\r\n") == 0));
    size_t longest = 0;
    for (const std::wstring& line : lines) longest = std::max(longest, line.size());
    CHECK(longest <= 80);

    // names the format cannot carry fail the export
    REQUIRE(SetValue(L"", L"bad\nname", REG_SZ, Str(L"x")));
    CHECK(RegExportText(HKEY_CURRENT_USER, kKey, kShown, text, error) == ExportResult::failed);
    CHECK(!error.empty());
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"bad\nname");
    REQUIRE(CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\Sub\\bad\rkey", false));
    CHECK(RegExportText(HKEY_CURRENT_USER, kKey, kShown, text, error) == ExportResult::failed);
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    CHECK(RegExportText(HKEY_CURRENT_USER, kKey, kShown, text, error) == ExportResult::keyAbsent);
}

TEST_CASE("/A /backup, then reg import: every key, name, type and byte comes back" * doctest::test_suite("backup"))
{
    Reset(kFolder);
    // data that reg import alters (ImportAlters): the file's own line is checked
    struct Quirk {
        const wchar_t* name;
        DWORD type;
        Bytes data;
        const wchar_t* line;
    };
    const Quirk quirks[] = {
        {L"sz without terminator", REG_SZ, Str(L"ab", false), L"\"sz without terminator\"=hex(1):61,00,62,00"},
        {L"sz odd length", REG_SZ, {0x61, 0x00, 0x62}, L"\"sz odd length\"=hex(1):61,00,62"},
        {L"sz no bytes", REG_SZ, {}, L"\"sz no bytes\"=hex(1):"},
        {L"expand odd", REG_EXPAND_SZ, {0x25, 0x00, 0x41}, L"\"expand odd\"=hex(2):25,00,41"},
        {L"multi no bytes", REG_MULTI_SZ, {}, L"\"multi no bytes\"=hex(7):"},
    };
    Bytes big(5000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7 + 3);
    const ULONGLONG qword = 0xfedcba9876543210ULL;
    const DWORD dword = 0xdeadbeef;
    const std::wstring injection = L"\r\n[HKEY_CURRENT_USER\\Software\\Elsewhere]\r\n\"planted\"=\"yes\"\r\n@=\"x\"";
    const std::wstring unicodeKey = L"\u65e5\u672c\u8a9e \u2603\\\u00c4 [x] ]";
    th::Step ok;
    ok &= SetValue(L"", L"", REG_SZ, Str(L"the default"));
    ok &= SetValue(L"", L"text", REG_SZ, Str(L"C:\\Program Files (x86)\\VORN \"quoted\" \u20ac"));
    ok &= SetValue(L"", L"empty text", REG_SZ, Str(L""));
    ok &= SetValue(L"", L"\u540d\u524d \u00fc \u20ac", REG_SZ, Str(L"unicode name"));
    ok &= SetValue(L"", L"quote \" and \\ in name", REG_SZ, Str(L"x"));
    ok &= SetValue(L"", L"[HKEY_CURRENT_USER\\Software\\Elsewhere]", REG_SZ, Str(L"a name like a section"));
    ok &= SetValue(L"", L"injection", REG_SZ, Str(injection));
    ok &= SetValue(L"", L"embedded nul", REG_SZ, Str(std::wstring(L"a\0b", 3)));
    ok &= SetValue(L"", L"expand", REG_EXPAND_SZ, Str(L"%USERPROFILE%\\x"));
    ok &= SetValue(L"", L"multi", REG_MULTI_SZ, Multi({L"one", L"", L"three", L""}));
    ok &= SetValue(L"", L"multi empty", REG_MULTI_SZ, {0, 0});
    ok &= SetValue(L"", L"binary empty", REG_BINARY, {});
    ok &= SetValue(L"", L"binary one", REG_BINARY, {0x7f});
    ok &= SetValue(L"", L"binary big", REG_BINARY, big);
    ok &= SetValue(L"", L"dword", REG_DWORD,
                   Bytes(reinterpret_cast<const BYTE*>(&dword), reinterpret_cast<const BYTE*>(&dword) + 4));
    ok &= SetValue(L"", L"dword short", REG_DWORD, {1, 2});
    ok &= SetValue(L"", L"qword", REG_QWORD,
                   Bytes(reinterpret_cast<const BYTE*>(&qword), reinterpret_cast<const BYTE*>(&qword) + 8));
    ok &= SetValue(L"", L"big endian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1});
    ok &= SetValue(L"", L"none", REG_NONE, {});
    ok &= SetValue(L"", L"none bytes", REG_NONE, {1, 2, 3});
    ok &= SetValue(L"", L"odd type", 0x12345, {9, 8, 7});
    ok &= SetValue(L"Level1\\Level2\\Level3", L"deep", REG_SZ, Str(L"three levels down"));
    ok &= SetValue(L"Level1", L"", REG_SZ, Str(L""));
    ok &= SetValue(unicodeKey, L"\u00e9", REG_DWORD, {0, 0, 0, 0});
    ok &= CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\Empty\\Empty too", false);
    for (const Quirk& q : quirks) ok &= SetValue(L"Quirks", q.name, q.type, q.data);
    REQUIRE(ok);
    const Values before = ReadSettings();
    REQUIRE(before.size() == 9);

    const std::wstring file = kFolder + L"\\settings \u65e5\u672c.reg";
    const CliRun run = RunCli(L"/A \"/backup:" + file + L"\"");
    CHECK_EQ(run.exitCode, 0L);
    std::vector<std::wstring> expected = {L"Registry key \"HKEY_CURRENT_USER\\Software\\VORN\" saved to \"" + file +
                                          L"\""};
    expected.insert(expected.end(), kRemoved.begin(), kRemoved.end());
    CHECK(run.out == expected);
    CHECK(!Exists(HKEY_CURRENT_USER, kKey));
    CHECK_EQ(FilesIn(kFolder), size_t{1});

    const std::wstring text = ReadRegFile(file);
    REQUIRE(!text.empty());
    CheckFileShape(text, before);
    for (const Quirk& q : quirks)
        CHECK_MESSAGE(text.find(L"\r\n" + std::wstring(q.line) + L"\r\n") != std::wstring::npos,
                      "value line: " << th::Narrow(q.line));

    CHECK_EQ(RegImport(file), 0L);
    const Values after = ReadSettings();
    CHECK(!Exists(HKEY_CURRENT_USER, L"Software\\Elsewhere"));
    CheckSame(before, after, "after reg import", true);
    Reset(kFolder);
}

TEST_CASE("a backup that cannot be written keeps the key; an existing file is never replaced" *
          doctest::test_suite("backup"))
{
    Reset(kFolder);
    REQUIRE(CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\Settings\\Deep"));
    const Snapshot before = Take(HKEY_CURRENT_USER);
    const std::wstring existing = kFolder + L"\\existing.reg";
    REQUIRE(WriteWholeFile(existing, "precious, not a backup\r\n"));

    struct Case {
        const char* name;
        std::wstring file;
        std::wstring why;  // in the error line
    };
    const Case cases[] = {
        {"the file exists", existing, L"exists"},
        {"a name Windows refuses", kFolder + L"\\bad|name.reg", L"bad|name.reg"},
        // the folders made on the way are removed again
        {"a refused name in missing folders", kFolder + L"\\new\\deeper\\bad|name.reg", L"bad|name.reg"},
        {"a refused folder name", kFolder + L"\\new\\bad|dir\\x.reg", L"x.reg"},
        {"a refused folder name, as a folder", kFolder + L"\\new\\bad|dir\\", L"bad|dir"},
    };
    for (const Case& c : cases) {
        const CliRun run = RunCli(L"/A \"/backup:" + c.file + L"\"");
        CHECK_MESSAGE(run.exitCode == 1, "exit code 1: " << c.name);
        CHECK_MESSAGE(run.out.empty(), "no action lines: " << c.name);
        CHECK_MESSAGE((run.err.size() == 1 && run.err[0].find(c.why) != std::wstring::npos &&
                       run.err[0].find(kKept) != std::wstring::npos),
                      "the error says why and that the key is kept: "
                          << std::string(c.name) + ": " + (run.err.empty() ? std::string() : th::Quote(run.err[0])));
        CHECK_MESSAGE(Take(HKEY_CURRENT_USER) == before, "key untouched: " << c.name);
    }
    CHECK_EQ(ReadWholeFile(existing), std::string("precious, not a backup\r\n"));
    CHECK_EQ(FilesIn(kFolder), size_t{1});

    // a subkey that cannot be read would leave the backup incomplete
    REQUIRE(CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\Locked\\Child"));
    REQUIRE(DenyRead(HKEY_CURRENT_USER, L"Software\\VORN\\Locked"));
    const Snapshot locked = Take(HKEY_CURRENT_USER);
    const CliRun unreadable = RunCli(L"/A /backup:\"" + kFolder + L"\\locked.reg\"");
    CHECK_EQ(unreadable.exitCode, 1L);
    CHECK(unreadable.out.empty());
    CHECK_MESSAGE(Contains(unreadable.err, L"cannot read the key HKEY_CURRENT_USER\\Software\\VORN\\Locked"),
                  unreadable.err);
    CHECK(Take(HKEY_CURRENT_USER) == locked);
    CHECK_EQ(FilesIn(kFolder), size_t{1});
    REQUIRE(AllowAll(HKEY_CURRENT_USER, L"Software\\VORN\\Locked"));
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VORN\\Locked");

    // the other actions still run
    const Paths p = VirtualStorePaths();
    REQUIRE(SetFolders(kOnlyDir));
    const CliRun combined = RunCli(L"/B /A /backup:\"" + existing + L"\"");
    CHECK_EQ(combined.exitCode, 1L);
    CHECK(combined.out == SetAsideBlock());
    CHECK(Take(HKEY_CURRENT_USER) == before);
    RemoveTree(p.bak);
    Reset(kFolder);
}

TEST_CASE("names the format cannot carry fail the backup and nothing is deleted" * doctest::test_suite("backup"))
{
    // a value name with a line break, a key name with one, a key name with a NUL
    for (int planted = 0; planted < 3; ++planted) {
        CAPTURE(planted);
        Reset(kFolder);
        REQUIRE(CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\Sub"));
        if (planted == 0) REQUIRE(SetValue(L"Sub", L"bad\n\"x\"=\"planted\"", REG_SZ, Str(L"y")));
        if (planted == 1) REQUIRE(CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\Sub\\bad\r\nkey", false));
        if (planted == 2)
            REQUIRE(CreateCountedKey(HKEY_CURRENT_USER, L"Software\\VORN\\Sub", std::wstring_view(L"bad\0key", 7)));
        const Snapshot before = Take(HKEY_CURRENT_USER);
        const CliRun run = RunCli(L"/A /backup:\"" + kFolder + L"\\x.reg\"");
        CHECK_EQ(run.exitCode, 1L);
        CHECK((run.err.size() == 1 && run.err[0].find(L"line break or a NUL") != std::wstring::npos));
        CHECK(Take(HKEY_CURRENT_USER) == before);
        CHECK_EQ(FilesIn(kFolder), size_t{0});
        if (planted == 2)
            CHECK(DeleteCountedKey(HKEY_CURRENT_USER, L"Software\\VORN\\Sub", std::wstring_view(L"bad\0key", 7)));
    }
    Reset(kFolder);
}

TEST_CASE("links are named in a comment, never followed; no key, no file" * doctest::test_suite("backup"))
{
    Reset(kFolder);
    UniqueKey software;
    REQUIRE(th::Status(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, software.put()), L"RegOpenKeyExW"));
    REQUIRE(SetValue(L"", L"kept", REG_SZ, Str(L"x")));
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VORNLinkTarget");
    REQUIRE(CreateKey(HKEY_CURRENT_USER, L"Software\\VORNLinkTarget\\Inner"));
    REQUIRE(CreateLink(HKEY_CURRENT_USER, L"Software\\VORN\\Link", NativePath(software.get()) + L"\\VORNLinkTarget"));
    const Snapshot target = Take(HKEY_CURRENT_USER);

    const std::wstring file = kFolder + L"\\links.reg";
    const CliRun run = RunCli(L"/A /backup:\"" + file + L"\"");
    CHECK_EQ(run.exitCode, 0L);
    const std::wstring text = ReadRegFile(file);
    CHECK(text.find(L"\r\n; HKEY_CURRENT_USER\\Software\\VORN\\Link is a registry link") != std::wstring::npos);
    CHECK(text.find(L"[HKEY_CURRENT_USER\\Software\\VORN\\Link") == std::wstring::npos);
    CHECK(text.find(L"Inner") == std::wstring::npos);
    CHECK(text.find(L"\"kept\"=\"x\"") != std::wstring::npos);
    CHECK(!Exists(HKEY_CURRENT_USER, kKey));
    CHECK(Without(target, L"Software\\VORN") == Without(Take(HKEY_CURRENT_USER), L"Software\\VORN"));
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VORNLinkTarget");

    // nothing to back up: no file, and /A has nothing to do
    const CliRun absent = RunCli(L"/A /backup:\"" + kFolder + L"\\absent.reg\"");
    CHECK_EQ(absent.exitCode, 0L);
    CHECK(absent.out == kRemoved);
    CHECK_EQ(FilesIn(kFolder), size_t{1});
    Reset(kFolder);
}

TEST_CASE("a tree watch sees every change beneath the key, and none from reading it or from elsewhere" *
          doctest::test_suite("backup"))
{
    Reset(kFolder);
    REQUIRE(CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\A\\B\\C"));
    REQUIRE(CreateKey(HKEY_CURRENT_USER, L"Software\\Elsewhere"));
    TreeWatch watch;
    CHECK_EQ(watch.Start(HKEY_CURRENT_USER, L"Software\\VORN\\Absent"), DWORD{ERROR_FILE_NOT_FOUND});
    CHECK(watch.Changed());  // a watch that could not start proves nothing

    struct Case {
        const char* name;
        std::function<th::Step()> change;
        bool seen;
    };
    const Case cases[] = {
        {"nothing", [] { return th::Step(); }, false},
        {"the whole tree read",
         [] {
             std::wstring text, error;
             return RegExportText(HKEY_CURRENT_USER, kKey, kShown, text, error) == ExportResult::written
                        ? th::Step()
                        : th::Step::Failed(L"RegExportText: " + error);
         },
         false},
        {"a change elsewhere",
         [] {
             const DWORD one = 1;
             return th::Status(
                 RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Elsewhere", L"x", REG_DWORD, &one, sizeof one),
                 L"RegSetKeyValueW HKCU\\Software\\Elsewhere x");
         },
         false},
        {"a value set deep down", [] { return SetValue(L"A\\B\\C", L"new", REG_DWORD, {1, 0, 0, 0}); }, true},
        {"a value of the key itself changed", [] { return SetValue(L"", L"Number", REG_DWORD, {7, 0, 0, 0}); }, true},
        {"a value deleted",
         [] {
             return th::Status(RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\VORN\\A\\B\\C", L"Number"),
                               L"RegDeleteKeyValueW HKCU\\Software\\VORN\\A\\B\\C Number");
         },
         true},
        {"a key made deep down", [] { return CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\A\\B\\C\\D", false); },
         true},
        {"a key deleted",
         [] {
             return th::Status(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VORN\\A\\B\\C\\D"),
                               L"RegDeleteKeyW HKCU\\Software\\VORN\\A\\B\\C\\D");
         },
         true},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        REQUIRE_EQ(watch.Start(HKEY_CURRENT_USER, kKey), DWORD{NO_ERROR});
        CHECK_FALSE(watch.Changed());
        REQUIRE(c.change());
        CHECK_EQ(watch.Changed(), c.seen);
        CHECK_EQ(watch.Changed(), c.seen);  // and it stays so
    }
    Reset(kFolder);
}

TEST_CASE("a tree that changes while it is saved is saved again, and kept when it keeps changing" *
          doctest::test_suite("backup"))
{
    Reset(kFolder);
    REQUIRE(MakeBigTree());
    const std::wstring file = kFolder + L"\\changing.reg";
    {
        // one change to the top key once the first try is well under way: only a second try holds it
        Writer writer(Writer::Mode::onceMidway);
        const CliRun run = RunCli(L"/A \"/backup:" + file + L"\"", {}, Handles::pipes, {},
                                  {.prepare = [&](HANDLE p) { return writer.Start(p); }});
        REQUIRE_EQ(writer.Stop(), 1L);
        CHECK_MESSAGE(run.exitCode == 0, run.err);
        CHECK_EQ(SavedFile(run.out), file);
        const std::wstring late = L"\r\n\"late\"=\"written while the backup ran 0\"\r\n";
        CHECK(ReadRegFile(file).find(late) != std::wstring::npos);
        // the first try had more to write when the value changed: the change came midway, not after it
        CHECK_MESSAGE(writer.held, "the program was held while the value was written (NtSuspendProcess)");
        CHECK_MESSAGE(writer.sizeAtWrite + static_cast<long long>(late.size() * sizeof(wchar_t)) <
                          static_cast<long long>(ReadWholeFile(file).size()),
                      "written at " << writer.sizeAtWrite << " bytes");
        CHECK(!Exists(HKEY_CURRENT_USER, kKey));
        CHECK_EQ(FilesIn(kFolder), size_t{1});
    }

    Reset(kFolder);
    REQUIRE(MakeBigTree());
    const Values before = ReadSettings();
    Writer writer(Writer::Mode::always);
    const CliRun run = RunCli(L"/A \"/backup:" + file + L"\"", {}, Handles::pipes, {},
                              {.prepare = [&](HANDLE p) { return writer.Start(p); }});
    CHECK(writer.Stop() > 0);
    CHECK_EQ(run.exitCode, 1L);
    CHECK(run.out.empty());
    CHECK_MESSAGE((run.err.size() == 1 &&
                   run.err[0] == L"the backup could not be written (HKEY_CURRENT_USER\\Software\\VORN changed while "
                                 L"it was saved, 3 times)" +
                                     kKept),
                  run.err);
    Values after = ReadSettings();
    CHECK(after[L""].erase(L"late") == 1);
    CHECK(after == before);
    CHECK_EQ(FilesIn(kFolder), size_t{0});
    Reset(kFolder);
}

TEST_CASE("a link with a native name longer than 4 KB is still named as a link" * doctest::test_suite("backup"))
{
    Reset(kFolder);
    // eight levels of 255-character names: some 2,100 characters of native name
    std::wstring path = kKey;
    for (wchar_t c = L'a'; c < L'a' + 7; ++c) path += L"\\" + std::wstring(255, c);
    const std::wstring plain = path + L"\\" + std::wstring(255, L'k');
    const std::wstring link = path + L"\\" + std::wstring(255, L'l');
    REQUIRE(CreateKey(HKEY_CURRENT_USER, plain));
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VORNLinkTarget");
    REQUIRE(CreateKey(HKEY_CURRENT_USER, L"Software\\VORNLinkTarget\\Inner"));
    UniqueKey software;
    REQUIRE(th::Status(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, software.put()), L"RegOpenKeyExW"));
    REQUIRE(CreateLink(HKEY_CURRENT_USER, link, NativePath(software.get()) + L"\\VORNLinkTarget"));
    const Snapshot target = Take(HKEY_CURRENT_USER);

    const std::wstring file = kFolder + L"\\deep links.reg";
    const CliRun run = RunCli(L"/A \"/backup:" + file + L"\"");
    CHECK_MESSAGE(run.exitCode == 0, run.err);
    const std::wstring text = ReadRegFile(file);
    CHECK(text.find(L"\r\n; HKEY_CURRENT_USER\\" + link + L" is a registry link") != std::wstring::npos);
    CHECK(text.find(L"[HKEY_CURRENT_USER\\" + link) == std::wstring::npos);
    CHECK(text.find(L"Inner") == std::wstring::npos);
    CHECK(text.find(L"\r\n[HKEY_CURRENT_USER\\" + plain + L"]\r\n@=\"value of ") != std::wstring::npos);
    CHECK(!Exists(HKEY_CURRENT_USER, kKey));
    CHECK(Without(target, L"Software\\VORN") == Without(Take(HKEY_CURRENT_USER), L"Software\\VORN"));
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VORNLinkTarget");
    Reset(kFolder);
}

TEST_CASE("the file holds the text as it is read, chunk by chunk; a comment line; the access list asked for" *
          doctest::test_suite("backup"))
{
    Reset(kFolder);
    Bytes big(100000);  // some 300,000 characters of hex lines
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 31);
    std::wstring longText(70000, L'x');  // one line longer than a chunk, its quotes escaped
    longText[10] = L'"';
    longText[69990] = L'\\';
    REQUIRE(SetValue(L"Sub", L"big", REG_BINARY, big));
    REQUIRE(SetValue(L"Sub", L"long", REG_SZ, Str(longText)));
    for (int i = 0; i < 300; ++i)
        REQUIRE(CreateKey(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\Key " + std::to_wstring(i)));
    std::wstring text, error, written;
    REQUIRE(RegExportText(HKEY_CURRENT_USER, kKey, kShown, text, error) == ExportResult::written);
    REQUIRE(text.size() > 10 * 32 * 1024);  // many chunks

    const std::wstring file = kFolder + L"\\streamed.reg";
    REQUIRE(ExportRegistryTree(HKEY_CURRENT_USER, kKey, kShown, file, false, written, error) == ExportResult::written);
    CHECK_EQ(written, file);
    CHECK(ReadRegFile(file) == text);

    BackupOptions options;
    options.comment = L"user DOMAIN\\name \u00e9 (S-1-5-21-1-2-3-1001)";
    const std::wstring commented = kFolder + L"\\commented.reg";
    REQUIRE(ExportRegistryTree(HKEY_CURRENT_USER, kKey, kShown, commented, false, options, written, error) ==
            ExportResult::written);
    const std::wstring header = L"Windows Registry Editor Version 5.00\r\n";
    CHECK(ReadRegFile(commented) == header + L"; " + options.comment + L"\r\n" + text.substr(header.size()));

    for (const wchar_t* comment : {L"a\r\n[HKEY_CURRENT_USER\\Software\\Elsewhere]", L"a\nb", L"a\rb"}) {
        CAPTURE(th::Narrow(comment));
        options.comment = comment;
        error.clear();
        CHECK(ExportRegistryTree(HKEY_CURRENT_USER, kKey, kShown, kFolder + L"\\new\\x.reg", false, options, written,
                                 error) == ExportResult::failed);
        CHECK(!error.empty());
    }
    CHECK_EQ(FilesIn(kFolder), size_t{2});

    // An access list for the owner's side only: under Wine, which keeps it as
    // mode bits, no grant to everyone, as a new file's default list has.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    REQUIRE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                                 &descriptor, nullptr));
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    options.comment.clear();
    options.security = &security;
    const std::wstring guarded = kFolder + L"\\guarded.reg";
    CHECK(ExportRegistryTree(HKEY_CURRENT_USER, kKey, kShown, guarded, false, options, written, error) ==
          ExportResult::written);
    CHECK(ReadRegFile(guarded) == text);
    CHECK_FALSE(EveryoneMay(guarded, FILE_READ_DATA));
    CHECK(EveryoneMay(file, FILE_READ_DATA));

    // folders made for a file with its own access list (another user's) hold other users' files too: not the
    // parent's list, which lets everyone read, but none for everyone, as the file's
    const std::wstring deeper = kFolder + L"\\made\\deeper";
    CHECK(ExportRegistryTree(HKEY_CURRENT_USER, kKey, kShown, deeper + L"\\guarded.reg", false, options, written,
                             error) == ExportResult::written);
    CHECK(EveryoneMay(kFolder, FILE_LIST_DIRECTORY));
    for (const std::wstring& made : {kFolder + L"\\made", deeper})
        CHECK_MESSAGE(!EveryoneMay(made, FILE_LIST_DIRECTORY), th::Narrow(made));
    LocalFree(descriptor);
    Reset(kFolder);
}

TEST_CASE("/backup into a folder: a new VORN-YYYYMMDD-HHMMSS.reg, its missing folders made, in every spelling" *
          doctest::test_suite("backup"))
{
    const std::wstring plain = L"C:\\backup-dirs";  // no space: written without quotes
    struct Case {
        const char* name;
        std::wstring backup;  // the /backup argument as written on the command line
        std::wstring dir;     // the file goes there
        bool exists;          // the folder is there before
    };
    const Case cases[] = {
        {"trailing backslash, three missing levels", L"/backup:" + plain + L"\\new\\deeper\\daily\\",
         plain + L"\\new\\deeper\\daily", false},
        {"quoted, ending in \\\" (Windows' splitting)", L"/backup:\"" + kFolder + L"\\My Backups\\\"",
         kFolder + L"\\My Backups", false},
        {"quoted, ending in \\\\\"", L"\"/backup:" + kFolder + L"\\new\\safe\\\\\"", kFolder + L"\\new\\safe", false},
        {"an existing folder without the backslash", L"/backup:\"" + kFolder + L"\\existing\"", kFolder + L"\\existing",
         true},
    };
    for (const Case& c : cases) {
        Reset(kFolder);
        RemoveTree(plain);
        REQUIRE(CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\Settings\\Deep"));
        if (c.exists) REQUIRE(th::MakeDir(c.dir));
        const TimedRun timed = RunTimed(L"/A " + c.backup);
        const CliRun& run = timed.run;
        const std::wstring file = SavedFile(run.out);
        CHECK_MESSAGE(run.exitCode == 0, "exit code 0: " << c.name << ": " << run.err);
        CHECK_MESSAGE(!StampOf(file, c.dir, timed.Stamps()).empty(),
                      "the saved line names a new VORN-<now>.reg: " << c.name << ": " << run.out);
        CHECK_MESSAGE(Describe(c.dir).size() == 2, "one file in the folder: " << c.name);
        CHECK_MESSAGE(ReadRegFile(file).find(L"\r\n[HKEY_CURRENT_USER\\Software\\VORN\\Settings\\Deep]\r\n") !=
                          std::wstring::npos,
                      "the backup: " << c.name);
        CHECK_MESSAGE(!Exists(HKEY_CURRENT_USER, kKey), "key removed: " << c.name);
    }

    // a file name in missing folders: every level made
    Reset(kFolder);
    REQUIRE(CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\Settings"));
    const std::wstring named = kFolder + L"\\a\\b\\c\\named.reg";
    const CliRun run = RunCli(L"/A \"/backup:" + named + L"\"");
    CHECK_EQ(run.exitCode, 0L);
    CHECK_EQ(SavedFile(run.out), named);
    CHECK(!ReadRegFile(named).empty());
    RemoveTree(plain);
    Reset(kFolder);
}

TEST_CASE("daily backups into one folder: a new file each run, numbered within a second, none overwritten" *
          doctest::test_suite("backup"))
{
    Reset(kFolder);
    const std::wstring dir = kFolder + L"\\daily";
    const std::wstring log = kFolder + L"\\run.log";
    const std::wstring args = L"/A /backup:\"" + dir + L"\\\\\" \"/log:" + log + L"\"";

    // two days: two files, each with that day's settings, stamped as the log's header
    std::vector<std::wstring> files;
    ULONGLONG longest = 0;  // milliseconds of the slowest run
    for (BYTE day = 1; day <= 2; ++day) {
        REQUIRE(SetValue(L"", L"day", REG_DWORD, {day, 0, 0, 0}));
        const Tree before = Describe(dir);
        const TimedRun timed = RunTimed(args);
        const CliRun& run = timed.run;
        longest = std::max(longest, timed.Milliseconds());
        CHECK_EQ(run.exitCode, 0L);
        files.push_back(SavedFile(run.out));
        // within the same second as day 1: "-2"
        const std::wstring suffix = FreeSuffix(before, files.back(), dir);
        CHECK_MESSAGE(!StampOf(files.back(), dir, timed.Stamps(), suffix).empty(), run.out);
        CHECK(ReadRegFile(files.back()).find(L"\"day\"=dword:0000000" + std::to_wstring(day)) != std::wstring::npos);
    }
    CHECK(files[0] != files[1]);
    CHECK_EQ(Describe(dir).size(), size_t{3});
    std::vector<std::wstring> headers;
    for (const std::wstring& line : SplitLines(FromUtf8(ReadWholeFile(log))))
        if (line.size() > 25 && line.rfind(L"==== 2", 0) == 0)
            headers.push_back(line.substr(5, 4) + line.substr(10, 2) + line.substr(13, 2) + L"-" + line.substr(16, 2) +
                              line.substr(19, 2) + line.substr(22, 2));
    REQUIRE(headers.size() == 2);
    for (size_t i = 0; i < 2; ++i) CHECK_MESSAGE(files[i].find(L"VORN-" + headers[i]) != std::wstring::npos, files[i]);

    // every name of the seconds the run can fall in taken (ten times the slowest run so far, and a minute more):
    // -2, then -3 (one more where a day's run of that second took it); nothing that was there changes
    for (const wchar_t* taken : {L"", L"-2"}) {
        const SYSTEMTIME from = LocalNow();
        const std::vector<std::wstring> covered = StampsBetween(from, Later(from, 60000 + 10 * longest));
        for (const std::wstring& stamp : covered) {
            const std::wstring name = dir + L"\\VORN-" + stamp + taken + L".reg";
            if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES)
                REQUIRE(WriteWholeFile(name, "placeholder " + th::Narrow(stamp)));
        }
        const Tree before = Describe(dir);
        REQUIRE(SetValue(L"", L"day", REG_DWORD, {3, 0, 0, 0}));
        const TimedRun timed = RunTimed(args);
        const CliRun& run = timed.run;
        longest = std::max(longest, timed.Milliseconds());
        REQUIRE_MESSAGE((!timed.Stamps().empty() && timed.Stamps().back() <= covered.back()),
                        "the run ended after the names made for it");
        CHECK_EQ(run.exitCode, 0L);
        const std::wstring file = SavedFile(run.out);
        const std::wstring next = FreeSuffix(before, file, dir);
        CHECK_MESSAGE((next.size() == 2 && next[1] >= (*taken ? L'3' : L'2')), th::Narrow(next));
        CHECK_MESSAGE(!StampOf(file, dir, timed.Stamps(), next).empty(), run.out);
        CHECK(!ReadRegFile(file).empty());
        Tree after = Describe(dir);
        if (file.size() > dir.size()) after.erase(file.substr(dir.size() + 1));
        CHECK(after == before);
    }
    Reset(kFolder);
}

// The temporary file's name cannot be told beforehand: files named as it was
// named (<file>.<process id>.tmp) for every second the run can fall in, put
// there while the program is started and not yet running, change nothing.
TEST_CASE("names a user made beforehand beside the backup fail nothing: the backup is written, theirs kept" *
          doctest::test_suite("backup"))
{
    const std::wstring dir = kFolder + L"\\shared";
    for (const bool elevated : {false, true}) {
        CAPTURE(elevated);
        Reset(kFolder);
        const StartTokens tokens;
        REQUIRE(tokens.ok());
        REQUIRE(CreateKey(HKEY_CURRENT_USER, L"Software\\VORN\\Settings"));
        REQUIRE(th::MakeDir(dir));
        const SYSTEMTIME from = LocalNow();
        const std::vector<std::wstring> covered = StampsBetween(from, Later(from, 60000));
        std::vector<std::wstring> premade;
        auto premake = [&](HANDLE process) {
            const std::wstring pid = std::to_wstring(GetProcessId(process));
            bool ok = true;
            for (const std::wstring& stamp : covered) {
                premade.push_back(dir + L"\\VORN-" + stamp + L".reg." + pid + L".tmp");
                ok = ok && WriteWholeFile(premade.back(), "made beforehand\r\n");
            }
            return ok;
        };
        const CliRun run = RunCli(L"/A \"/backup:" + dir + L"\\\\\"", {}, Handles::pipes, {},
                                  {.token = elevated ? tokens.Elevated() : tokens.Limited(), .prepare = premake});
        REQUIRE_MESSAGE(Ticks(LocalNow()) < Ticks(Later(from, 60000)), "the run ended within the names made for it");
        CHECK_MESSAGE(run.exitCode == 0, run.err);
        const std::wstring file = SavedFile(run.out);
        CHECK_MESSAGE(!StampOf(file, dir, covered).empty(), run.out);
        CHECK(ReadRegFile(file).find(L"[HKEY_CURRENT_USER\\Software\\VORN\\Settings]") != std::wstring::npos);
        CHECK(!Exists(HKEY_CURRENT_USER, kKey));
        CHECK_EQ(Describe(dir).size(), premade.size() + 2);  // itself, theirs and the backup: no temporary file left
        for (const std::wstring& name : premade) CHECK_EQ(ReadWholeFile(name), "made beforehand\r\n");
    }
    Reset(kFolder);
}

TEST_CASE("a backup that runs out of space part-way: exit 1, the key kept, nothing left, the cause named" *
          doctest::test_suite("full-disk"))
{
    REQUIRE_MESSAGE(diskfx::Mounted(), "F: is not the small tmpfs that tests/fulldisk.sh mounts");
    Bytes big(40000);  // some 240 KB of .reg text
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 13);
    // a file, and a folder that is made for it: neither is left behind
    for (const std::wstring target : {L"F:\\b.reg", L"F:\\new\\deeper\\"}) {
        Reset(kFolder);
        REQUIRE(SetValue(L"Sub", L"big", REG_BINARY, big));
        const Values before = ReadSettings();  // Wine's first process in a new server writes elsewhere in HKCU
        diskfx::Clear();
        const CliRun run = RunCli(L"/A /backup:" + target);
        CHECK_EQ(run.exitCode, 1L);
        CHECK(run.out.empty());
        CHECK_MESSAGE((run.err.size() == 1 && run.err[0].find(L"cannot write \"" + target) != std::wstring::npos &&
                       run.err[0].find(SystemMessage(ERROR_DISK_FULL) + L")" + kKept) != std::wstring::npos),
                      run.err);
        CHECK(ReadSettings() == before);
        CHECK_EQ(diskfx::Others(), L"");
    }
    diskfx::Clear();
    Reset(kFolder);
}

TEST_CASE("random trees through /A /backup and reg import come back whole" * doctest::test_suite("backup"))
{
    // Several trees a run, each named after its own seed: CLEANUP_TEST_SEED=<that seed> makes it the first tree.
    constexpr uint32_t kRuns = 4;
    constexpr uint32_t kTreesPerRun = 10;
    const uint32_t seed = RandomSeed();
    MESSAGE("random trees: seed " << seed << " (CLEANUP_TEST_SEED=" << seed << " replays them)");
    INFO("seed " << seed);
    for (uint32_t run = 0; run < kRuns; ++run) {
        Reset(kFolder);
        th::Step made;
        for (uint32_t tree = 0; tree < kTreesPerRun; ++tree) made &= MakeRandomTree(seed + run * kTreesPerRun + tree);
        REQUIRE(made);
        const Values before = ReadSettings();

        const std::wstring file = kFolder + L"\\random " + std::to_wstring(run) + L".reg";
        const CliRun cli = RunCli(L"/A \"/backup:" + file + L"\"");
        if (!CHECK_MESSAGE(cli.exitCode == 0, cli.err)) continue;
        CHECK(!Exists(HKEY_CURRENT_USER, kKey));
        const std::wstring text = ReadRegFile(file);
        CheckFileShape(text, before);
        CheckSame(before, ParseRegText(text), "in the file", false);

        CHECK_EQ(RegImport(file), 0L);
        CheckSame(before, ReadSettings(), "after reg import", true);
    }
    Reset(kFolder);
}
