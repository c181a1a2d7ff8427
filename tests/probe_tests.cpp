// The program itself with one function replaced (tests/service_probe.cpp,
// tests/flush_probe.cpp): what Wine cannot make happen to the real one.
//   arguments: the service-account probe, then the flush probe
#include "clirun.h"
#include "regfixture.h"
#include "support/scratch.h"
#include "support/state.h"
#include "testing.h"

#include "text.h"

#include <string>
#include <vector>

using namespace regfx;

namespace {

std::wstring Probe(size_t index)
{
    return th::Args().size() > index ? WindowsPath(th::Args()[index]) : L"";
}

// The settings key and everything beneath it.
Snapshot SettingsNow()
{
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return {};
    return Take(key.get());
}

std::wstring Header(const std::wstring& program, const std::wstring& args)
{
    return L"==== \"" + program + L"\" " + args;
}

}  // namespace

TEST_SUITE_BEGIN("cli-probes");

TEST_CASE("run by a service account: exit 3 after the command line and the log, nothing touched, the log says so")
{
    const std::wstring probe = Probe(0);
    const std::wstring dir = L"C:\\cli-service";
    RemoveTree(dir);
    REQUIRE(CreateDirectoryW(dir.c_str(), nullptr));
    const std::wstring log = dir + L"\\run.log";
    const std::wstring backup = dir + L"\\settings.reg";
    const std::vector<std::wstring> refused = {
        L"CleanupVORN: runs as a service account (LocalSystem, LocalService or NetworkService), whose registry and "
        L"folders belong to no person; nothing was touched. Run it in the user's context."};

    struct Case {
        std::wstring args;
        long exitCode;
        std::wstring said;  // the one line on standard error holds this
        bool logged;
    };
    const Case cases[] = {
        {L"/A /B /backup:" + backup + L" /log:" + log, 3, refused[0], true},
        {L"/check /log:" + log, 3, refused[0], true},
        {L"/undoB", 3, refused[0], false},
        // the command line comes first, then the log
        {L"/A /X", 2, L"CleanupVORN: unknown switch \"/X\" (see /? for usage)", false},
        {L"/A /log:" + dir + L"\\bad|name.log", 2, L"\" cannot be opened (", false},
    };
    for (const Case& c : cases) {
        const std::string name = th::Narrow(c.args);
        if (!CHECK_MESSAGE(SetState(kKeyPresent, kOnlyDir), "fixture: " << name)) continue;
        DeleteFileW(log.c_str());
        const Paths p = VirtualStorePaths();
        const Snapshot keyBefore = SettingsNow();
        const Tree dirBefore = Describe(p.dir);

        const CliRun run = RunCli(c.args, {}, Handles::pipes, probe);
        CHECK_MESSAGE(run.exitCode == c.exitCode, "exit code: " << name + ": " + std::to_string(run.exitCode));
        CHECK_MESSAGE(run.out.empty(), "no output lines: " << name + ": " + Joined(run.out));
        CHECK_MESSAGE((run.err.size() == 1 && Contains(run.err, c.said)),
                      "error line: " << name + ": " + Joined(run.err));
        CHECK_MESSAGE((!keyBefore.empty() && SettingsNow() == keyBefore), "key untouched: " << name);
        CHECK_MESSAGE((Describe(p.dir) == dirBefore && !IsDir(p.bak)), "folders untouched: " << name);
        CHECK_MESSAGE(GetFileAttributesW(backup.c_str()) == INVALID_FILE_ATTRIBUTES, "no backup: " << name);
        const std::vector<std::wstring> expected =
            c.logged ? Lines({{Header(probe, c.args)}, refused, {L"==== exit code 3"}}) : Block{};
        CHECK_MESSAGE(LogWithoutTimes(log) == expected, "log: " << name + ": " + Joined(LogWithoutTimes(log)));
    }
    RemoveTree(dir);
    ClearState();
}

TEST_CASE("a log whose written lines are lost before the last one: it never names an exit code the run does not end "
          "with")
{
    const std::wstring probe = Probe(1);
    const std::wstring dir = L"C:\\cli-flush";
    RemoveTree(dir);
    REQUIRE(CreateDirectoryW(dir.c_str(), nullptr));
    const std::wstring log = dir + L"\\run.log";
    REQUIRE(SetState(kKeyPresent, kOnlyDir));

    // the first flush (the log's first line) works, every later one fails
    const std::wstring args = L"/A /B /log:" + log;
    const CliRun run = RunCli(args, {}, Handles::pipes, probe);
    CHECK_EQ(run.exitCode, 1L);
    CHECK(run.out == Lines({kRemoved, SetAsideBlock()}));
    const std::vector<std::wstring> said = {L"CleanupVORN: the log file \"" + log +
                                            L"\" is incomplete: a line could not be written (" +
                                            SystemMessage(ERROR_NETNAME_DELETED) + L")"};
    CHECK(run.err == said);
    CHECK(!Exists(HKEY_CURRENT_USER, kKey));
    CHECK_EQ(FoldersNow(), kOnlyBak);
    // what was written before the failed flush, and no exit code line
    CHECK(LogWithoutTimes(log) == Lines({{Header(probe, args)}, kRemoved, SetAsideBlock()}));
    RemoveTree(dir);
    ClearState();
}

TEST_SUITE_END();
