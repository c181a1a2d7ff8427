// A small test harness for Windows test programs run under Wine: cases are
// registered by group, checks report their source line and keep going.
#pragma once

#include <windows.h>

#include <string>
#include <type_traits>
#include <vector>

namespace th {

using CaseFn = void (*)();

struct Registrar {
    Registrar(const char* group, const char* name, CaseFn fn);
};

// Records a failed check; returns `ok`.
bool Check(bool ok, const char* expr, const char* file, int line, const std::string& detail = {});

std::string Narrow(const std::wstring& text);
std::string Quote(const std::wstring& text);
std::string Quote(const std::string& text);
template <typename T>
std::string Show(const T& value)
{
    if constexpr (std::is_convertible_v<T, std::wstring>) return Quote(std::wstring(value));
    else if constexpr (std::is_convertible_v<T, std::string>) return Quote(std::string(value));
    else return std::to_string(value);
}

// The arguments after the group name, e.g. the path of the program under test.
const std::vector<std::wstring>& Args();

}  // namespace th

#define TH_CAT2(a, b) a##b
#define TH_CAT(a, b) TH_CAT2(a, b)
#define TEST_CASE(group, name)                                                         \
    static void TH_CAT(test_, __LINE__)();                                             \
    static const th::Registrar TH_CAT(registrar_, __LINE__)(group, name, TH_CAT(test_, __LINE__)); \
    static void TH_CAT(test_, __LINE__)()

#define CHECK(cond) th::Check(static_cast<bool>(cond), #cond, __FILE__, __LINE__)
#define CHECK_EQ(actual, expected)                                                       \
    [&](const auto& a_, const auto& e_) {                                                \
        return th::Check(a_ == e_, #actual " == " #expected, __FILE__, __LINE__,         \
                         "actual " + th::Show(a_) + ", expected " + th::Show(e_));      \
    }(actual, expected)
// Stops the current case when a check fails that the rest depends on.
#define REQUIRE(cond) \
    do { if (!CHECK(cond)) return; } while (0)
