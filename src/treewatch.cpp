#include "treewatch.h"

DWORD TreeWatch::Start(HKEY root, const wchar_t* path)
{
    key_.reset();
    if (!event_) event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_) return GetLastError();
    ResetEvent(event_.get());
    if (const LSTATUS rc = RegOpenKeyExW(root, path, REG_OPTION_OPEN_LINK, KEY_NOTIFY, key_.put())) return rc;
    // Asynchronous: the event is set at the first change and stays set.
    return RegNotifyChangeKeyValue(key_.get(), TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event_.get(),
                                   TRUE);
}

bool TreeWatch::Changed() const
{
    return !key_ || !event_ || WaitForSingleObject(event_.get(), 0) != WAIT_TIMEOUT;
}
