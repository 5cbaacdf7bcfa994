// A module's path put into a caller's buffer the way Windows's
// GetModuleFileNameW puts it.
#pragma once

#include <string>

#include "platform.h"

// Copies path into buffer, which holds size units: cut to size - 1 units when
// longer, and always terminated. Returns the units copied, or size when the
// path was cut; with size 0 nothing is written and the result is 0.
DWORD CopyModulePath(const std::u16string& path, LPWSTR buffer, DWORD size);
