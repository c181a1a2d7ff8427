// A cleanup campaign (/nextlogon): an Active Setup component that runs the
// actions at the next logon of every user not cleaned yet, and the marks in
// users' hives of those cleaned in it.
#pragma once

#include "commandline.h"
#include "output.h"

#include <windows.h>

#include <string>

// The component below Installed Components, in HKEY_LOCAL_MACHINE's 64-bit
// view, and each user's mark below the user's hive root.
inline constexpr wchar_t kComponents[] = L"SOFTWARE\\Microsoft\\Active Setup\\Installed Components";
inline constexpr wchar_t kComponentName[] = L"CleanupVORN";
inline constexpr wchar_t kUserMarkKey[] = L"Software\\Microsoft\\Active Setup\\Installed Components\\CleanupVORN";

// Active Setup's version: one to four decimal numbers of at most 65535,
// joined by commas.
bool IsSetupVersion(const std::wstring& text);

// The version written as the run writes it: its parts without leading
// zeros ("2026,01218,01" is "2026,1218,1"); "" when it is none.
std::wstring VersionForm(const std::wstring& text);

// Versions compared as Windows compares them: part by part, missing parts
// as 0, a text that is no version as 0. Below zero, zero or above zero as
// `a` is lower than, equal to or higher than `b`.
int CompareVersions(const std::wstring& a, const std::wstring& b);

// The version of a campaign started at `now`: "YYYY,MMDD,HHMM,SS", and
// higher than `last` (a version, or "") whatever the clock says.
std::wstring NextVersion(const SYSTEMTIME& now, const std::wstring& last);

// The actions as a campaign names them, in the order they run: "/A /B".
std::wstring CampaignActions(const Command& command);

// The command Windows runs at logon: the program quoted, the actions, and
// /logon:<version>.
std::wstring StubPathFor(const std::wstring& program, const std::wstring& actions, const std::wstring& version);

// The longest StubPath the run reads back.
inline constexpr size_t kMaxStubPath = 1023;

struct Campaign {
    std::wstring version;  // "" when none is registered
    std::wstring actions;
    std::wstring stubPath;
    bool halfRegistered = false;  // a registration left by a run that was stopped
};

// The campaign registered on this machine; NO_ERROR (`version` "" when
// there is none, or it was left half registered: then `halfRegistered`), or
// why it cannot be read.
DWORD ReadCampaign(Campaign& campaign);

// The highest version this machine has registered, kept where only
// administrators can write and read without following links; NO_ERROR ("" when
// there is none), or why it cannot be read.
DWORD ReadLastVersion(std::wstring& last);

// Registers `campaign` in place of the one registered: its version kept as
// the last, then written whole under a temporary name and not installed,
// renamed into place through its handle, then marked installed. NO_ERROR, or
// why not.
DWORD RegisterCampaign(const Campaign& campaign);

// Removes the registered campaign, and one left half registered (users'
// marks and the last version stay); NO_ERROR, or why not.
DWORD RemoveCampaign();

// The user whose hive is open as `root` was cleaned in the campaign
// `version` or a later one: their mark says so, reached without following
// links.
bool IsMarked(HKEY root, const std::wstring& version);

// Marks that user as cleaned in `version`: Active Setup's Version, which
// Windows compares at logon, and the run's own value beside it. The keys on
// the way are made where missing, and none may be a link. NO_ERROR, or why not.
DWORD Mark(HKEY root, const std::wstring& version);

// Why a key cannot be opened or written: a link on the way, or the system's
// message.
std::wstring RegistryErrorText(DWORD error);

// The line for a mark that cannot be written below `rootShown` (as
// "HKEY_USERS\<SID>"), Mark's `error` saying why.
std::wstring MarkFailure(const std::wstring& rootShown, const std::wstring& version, DWORD error);

// The current user's run at logon (/logon:<version>): the backup and the log
// in the user's own folder, filled into `command`; false when that folder
// cannot be found.
bool SetLogonPlaces(Command& command);

// That run: nothing when the user is marked already; else the actions, and
// the mark when they finished. Returns the exit code.
int RunAtLogon(const Command& command, const SYSTEMTIME& started, Output& out);
