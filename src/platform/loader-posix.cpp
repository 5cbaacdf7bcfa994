// Libraries and module paths on Linux, over the dynamic loader: the Windows
// names of system libraries map to shared objects that the loader finds.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform.h"
#include "module-path-posix.h"
#include "text-posix.h"

namespace {

// What the Windows names of system libraries are called here.
struct SystemLibrary {
    const char* windowsName;
    const char* soname;
};
constexpr SystemLibrary SystemLibraries[] = {
    {"odbccp32.dll", "libodbcinst.so.2"},
};

std::string ModulePath(HMODULE module) {
    if (module == nullptr) {
        std::string path(4096, '\0');
        ssize_t length = readlink("/proc/self/exe", &path[0], path.size());
        return length > 0 ? path.substr(0, static_cast<std::size_t>(length)) : std::string();
    }
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
        return std::string();
    }
    return map->l_name;
}

}  // namespace

HMODULE LoadSystemLibrary(LPCSTR fileName) {
    for (const SystemLibrary& library : SystemLibraries) {
        if (std::strcmp(library.windowsName, fileName) == 0) {
            // By name, the loader searches only its configured folders, never
            // the current one.
            return dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
        }
    }
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    return reinterpret_cast<FARPROC>(dlsym(module, procName));
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    return CopyModulePath(Utf16FromUtf8(ModulePath(module)), fileName, size);
}
