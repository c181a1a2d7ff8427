// Small text conversions that need no formatted-output library.
#pragma once

#include <string>

std::string ToUtf8(const std::wstring& text);
std::wstring Decimal(unsigned long n);
