// Measures the program against plain Win32 baselines in one run: each figure
// is the median of the ratios of interleaved rounds (ours over the baseline of
// the same round), with the lowest and the highest.
//
// usage: cleanup_bench [--only=PHASE] PROGRAM.exe FLOOR_WINDOW.exe BARE_WINDOW.exe [VARIANT.exe...]
// A variant is another build of the program, started in the same start-up
// rounds to show where its time goes. --only runs one phase: append, size,
// delete, backup, restore, logon, allusers or start-up.
#include "handles.h"
#include "regtree.h"
#include "report.h"
#include "support/scratch.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct WindowTraits {
    static HWND invalid() { return nullptr; }
    static void close(HWND h) { DestroyWindow(h); }
};
struct ObjectTraits {  // process and thread handles: null when absent
    static HANDLE invalid() { return nullptr; }
    static void close(HANDLE h) { CloseHandle(h); }
};
using UniqueWindow = UniqueHandle<HWND, WindowTraits>;
using UniqueObject = UniqueHandle<HANDLE, ObjectTraits>;

constexpr wchar_t kProgramCaption[] = L"Cleanup VORN settings and files";
constexpr wchar_t kBareCaption[] = L"Bare window";
constexpr DWORD kTimeoutMs = 20000;

void Fail(const std::string& what)
{
    throw std::runtime_error(what);
}

std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

double NowMs()
{
    static const double perMs = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart) / 1000.0;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / perMs;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Sample {
    double ours;
    double baseline;
};

// One round measures both, in the order given by the round's parity.
Sample Alternate(int round, const std::function<double()>& ours, const std::function<double()>& baseline)
{
    Sample s{};
    if (round % 2) {
        s.baseline = baseline();
        s.ours = ours();
    } else {
        s.ours = ours();
        s.baseline = baseline();
    }
    return s;
}

void ShowSamples(const char* who, const std::vector<double>& ms)
{
    std::fprintf(stderr, "  %-12s", who);
    for (double m : ms) std::fprintf(stderr, " %.1f", m);
    std::fprintf(stderr, "\n");
}

// The figure: the median of the rounds' ratios, each ours over the baseline
// of the same round, so that what slows a whole round cancels out; then the
// lowest and highest ratio and each side's median time.
std::string Ratio(const char* name, const std::vector<double>& ours, const char* baselineName,
                  const std::vector<double>& baseline, const char* target)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < baseline.size(); ++i) ratios.push_back(ours[i] / baseline[i]);
    if (ratios.empty()) Fail(std::string(name) + ": no rounds");
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    char line[320];
    std::snprintf(line, sizeof line, "%s: ratio %.2f (%zu rounds, %.2f to %.2f; ours %.1f ms, %s %.1f ms, %s)", name,
                  Median(ratios), ratios.size(), *low, *high, Median(ours), baselineName, Median(baseline), target);
    return line;
}

std::string Target(double ratio)
{
    char text[40];
    std::snprintf(text, sizeof text, "target <= %.2f", ratio);
    return text;
}

// Runs `reps` rounds of a pair.
std::string Compare(const char* name, int reps, double target, const std::function<Sample(int round)>& round)
{
    std::fprintf(stderr, "bench: %s\n", name);
    const double phaseStart = NowMs();
    std::vector<double> ours, baseline;
    for (int i = 0; i < reps; ++i) {
        const Sample s = round(i);
        ours.push_back(s.ours);
        baseline.push_back(s.baseline);
    }
    ShowSamples("ours", ours);
    ShowSamples("baseline", baseline);
    std::fprintf(stderr, "  (%.0f s)\n", (NowMs() - phaseStart) / 1000);
    return Ratio(name, ours, "baseline", baseline, Target(target).c_str());
}

// --- Start-up ---------------------------------------------------------------

// From CreateProcess until the program waits for input with its window shown.
// Closing it and waiting for its exit is not timed.
double StartUp(const std::wstring& exe, const wchar_t* caption)
{
    std::wstring commandLine = L"\"" + exe + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const double start = NowMs();
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        Fail("cannot start " + Narrow(exe));
    UniqueObject process(pi.hProcess);
    UniqueObject thread(pi.hThread);
    WaitForInputIdle(process.get(), kTimeoutMs);
    HWND found = nullptr;
    while (!(found = FindTopWindow(pi.dwProcessId, caption)) && NowMs() - start < kTimeoutMs) Sleep(1);
    const double elapsed = NowMs() - start;

    if (found) PostMessageW(found, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(process.get(), kTimeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 99);
        WaitForSingleObject(process.get(), kTimeoutMs);
        Fail(Narrow(exe) + (found ? " did not exit on WM_CLOSE" : " showed no window"));
    }
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    if (code != 0) Fail(Narrow(exe) + " exited with code " + std::to_string(code));
    return elapsed;
}

struct Starter {
    std::string name;
    std::wstring exe;
    const wchar_t* caption;
};

// Starts each program once a round. The order turns by one each round and
// reverses every n rounds, so that each program takes every place and follows
// its neighbours in the list on both sides equally often (with three programs:
// every order). The times of each program, in the order given.
std::vector<std::vector<double>> StartUps(const std::vector<Starter>& programs, int rounds)
{
    std::fprintf(stderr, "bench: start-up\n");
    const double phaseStart = NowMs();
    const int n = static_cast<int>(programs.size());
    for (const Starter& p : programs) StartUp(p.exe, p.caption);  // untimed: the first start reads the files
    std::vector<std::vector<double>> ms(programs.size());
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < n; ++k) {
            const int i = (r / n) % 2 ? n - 1 - (k + r) % n : (k + r) % n;
            ms[i].push_back(StartUp(programs[i].exe, programs[i].caption));
        }
    }
    for (int i = 0; i < n; ++i) ShowSamples(programs[i].name.c_str(), ms[i]);
    std::fprintf(stderr, "  (%.0f s)\n", (NowMs() - phaseStart) / 1000);
    return ms;
}

// --- Report append ----------------------------------------------------------

// A visible window holding a text box made as the program makes its report.
class ReportBox {
public:
    explicit ReportBox(int left)
    {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = instance;
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = L"CleanupBenchHost";
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) Fail("RegisterClassExW");
        host_.reset(CreateWindowExW(0, wc.lpszClassName, L"bench", WS_OVERLAPPEDWINDOW | WS_VISIBLE, left, 0, 600, 340,
                                    nullptr, nullptr, instance, nullptr));

        HDC dc = GetDC(host_.get());
        const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : USER_DEFAULT_SCREEN_DPI;
        if (dc) ReleaseDC(host_.get(), dc);
        const auto scale = [dpi](int px) { return MulDiv(px, dpi, USER_DEFAULT_SCREEN_DPI); };
        font_.reset(CreateFontW(scale(-13), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                                L"Tahoma"));

        constexpr DWORD kMemoStyle =
            WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_LEFT | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
        edit_ = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", kMemoStyle, scale(8), scale(8), scale(547), scale(236),
                                host_.get(), nullptr, instance, nullptr);
        if (!host_ || !edit_ || !font_) Fail("cannot create the text box");
        SendMessageW(edit_, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
        SendMessageW(edit_, EM_SETLIMITTEXT, 0, 0);
        Settle();
    }

    HWND edit() const { return edit_; }

    // Paints what is pending and handles the messages queued for this box only.
    void Settle() const
    {
        UpdateWindow(host_.get());
        MSG msg;
        while (PeekMessageW(&msg, host_.get(), 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }

    // Empties the box, untimed, for the next round.
    void Clear() const
    {
        SetWindowTextW(edit_, L"");
        Settle();
    }

    std::wstring Text() const
    {
        std::wstring text(static_cast<size_t>(GetWindowTextLengthW(edit_)) + 1, L'\0');
        text.resize(static_cast<size_t>(GetWindowTextW(edit_, text.data(), static_cast<int>(text.size()))));
        return text;
    }

private:
    UniqueFont font_;  // outlives the window that uses it
    UniqueWindow host_;
    HWND edit_ = nullptr;  // destroyed with its parent
};

const std::wstring kBlock[] = {L"", L"Registry key \"HKEY_CURRENT_USER\\Software\\VORN\"", L"is removed."};

// The edit control's own way to append: a caret at the end, the line replaces the empty selection.
void PlainAppend(HWND edit, const wchar_t* line)
{
    const LRESULT end = SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0);
    SendMessageW(edit, EM_SETSEL, end, end);
    const std::wstring text = std::wstring(line) + L"\r\n";
    SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

// Two text boxes side by side, kept for every round: Wine without a window
// manager takes two seconds to destroy a shown window.
struct BoxPair {
    ReportBox left{0};
    ReportBox right{620};
};

// Appends `lines` lines to both boxes, a block at a time to each in turn, so
// that both grow alike under the same conditions; painting the result is timed
// too. Ours takes the left box in even rounds and the right one in odd rounds.
Sample AppendSideBySide(const BoxPair& pair, int lines, int round)
{
    using AppendFn = void (*)(HWND, const wchar_t*);
    const AppendFn append[2] = {AppendReportLine, PlainAppend};
    const ReportBox* box[2] = {&pair.left, &pair.right};
    if (round % 2) std::swap(box[0], box[1]);
    for (const ReportBox* b : box) b->Clear();

    double ms[2] = {};
    const auto timed = [&](int which, const auto& work) {
        const double start = NowMs();
        work(*box[which]);
        ms[which] += NowMs() - start;
    };
    for (int first = 0; first < lines; first += 3) {
        const int last = std::min(first + 3, lines);
        for (int k = 0; k < 2; ++k) {
            const int which = (first / 3 + k) % 2;
            timed(which, [&](const ReportBox& b) {
                for (int i = first; i < last; ++i) append[which](b.edit(), kBlock[i % 3].c_str());
            });
        }
    }
    for (int which : {0, 1}) timed(which, [](const ReportBox& b) { b.Settle(); });

    std::wstring expected;
    for (int i = 0; i < lines; ++i) expected += kBlock[i % 3] + L"\r\n";
    if (box[0]->Text() != expected) Fail("AppendReportLine left a different text");
    if (box[1]->Text() != expected) Fail("the plain append left a different text");
    return {ms[0], ms[1]};
}

std::string CompareAppend(const BoxPair& pair, int lines, int reps)
{
    const std::string name = "report append " + std::to_string(lines) + " lines";
    return Compare(name.c_str(), reps, 1.10, [&](int round) { return AppendSideBySide(pair, lines, round); });
}

// --- Registry deletion ------------------------------------------------------

void SetValues(HKEY key, DWORD n)
{
    const std::wstring text = L"value " + std::to_wstring(n);
    const BYTE bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if (RegSetValueExW(key, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS ||
        RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n) != ERROR_SUCCESS ||
        RegSetValueExW(key, L"Data", 0, REG_BINARY, bytes, sizeof bytes) != ERROR_SUCCESS)
        Fail("RegSetValueExW");
}

UniqueKey CreateKey(HKEY parent, const std::wstring& name, DWORD n)
{
    UniqueKey key;
    if (RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, key.put(),
                        nullptr) != ERROR_SUCCESS)
        Fail("RegCreateKeyExW");
    SetValues(key.get(), n);
    return key;
}

// root\name with 10 x 10 x 100 keys below it, three values on every key. Volatile
// keys: nothing of them is ever written to disk.
void BuildTree(HKEY root, const wchar_t* name)
{
    DWORD n = 0;
    const UniqueKey top = CreateKey(root, name, n++);
    for (int a = 0; a < 10; ++a) {
        const UniqueKey ka = CreateKey(top.get(), L"Group " + std::to_wstring(a), n++);
        for (int b = 0; b < 10; ++b) {
            const UniqueKey kb = CreateKey(ka.get(), L"Section " + std::to_wstring(b), n++);
            for (int c = 0; c < 100; ++c) CreateKey(kb.get(), L"Item " + std::to_wstring(c), n++);
        }
    }
}

bool KeyExists(HKEY root, const wchar_t* name)
{
    UniqueKey key;
    return RegOpenKeyExW(root, name, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

std::string CompareRegistryDeletion(HKEY scratch, int reps)
{
    const auto run = [scratch](const wchar_t* name, const std::function<bool()>& remove, const char* who) {
        BuildTree(scratch, name);
        const double start = NowMs();
        const bool ok = remove();
        const double elapsed = NowMs() - start;
        if (!ok || KeyExists(scratch, name)) Fail(std::string(who) + " left the tree in place");
        return elapsed;
    };
    const auto ours = [&] {
        return run(L"ours", [scratch] { return DeleteRegistryTree(scratch, L"ours"); }, "DeleteRegistryTree");
    };
    const auto system = [&] {
        return run(
            L"system", [scratch] { return RegDeleteTreeW(scratch, L"system") == ERROR_SUCCESS; }, "RegDeleteTreeW");
    };
    return Compare("registry delete 10000 keys", reps, 1.15, [&](int round) { return Alternate(round, ours, system); });
}

// --- Backup and delete ------------------------------------------------------

constexpr DWORD kCommandTimeoutMs = 300000;

// Runs a command line with its standard handles on NUL: the time until it
// exits, which must be with code 0.
double RunTimed(std::wstring commandLine)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const UniqueFile nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, 0, nullptr));
    if (!nul) Fail("cannot open NUL");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul.get();
    PROCESS_INFORMATION pi{};
    const double start = NowMs();
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        Fail("cannot start " + Narrow(commandLine));
    const UniqueObject process(pi.hProcess);
    const UniqueObject thread(pi.hThread);
    if (WaitForSingleObject(process.get(), kCommandTimeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 99);
        Fail(Narrow(commandLine) + " did not end");
    }
    const double elapsed = NowMs() - start;
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    if (code != 0) Fail(Narrow(commandLine) + " exited with code " + std::to_string(code));
    return elapsed;
}

// The program's /A /backup against Wine's reg export then reg delete, both on
// HKCU\Software\VORN built anew each time, each backup to a new file in `dir`.
std::string CompareBackup(const std::wstring& program, const std::wstring& dir, int reps)
{
    UniqueKey software;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_ALL_ACCESS, software.put()) != ERROR_SUCCESS)
        Fail("cannot open HKCU\\Software");
    int files = 0;
    unsigned long bytes[2] = {};
    const auto run = [&](int who, const std::function<double(const std::wstring& file)>& backupAndDelete) {
        static const char* const names[2] = {"CleanupVORN /A /backup", "reg export, reg delete"};
        BuildTree(software.get(), L"VORN");
        const std::wstring file = dir + L"\\backup " + std::to_wstring(++files) + L".reg";
        const double elapsed = backupAndDelete(file);
        WIN32_FILE_ATTRIBUTE_DATA info{};
        if (KeyExists(software.get(), L"VORN")) Fail(std::string(names[who]) + " left the tree in place");
        if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &info) || !info.nFileSizeLow)
            Fail(std::string(names[who]) + " wrote no backup");
        bytes[who] = info.nFileSizeLow;
        DeleteFileW(file.c_str());
        return elapsed;
    };
    const auto ours = [&] {
        return run(0, [&](const std::wstring& file) {
            return RunTimed(L"\"" + program + L"\" /A \"/backup:" + file + L"\"");
        });
    };
    const auto system = [&] {
        return run(1, [](const std::wstring& file) {
            return RunTimed(L"reg.exe export HKCU\\Software\\VORN \"" + file + L"\" /y") +
                   RunTimed(L"reg.exe delete HKCU\\Software\\VORN /f");
        });
    };
    const std::string line =
        Compare("backup and delete 10000 keys", reps, 1.00, [&](int round) { return Alternate(round, ours, system); });
    std::fprintf(stderr, "  (backup files: ours %lu bytes, reg export %lu bytes)\n", bytes[0], bytes[1]);
    return line;
}

// --- Restore ----------------------------------------------------------------

// The program's /restore of the 10,000-key backup against Wine's reg import of
// the same file, both into an empty HKCU\Software\VORN.
std::string CompareRestore(const std::wstring& program, const std::wstring& dir, int reps)
{
    UniqueKey software;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_ALL_ACCESS, software.put()) != ERROR_SUCCESS)
        Fail("cannot open HKCU\\Software");
    BuildTree(software.get(), L"VORN");
    const std::wstring file = dir + L"\\restore.reg";
    DeleteFileW(file.c_str());
    RunTimed(L"\"" + program + L"\" /A \"/backup:" + file + L"\"");
    const auto run = [&](const char* who, const std::wstring& commandLine) {
        if (KeyExists(software.get(), L"VORN")) Fail(std::string(who) + ": the key is there before");
        const double elapsed = RunTimed(commandLine);
        if (!KeyExists(software.get(), L"VORN")) Fail(std::string(who) + " restored nothing");
        RegDeleteTreeW(software.get(), L"VORN");
        return elapsed;
    };
    const auto ours = [&] { return run("CleanupVORN /restore", L"\"" + program + L"\" \"/restore:" + file + L"\""); };
    const auto system = [&] { return run("reg import", L"reg.exe import \"" + file + L"\""); };
    const std::string line =
        Compare("restore 10000 keys", reps, 0.90, [&](int round) { return Alternate(round, ours, system); });
    DeleteFileW(file.c_str());
    return line;
}

// --- The run at logon -------------------------------------------------------

// Removes the folder `dir` with everything in it (no links are made here).
void DeleteTree(const std::wstring& dir)
{
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = dir + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                DeleteTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
}

// The run a campaign starts at a user's logon (/A /B /logon:<version>: the
// user's mark read and written, the backup and the log in the user's own
// folder) against the same run typed at a prompt with that backup folder and
// log, on a user's VORN key of a hundred keys and a VirtualStore folder.
std::string CompareLogon(const std::wstring& program, int reps)
{
    wchar_t local[MAX_PATH + 1] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, local)))
        Fail("no local application data folder");
    const std::wstring own = std::wstring(local) + L"\\CleanupVORN";
    const std::wstring store = std::wstring(local) + L"\\VirtualStore\\Program Files (x86)\\VORN";
    constexpr wchar_t kMark[] = L"Software\\Microsoft\\Active Setup\\Installed Components\\CleanupVORN";
    UniqueKey software;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_ALL_ACCESS, software.put()) != ERROR_SUCCESS)
        Fail("cannot open HKCU\\Software");
    // a fresh state for each run, untimed: the key, the folder, no mark, no backups or log
    const auto prepare = [&] {
        RegDeleteTreeW(HKEY_CURRENT_USER, kMark);
        RegDeleteTreeW(software.get(), L"VORN");
        DeleteTree(own);
        DeleteTree(store + L"bak");
        CreateDirectoryW((std::wstring(local) + L"\\VirtualStore").c_str(), nullptr);
        CreateDirectoryW((std::wstring(local) + L"\\VirtualStore\\Program Files (x86)").c_str(), nullptr);
        CreateDirectoryW(store.c_str(), nullptr);
        DWORD n = 0;
        const UniqueKey top = CreateKey(software.get(), L"VORN", n++);
        for (int a = 0; a < 10; ++a) {
            const UniqueKey ka = CreateKey(top.get(), L"Group " + std::to_wstring(a), n++);
            for (int b = 0; b < 9; ++b) CreateKey(ka.get(), L"Item " + std::to_wstring(b), n++);
        }
    };
    const auto run = [&](const char* who, const std::wstring& commandLine) {
        prepare();
        const double elapsed = RunTimed(commandLine);
        if (KeyExists(software.get(), L"VORN")) Fail(std::string(who) + " left the key in place");
        if (GetFileAttributesW((store + L"bak").c_str()) == INVALID_FILE_ATTRIBUTES)
            Fail(std::string(who) + " renamed no folder");
        if (GetFileAttributesW((own + L"\\CleanupVORN.log").c_str()) == INVALID_FILE_ATTRIBUTES)
            Fail(std::string(who) + " wrote no log");
        return elapsed;
    };
    const auto ours = [&] { return run("the logon run", L"\"" + program + L"\" /A /B /logon:2026,1218,1"); };
    const auto prompt = [&] {
        return run("the run at a prompt", L"\"" + program + L"\" /A /B \"/backup:" + own + L"\\Backups\\\\\" \"/log:" +
                                              own + L"\\CleanupVORN.log\"");
    };
    const std::string line =
        Compare("the run at logon", reps, 1.10, [&](int round) { return Alternate(round, ours, prompt); });
    prepare();
    RegDeleteTreeW(software.get(), L"VORN");
    DeleteTree(store);
    return line;
}

// --- Every user: /allusers /A ----------------------------------------------

constexpr int kProfiles = 20;
constexpr wchar_t kProfileList[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr wchar_t kHiveScratch[] = L"Software\\CleanupVORNBenchHive";

std::wstring BenchSid(int i)
{
    return L"S-1-5-21-7777-7777-7777-" + std::to_wstring(2000 + i);
}

void EnablePrivilege(const wchar_t* name)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) Fail("OpenProcessToken");
    TOKEN_PRIVILEGES privileges{1, {}};
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    const bool ok = LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid) &&
                    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
                    GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    if (!ok) Fail("cannot enable a privilege");
}

// Software\VORN with 500 keys (the key, 10 groups, 489 items), three values
// each, kept on disk so that RegSaveKeyW writes them.
void BuildProfileTree(HKEY root)
{
    UniqueKey software;
    if (RegCreateKeyExW(root, L"Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, software.put(), nullptr) !=
        ERROR_SUCCESS)
        Fail("RegCreateKeyExW");
    DWORD n = 0;
    const auto create = [&n](HKEY parent, const std::wstring& name) {
        UniqueKey key;
        if (RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr) !=
            ERROR_SUCCESS)
            Fail("RegCreateKeyExW");
        SetValues(key.get(), n++);
        return key;
    };
    const UniqueKey top = create(software.get(), L"VORN");
    for (int a = 0; a < 10; ++a) {
        const UniqueKey group = create(top.get(), L"Group " + std::to_wstring(a));
        for (int c = 0; c < (a == 9 ? 48 : 49); ++c) create(group.get(), L"Item " + std::to_wstring(c));
    }
}

// 20 logged-off users in ProfileList, each with a profile folder below `dir`
// holding an NTUSER.DAT of BuildProfileTree; removed again with the object.
class BenchProfiles {
public:
    explicit BenchProfiles(const std::wstring& dir) : dir_(dir)
    {
        EnablePrivilege(SE_BACKUP_NAME);
        EnablePrivilege(SE_RESTORE_NAME);
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileList, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, list_.put()) !=
            ERROR_SUCCESS)
            Fail("cannot open ProfileList");
        for (int i = 0; i < kProfiles; ++i) {
            const std::wstring folder = Folder(i);
            CreateDirectoryW(folder.c_str(), nullptr);
            UniqueKey entry;
            if (RegCreateKeyExW(list_.get(), BenchSid(i).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                nullptr, entry.put(), nullptr) != ERROR_SUCCESS ||
                RegSetValueExW(entry.get(), L"ProfileImagePath", 0, REG_EXPAND_SZ,
                               reinterpret_cast<const BYTE*>(folder.c_str()),
                               static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
                Fail("cannot add a profile");
        }
    }
    ~BenchProfiles()
    {
        for (int i = 0; i < kProfiles; ++i) {
            RegDeleteTreeW(list_.get(), BenchSid(i).c_str());
            DeleteFileW((Folder(i) + L"\\NTUSER.DAT").c_str());
            RemoveDirectoryW(Folder(i).c_str());
        }
    }
    BenchProfiles(const BenchProfiles&) = delete;
    BenchProfiles& operator=(const BenchProfiles&) = delete;

    // Writes every NTUSER.DAT anew, untimed, so that each round starts from
    // the whole trees: on Windows the unload wrote the deletion back; under
    // Wine it writes nothing, and the files are the same each round.
    void Reset() const
    {
        RegDeleteTreeW(HKEY_CURRENT_USER, kHiveScratch);
        UniqueKey scratch;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, kHiveScratch, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, scratch.put(),
                            nullptr) != ERROR_SUCCESS)
            Fail("cannot create the hive's scratch key");
        BuildProfileTree(scratch.get());
        for (int i = 0; i < kProfiles; ++i) {
            const std::wstring file = Folder(i) + L"\\NTUSER.DAT";
            DeleteFileW(file.c_str());
            if (RegSaveKeyW(scratch.get(), file.c_str(), nullptr) != ERROR_SUCCESS) Fail("RegSaveKeyW");
        }
        scratch.reset();
        RegDeleteTreeW(HKEY_CURRENT_USER, kHiveScratch);
    }

private:
    std::wstring Folder(int i) const { return dir_ + L"\\profile " + std::to_wstring(i); }

    std::wstring dir_;
    UniqueKey list_;
};

// The program's /allusers /A against a plain program that loads each hive,
// deletes its tree and unloads it (bench/plain_hives.cpp), on the same 20
// profiles, which are written anew before every run.
std::string CompareAllUsers(const std::wstring& program, const std::wstring& plain, const std::wstring& dir, int reps)
{
    const BenchProfiles profiles(dir);
    const auto ours = [&] {
        profiles.Reset();
        return RunTimed(L"\"" + program + L"\" /allusers /A");
    };
    const auto baseline = [&] {
        profiles.Reset();
        return RunTimed(L"\"" + plain + L"\"");
    };
    return Compare("/allusers /A, 20 logged-off users of 500 keys", reps, 1.15,
                   [&](int round) { return Alternate(round, ours, baseline); });
}

// --- Size -------------------------------------------------------------------

// A program built beside this one.
std::wstring SiblingProgram(const wchar_t* name)
{
    wchar_t self[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (!n || n >= MAX_PATH) Fail("cannot name the bench program");
    const std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

std::string ExeSize(const std::wstring& exe)
{
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!GetFileAttributesExW(exe.c_str(), GetFileExInfoStandard, &info)) Fail("cannot read " + Narrow(exe));
    const unsigned long bytes = info.nFileSizeLow;
    char line[120];
    std::snprintf(line, sizeof line, "exe size: %lu bytes (%.1f KB, target <= 160 KB)", bytes, bytes / 1024.0);
    return line;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    std::wstring only;  // one phase, or all when empty
    if (argc > 1 && std::wstring(argv[1]).rfind(L"--only=", 0) == 0) {
        only = argv[1] + 7;
        --argc;
        ++argv;
    }
    const auto runs = [&only](const wchar_t* phase) { return only.empty() || only == phase; };
    if (argc < 4 || !(runs(L"append") || runs(L"size") || runs(L"delete") || runs(L"backup") || runs(L"restore") ||
                      runs(L"logon") || runs(L"allusers") || runs(L"start-up"))) {
        std::printf(
            "usage: cleanup_bench [--only=append|size|delete|backup|restore|logon|allusers|start-up] PROGRAM.exe "
            "FLOOR_WINDOW.exe "
            "BARE_WINDOW.exe [VARIANT.exe...]\n");
        return 2;
    }
    if (!InScratchWinePrefix()) {
        std::printf("refusing to run: the bench changes the current user's registry;\n"
                    "run it through scripts/bench.sh, which makes a scratch Wine prefix\n");
        return 2;
    }
    const std::wstring program = WindowsPath(argv[1]);
    const std::wstring floorWindow = WindowsPath(argv[2]);
    const std::wstring bare = WindowsPath(argv[3]);
    constexpr wchar_t kScratchKey[] = L"Software\\CleanupVORNBench";

    try {
        std::vector<std::string> lines;

        if (runs(L"append")) {
            const BoxPair boxes;
            lines.push_back(CompareAppend(boxes, 1000, 7));
            lines.push_back(CompareAppend(boxes, 3000, 5));
        }

        if (runs(L"size")) lines.push_back(ExeSize(program));

        if (runs(L"delete")) {
            UniqueKey scratch;
            if (RegCreateKeyExW(HKEY_CURRENT_USER, kScratchKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                nullptr, scratch.put(), nullptr) != ERROR_SUCCESS)
                Fail("cannot create HKCU\\Software\\CleanupVORNBench");
            lines.push_back(CompareRegistryDeletion(scratch.get(), 5));
            RegDeleteTreeW(HKEY_CURRENT_USER, kScratchKey);
        }

        if (runs(L"backup") || runs(L"restore") || runs(L"logon") || runs(L"allusers")) {
            wchar_t temp[MAX_PATH];
            const DWORD n = GetTempPathW(MAX_PATH, temp);
            if (!n || n >= MAX_PATH) Fail("no temporary folder");
            const std::wstring backupDir = std::wstring(temp) + L"CleanupVORNBench";
            if (!CreateDirectoryW(backupDir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                Fail("cannot create " + Narrow(backupDir));
            // Rounds for two runs to agree within 0.05: the median of n ratios that spread by s per round
            // varies by about 1.25 s / sqrt(n); two runs agree within 0.05 (95 %) while s <= 0.055 (docs/testing.md).
            constexpr int kProcessRounds = 15;
            if (runs(L"backup")) lines.push_back(CompareBackup(program, backupDir, kProcessRounds));
            if (runs(L"restore")) lines.push_back(CompareRestore(program, backupDir, kProcessRounds));
            if (runs(L"logon")) lines.push_back(CompareLogon(program, kProcessRounds));
            if (runs(L"allusers"))
                lines.push_back(
                    CompareAllUsers(program, SiblingProgram(L"plain_hives.exe"), backupDir, kProcessRounds));
            RemoveDirectoryW(backupDir.c_str());
        }

        // Start-up last: hundreds of processes leave Wine's server slower for
        // what follows. The program, its floor, an empty window, then any variants.
        if (!runs(L"start-up")) {
            for (const std::string& line : lines) std::printf("%s\n", line.c_str());
            return 0;
        }
        std::vector<Starter> starters = {{"ours", program, kProgramCaption},
                                         {"floor", floorWindow, kProgramCaption},
                                         {"empty window", bare, kBareCaption}};
        for (int i = 4; i < argc; ++i) {
            const std::wstring exe = WindowsPath(argv[i]);
            starters.push_back({Narrow(exe.substr(exe.find_last_of(L'\\') + 1)), exe, kProgramCaption});
        }
        if (runs(L"start-up")) {
            const auto ms = StartUps(starters, 120);
            lines.push_back(Ratio("start-up", ms[0], "floor", ms[1], Target(1.10).c_str()));
            lines.push_back(Ratio("start-up against an empty window", ms[0], "empty window", ms[2], "for information"));
            for (size_t i = 3; i < ms.size(); ++i) {
                const std::string name = "start-up of " + starters[i].name;
                lines.push_back(Ratio(name.c_str(), ms[i], "floor", ms[1], "for information"));
            }
        }

        for (const std::string& line : lines) std::printf("%s\n", line.c_str());
        return 0;
    } catch (const std::exception& e) {
        RegDeleteTreeW(HKEY_CURRENT_USER, kScratchKey);
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VORN");
        std::printf("bench failed: %s\n", e.what());
        return 1;
    }
}
