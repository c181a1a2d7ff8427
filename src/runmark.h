// A run's mark in the names of what it makes for a while (temporary hives and
// keys): "<process id>-<start>", the process's start as 16 hexadecimal digits,
// so that the mark names the run even after its process id is reused.
#pragma once

#include <string>
#include <string_view>

// This process's mark; "" when its start cannot be read.
std::wstring OwnRunMark();

// The run whose mark `name` starts with (followed by its end or '-') still
// goes, or cannot be told not to. A name that is no mark counts as going;
// a process id alone, as runs before the start was added named their keys, is
// judged by that process alone.
bool RunGoes(std::wstring_view name);

// 16 random hexadecimal digits for a name made new; from the clock, never the
// same twice, should the system give no random bytes.
std::wstring RandomHex();
