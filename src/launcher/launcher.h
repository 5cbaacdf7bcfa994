#pragma once

#include <string>

#include "platform.h"

typedef std::basic_string<WCHAR> WideString;

// The text of the installer's first error record, or a fixed text saying
// that the installer gave none.
WideString GetInstallerErrorText();
