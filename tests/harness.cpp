#include "harness.h"

#include "support/scratch.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace th {
namespace {

struct Case {
    const char* name;
    CaseFn fn;
};

std::map<std::string, std::vector<Case>>& Groups()
{
    static std::map<std::string, std::vector<Case>> groups;
    return groups;
}

int g_failedChecks = 0;
std::vector<std::wstring> g_args;

}  // namespace

Registrar::Registrar(const char* group, const char* name, CaseFn fn)
{
    Groups()[group].push_back({name, fn});
}

std::string Narrow(const std::wstring& text)
{
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    if (out.size() > 400) out = out.substr(0, 200) + " ... " + out.substr(out.size() - 200);
    return out + "\"";
}

std::string Quote(const std::wstring& text)
{
    return Quote(Narrow(text));
}

bool Check(bool ok, const char* expr, const char* file, int line, const std::string& detail)
{
    if (!ok) {
        ++g_failedChecks;
        std::printf("    %s:%d: check failed: %s%s%s\n", file, line, expr, detail.empty() ? "" : "\n      ",
                    detail.c_str());
        std::fflush(stdout);
    }
    return ok;
}

const std::vector<std::wstring>& Args()
{
    return g_args;
}

}  // namespace th

int wmain(int argc, wchar_t** argv)
{
    using namespace th;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2 || !Groups().count(Narrow(argv[1]))) {
        std::printf("usage: cleanup_tests GROUP [ARGS...]\ngroups:");
        for (const auto& [name, cases] : Groups()) std::printf(" %s", name.c_str());
        std::printf("\n");
        return 2;
    }
    if (!InScratchWinePrefix()) {
        std::printf("refusing to run: these tests change the current user's registry and folders;\n"
                    "run them through scripts/test.sh, which makes a scratch Wine prefix\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) g_args.push_back(argv[i]);

    int passed = 0;
    int failed = 0;
    for (const Case& c : Groups()[Narrow(argv[1])]) {
        const int before = g_failedChecks;
        const DWORD start = GetTickCount();
        c.fn();
        const bool ok = g_failedChecks == before;
        std::printf("%s %s (%lu ms)\n", ok ? "  ok  " : "  FAIL", c.name, GetTickCount() - start);
        (ok ? passed : failed)++;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
