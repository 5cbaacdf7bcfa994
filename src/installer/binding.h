// The binding's own workings, for the binding and its tests only; the rest of
// the program goes through installer.h.
#pragma once

#include <cstddef>

#include "platform.h"

extern HMODULE InstallerModule;

FARPROC GetInstallerProc(LPCSTR procName);

// Fills the "%s", "%S", "%s" placeholders of format with programPath,
// entryName and libraryPath. Writes at most capacity - 1 characters, keeping
// the first ones when the text is longer, and always a terminator after them.
void FormatMissingEntryText(LPWSTR buffer, std::size_t capacity, LPCWSTR format,
                            LPCWSTR programPath, LPCSTR entryName, LPCWSTR libraryPath);
