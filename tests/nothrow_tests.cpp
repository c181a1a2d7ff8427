// The standard library's failure paths in a program linked as the shipped ones
// are (tests/nothrow_probe.cpp): they end it at once with exit code 1, with no
// message box and nothing printed.
#include "clirun.h"
#include "support/scratch.h"
#include "testing.h"

TEST_SUITE_BEGIN("nothrow");

TEST_CASE("allocation failure and length errors end the program with exit code 1, silently")
{
    const struct {
        const wchar_t* path;
        long exitCode;
    } cases[] = {
        {L"length", 1}, {L"vector", 1}, {L"alloc", 1}, {L"none", 0},  // the probe itself ends normally
    };
    for (const auto& c : cases) {
        CAPTURE(c.path);
        const CliRun run = RunCli(c.path);
        CHECK_EQ(run.exitCode, c.exitCode);
        CHECK_FALSE(run.windowSeen);
        CHECK_EQ(run.out, std::vector<std::wstring>{});
        CHECK_EQ(run.err, std::vector<std::wstring>{});
    }
}

// The scratch prefix (scripts/wine-env.sh) starts no debugger: a test program
// that crashes ends at once with its exception code, instead of waiting for
// Wine's debugger until ctest ends the entry after ten minutes.
TEST_CASE("a test program that crashes ends at once, with its exception code")
{
    REQUIRE_MESSAGE(th::Args().size() > 1, "no crash probe given");
    const struct {
        const wchar_t* how;
        DWORD exitCode;
    } cases[] = {
        {L"trap", EXCEPTION_ILLEGAL_INSTRUCTION},
        {L"raise", EXCEPTION_ACCESS_VIOLATION},
        {L"none", 0},  // the probe itself ends normally
    };
    CliStart start;
    start.limitMs = 120000;  // a debugger would hold it for ever
    for (const auto& c : cases) {
        CAPTURE(c.how);
        const CliRun run = RunCli(c.how, {}, Handles::pipes, WindowsPath(th::Args()[1]), start);
        CHECK_MESSAGE(run.exitCode != -1, "still running after 120 s: a debugger holds it");
        CHECK_EQ(static_cast<DWORD>(run.exitCode), c.exitCode);
    }
}

TEST_SUITE_END();
