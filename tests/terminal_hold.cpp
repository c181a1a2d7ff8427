// Holds a run of CleanupVORN typed at a prompt while prompt-terminal.sh sends
// Ctrl+C, so that what the run had done by then is known, not guessed:
//   terminal_hold WATCHED READY GO
// Writes the file READY with "watching", waits for a file to show in the
// folder WATCHED (the run's backup: the run is at work), holds the one
// CleanupVORN.exe (NtSuspendProcess), writes to READY whether the key
// HKEY_CURRENT_USER\Software\VORN exists, waits for the file GO, lets the .exe
// go on, waits for it and the one CleanupVORN.com to end and prints the order
// of their ends and the .com's exit code (what the prompt's errorlevel takes). Exit 0: all seen; 1: not held, or an end
// not seen; 2: usage.
#include "handles.h"

#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using ProcessCall = LONG(NTAPI*)(HANDLE);

ProcessCall NtCall(const char* name)
{
    // NOLINTNEXTLINE(bugprone-casting-through-void): the GetProcAddress cast that -Wcast-function-type accepts
    return reinterpret_cast<ProcessCall>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll"), name)));
}

// The one process with this image name, or none when there is none or more than one.
UniqueKernelObject OpenOnly(const wchar_t* image)
{
    const UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return {};
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD pid = 0;
    int found = 0;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
        if (lstrcmpiW(entry.szExeFile, image) == 0) {
            pid = entry.th32ProcessID;
            ++found;
        }
    if (found != 1) return {};
    return UniqueKernelObject(
        OpenProcess(PROCESS_SUSPEND_RESUME | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
}

ULONGLONG ExitTime(HANDLE process)
{
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) return 0;
    return (ULONGLONG{ended.dwHighDateTime} << 32) | ended.dwLowDateTime;
}

bool WriteText(const wchar_t* path, const char* text)
{
    UniqueFile file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(strlen(text));
    return file && WriteFile(file.get(), text, size, &written, nullptr) && written == size;
}

bool Empty(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    const UniqueFind find(FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (!find) return true;
    do {
        if (lstrcmpW(found.cFileName, L".") != 0 && lstrcmpW(found.cFileName, L"..") != 0) return false;
    } while (FindNextFileW(find.get(), &found));
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4) {
        std::printf("usage: terminal_hold WATCHED READY GO\n");
        return 2;
    }
    const wchar_t* const ready = argv[2];
    const wchar_t* const go = argv[3];
    WriteText(ready, "watching\n");
    for (int i = 0; i < 600000 && Empty(argv[1]); ++i) Sleep(1);
    const UniqueKernelObject exe = OpenOnly(L"CleanupVORN.exe");
    const UniqueKernelObject com = OpenOnly(L"CleanupVORN.com");
    const ProcessCall suspend = NtCall("NtSuspendProcess");
    const ProcessCall resume = NtCall("NtResumeProcess");
    if (!exe || !com || !suspend || !resume || suspend(exe.get()) < 0) {
        std::printf("not held: CleanupVORN.exe %s, CleanupVORN.com %s\n", exe ? "found" : "not found",
                    com ? "found" : "not found");
        WriteText(ready, "not held\n");
        return 1;
    }
    UniqueKey key;
    const bool exists = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\VORN", 0, KEY_READ, key.put()) == ERROR_SUCCESS;
    const bool running = WaitForSingleObject(exe.get(), 0) == WAIT_TIMEOUT;
    WriteText(ready, exists && running ? "held, the key exists\n" : "held, the key is gone\n");
    for (int i = 0; i < 1200 && GetFileAttributesW(go) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
    resume(exe.get());
    const HANDLE both[2] = {exe.get(), com.get()};
    if (WaitForMultipleObjects(2, both, TRUE, 300000) >= WAIT_OBJECT_0 + 2) {
        std::printf("still running after 5 minutes\n");
        return 1;
    }
    const ULONGLONG exeEnded = ExitTime(exe.get()), comEnded = ExitTime(com.get());
    DWORD comCode = 0;
    if (!GetExitCodeProcess(com.get(), &comCode)) comCode = STILL_ACTIVE;
    std::printf("%s: CleanupVORN.exe ended at %llu, CleanupVORN.com at %llu with exit code %lu\n",
                exeEnded && comEnded >= exeEnded ? "the .com outlived the .exe" : "the .com ended first", exeEnded,
                comEnded, comCode);
    return exeEnded ? 0 : 1;
}
