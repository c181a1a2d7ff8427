#include "support/midrun.h"

namespace {

using ProcessCall = LONG(NTAPI*)(HANDLE);

ProcessCall NtCall(const char* name)
{
    // NOLINTNEXTLINE(bugprone-casting-through-void): the GetProcAddress cast that -Wcast-function-type accepts
    return reinterpret_cast<ProcessCall>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll"), name)));
}

}  // namespace

bool MidRun::Start(HANDLE process)
{
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    process_.reset(copy);
    thread_.reset(CreateThread(nullptr, 0, Run, this, 0, nullptr));
    return static_cast<bool>(thread_);
}

void MidRun::Stop()
{
    InterlockedExchange(&stop_, 1);
    if (thread_) WaitForSingleObject(thread_.get(), 120000);
    thread_.reset();
    Release();
}

bool MidRun::Hold()
{
    if (held_) return true;
    const ProcessCall suspend = NtCall("NtSuspendProcess");
    held_ = suspend && suspend(process_.get()) >= 0;
    return held_;
}

void MidRun::Release()
{
    if (!held_) return;
    if (const ProcessCall resume = NtCall("NtResumeProcess")) resume(process_.get());
    held_ = false;
}

DWORD WINAPI MidRun::Run(void* self)
{
    auto& run = *static_cast<MidRun*>(self);
    run.act_(run);
    return 0;
}
