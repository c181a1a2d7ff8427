#include "regimport.h"

#include "files.h"
#include "newkey.h"
#include "regparse.h"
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

constexpr wchar_t kTemporarySuffix[] = L".restore-";
constexpr size_t kMaxNameBytes = 0xFFFE;  // a UNICODE_STRING's length
constexpr REGSAM kWriteAccess = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS;

// The file that a parser reads, held before the parser that reads it.
struct BackupFile {
    explicit BackupFile(HANDLE file) : source(file) {}
    RegSource source;
};

// The backup read an item at a time from where the file's pointer is
// (regparse.h): nothing kept from one item to the next but the one in hand.
class BackupParser : private BackupFile, public RegParser {
public:
    BackupParser(HANDLE file, std::wstring_view keyShown) : BackupFile(file), RegParser(source, keyShown) {}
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

    LSTATUS Enter(std::wstring_view path)
    {
        std::vector<std::wstring_view> parts;
        for (size_t from = 0; from < path.size();) {
            const size_t slash = path.find(L'\\', from);
            const size_t end = slash == std::wstring_view::npos ? path.size() : slash;
            parts.push_back(path.substr(from, end - from));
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
    LSTATUS Set(std::wstring_view name, DWORD type, const BYTE* data, size_t size)
    {
        const size_t bytes = name.size() * sizeof(wchar_t);
        if (bytes > kMaxNameBytes) return ERROR_INVALID_PARAMETER;
        UNICODE_STRING value{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes), const_cast<wchar_t*>(name.data())};
        const LONG status = NtSetValueKey(Current(), &value, 0, type, size ? const_cast<BYTE*>(data) : nullptr,
                                          static_cast<ULONG>(size));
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
        // a name with a NUL is no run's, and would be opened as its shorter sibling
        if (found.find(L'\0') == std::wstring::npos && found.size() > prefix.size() &&
            SameText(std::wstring_view(found).substr(0, prefix.size()), prefix) &&
            !RunGoes(std::wstring_view(found).substr(prefix.size())))
            stale.push_back(found);
    }
    for (const std::wstring& key : stale)
        if (DeleteRegistryTree(parent, key.c_str())) removed.push_back(key);
}

// The writer that takes the section `path` among pivots.size() + 1: the
// number of pivots its first name part is, case-insensitively, above. Every
// section of a subtree goes to the same writer, in the file's order.
size_t WriterOf(std::wstring_view path, const std::vector<std::wstring>& pivots)
{
    const std::wstring_view first = path.substr(0, path.find(L'\\'));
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
            w.error = parser.error;  // changed since the first reading, or no memory
            w.rc = parser.outOfMemory() ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_DATA;
            return;
        }
        const bool section = item == BackupParser::Item::section;
        if (section) {
            const size_t writer = WriterOf(parser.path(), *w.pivots);
            taken = writer == w.index || writer >= w.restFrom;
        }
        if (!taken) continue;
        w.rc = section ? writer.Enter(parser.path())
                       : writer.Set(parser.name(), parser.type(), parser.data(), parser.size());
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

// The first reading of `file`: the whole file checked, and the pivots of
// its writers, the first name parts that end each share but the last, about
// as many sections each. Of where the first name parts change, only a sample
// is kept, at most 2 * kSamples + 1, evenly spread: memory does not grow with
// the file. `restored` when the file may be written.
ImportResult CheckAndSplit(HANDLE file, std::wstring_view key, std::vector<std::wstring>& pivots, ImportReport& report)
{
    constexpr size_t kSamples = 256;
    BackupParser parser(file, key);
    std::vector<std::pair<unsigned, std::wstring>> runs;  // where a first name part starts, and that part
    std::wstring last;                                    // the first name part of the section before
    unsigned sections = 0, changes = 0, every = 1;        // the changes kept: every `every`-th
    BackupParser::Item item;
    while ((item = parser.Next()) == BackupParser::Item::section || item == BackupParser::Item::value) {
        if (item != BackupParser::Item::section) continue;
        const std::wstring_view part = parser.path().substr(0, parser.path().find(L'\\'));
        if (sections == 0 || !SameText(last, part)) {
            last.assign(part);
            if (changes++ % every == 0) {
                runs.emplace_back(sections, part);
                if (runs.size() > 2 * kSamples) {  // every other one goes
                    size_t kept = 0;
                    for (size_t k = 0; k < runs.size(); k += 2) runs[kept++] = std::move(runs[k]);
                    runs.resize(kept);
                    every *= 2;
                }
            }
        }
        ++sections;
    }
    if (item == BackupParser::Item::error) {
        report.error = parser.error;
        return parser.outOfMemory() ? ImportResult::failed : ImportResult::refused;
    }
    report.linksLeftOut = parser.links;
    for (unsigned k = 1; sections >= kSharedFrom && k < kWriters; ++k) {
        const auto next =
            std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.first > sections * k / kWriters; });
        if (next == runs.begin() || next == runs.end()) break;
        if (pivots.empty() || !SameText(pivots.back(), (next - 1)->second)) pivots.push_back((next - 1)->second);
    }
    return ImportResult::restored;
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
    if (!Rewind(file)) {
        report.error = Cat({L"cannot be read: ", SystemMessage(GetLastError())});
        return ImportResult::failed;
    }
    if (const ImportResult checked = CheckAndSplit(file, full, pivots, report); checked != ImportResult::restored)
        return checked;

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
