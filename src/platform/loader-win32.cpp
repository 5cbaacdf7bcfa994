#include "platform.h"

HMODULE LoadSystemLibrary(LPCSTR fileName) {
    WCHAR path[MAX_PATH];
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return nullptr;
    }
    // The file names asked for here are plain ASCII.
    path[length++] = L'\\';
    for (LPCSTR c = fileName; *c != '\0'; ++c) {
        if (length + 1 >= MAX_PATH) {
            return nullptr;
        }
        path[length++] = static_cast<WCHAR>(static_cast<unsigned char>(*c));
    }
    path[length] = L'\0';
    // With a full path and this flag, the library's own dependencies are
    // looked for beside it (the system folder) before the program's folder.
    // The flag is for this load only: the process-wide search order, which
    // the installer needs for the driver's setup library, stays as it is.
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
