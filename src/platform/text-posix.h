// Text between the UTF-8 of the loader and the toolkit and the UTF-16 of the
// program's Win32 calls.
#pragma once

#include <string>

#include "platform.h"

// Bytes that are not UTF-8 (a path can hold any) each become U+FFFD.
std::u16string Utf16FromUtf8(const std::string& in);

// A lone surrogate becomes U+FFFD.
std::string Utf8FromUtf16(LPCWSTR in);
