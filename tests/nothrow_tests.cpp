// The standard library's failure paths in a program linked as the shipped ones
// are (tests/nothrow_probe.cpp): they end it at once with exit code 1, with no
// message box and nothing printed.
#include "clirun.h"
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

TEST_SUITE_END();
