/*
 * Copies a path into a fixed buffer: with size 4, "abc" returns 3, while "abcd" stores "abc" and
 * returns 4.
 */
#include "module-path-posix.h"

DWORD CopyModulePath(const std::u16string& path, LPWSTR buffer, DWORD size) {
    if (size == 0) {
        return 0;
    }
    bool fits = path.size() < size;
    DWORD length = fits ? static_cast<DWORD>(path.size()) : size - 1;
    path.copy(buffer, length);
    buffer[length] = 0;
    return fits ? length : size;
}
