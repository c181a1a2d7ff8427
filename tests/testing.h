// What every test file includes: doctest, readable wide strings in failure
// reports, reads of lines and map entries that cannot trap, and the program's
// positional arguments.
//
// Configured for the whole test program (tests/CMakeLists.txt):
// DOCTEST_CONFIG_NO_MULTITHREADING (MinGW's win32 thread model has no
// std::mutex) and DOCTEST_CONFIG_ASSERTS_RETURN_VALUES (CHECK returns bool).
#pragma once

#include <windows.h>

#include <doctest.h>

#include <string>
#include <vector>

namespace th {

std::string Narrow(const std::wstring& text);  // UTF-8
// In double quotes, with tabs and line breaks escaped; long texts shortened in the middle.
std::string Quote(const std::wstring& text);
std::string Quote(const std::string& text);

// Reads that cannot trap: front(), back() or [] past the end stops the test
// program at a library assertion (an illegal instruction; Wine's debugger then
// waits), and at() throws out of the test case. These give the element or
// entry, or an empty one where there is none: the check on it fails with a
// message and the case goes on.
template <class T>
T First(const std::vector<T>& lines)
{
    return lines.empty() ? T{} : lines.front();
}
template <class T>
T Last(const std::vector<T>& lines)
{
    return lines.empty() ? T{} : lines.back();
}
// The element at `i`, or an empty one past the end.
template <class T>
T Line(const std::vector<T>& lines, size_t i)
{
    return i < lines.size() ? lines[i] : T{};
}
// The value under `key`, or an empty one when the map has none.
template <class Map>
typename Map::mapped_type Value(const Map& map, const typename Map::key_type& key)
{
    const auto found = map.find(key);
    return found == map.end() ? typename Map::mapped_type{} : found->second;
}

// The positional arguments, e.g. the path of the program under test; the
// arguments that start with '-' go to doctest.
const std::vector<std::wstring>& Args();

// The start of `process` as 16 hexadecimal digits (its creation time, high
// part first), as the program marks the hives and keys of a run.
std::wstring ProcessStart(HANDLE process);

// A doctest listener that hears nothing: a listener derives from it and
// overrides what it wants to hear.
struct Listener : doctest::IReporter {
    explicit Listener(const doctest::ContextOptions&) {}
    void report_query(const doctest::QueryData&) override {}
    void test_run_start() override {}
    void test_run_end(const doctest::TestRunStats&) override {}
    void test_case_start(const doctest::TestCaseData&) override {}
    void test_case_reenter(const doctest::TestCaseData&) override {}
    void test_case_end(const doctest::CurrentTestCaseStats&) override {}
    void test_case_exception(const doctest::TestCaseException&) override {}
    void subcase_start(const doctest::SubcaseSignature&) override {}
    void subcase_end() override {}
    void log_assert(const doctest::AssertData&) override {}
    void log_message(const doctest::MessageData&) override {}
    void test_case_skipped(const doctest::TestCaseData&) override {}
};

// An environment variable of this process (and so of the runs it starts) set,
// or removed with null, for the life of the object; then as it was.
class ScopedEnvironment {
public:
    ScopedEnvironment(const wchar_t* name, const wchar_t* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::wstring name_;
    std::wstring before_;
    bool had_ = false;
};

}  // namespace th

namespace doctest {

// A char* prints as its text, in reports and in INFO/CAPTURE/_MESSAGE streams,
// not as an address (DOCTEST_CONFIG_TREAT_CHAR_STAR_AS_STRING does not compile in 2.4.9).
template <>
struct StringMaker<const char*> {
    static String convert(const char* text);
};
template <>
struct StringMaker<char*> {
    static String convert(const char* text) { return StringMaker<const char*>::convert(text); }
};
template <>
struct StringMaker<std::wstring> {
    static String convert(const std::wstring& text);
};
template <>
struct StringMaker<const wchar_t*> {
    static String convert(const wchar_t* text);
};
template <>
struct StringMaker<wchar_t*> {
    static String convert(const wchar_t* text) { return StringMaker<const wchar_t*>::convert(text); }
};
template <size_t N>
struct StringMaker<wchar_t[N]> {
    static String convert(const wchar_t (&text)[N]) { return StringMaker<const wchar_t*>::convert(text); }
};
template <size_t N>
struct StringMaker<const wchar_t[N]> {
    static String convert(const wchar_t (&text)[N]) { return StringMaker<const wchar_t*>::convert(text); }
};
template <>
struct StringMaker<std::vector<std::wstring>> {
    static String convert(const std::vector<std::wstring>& lines);  // one element a line
};

}  // namespace doctest
