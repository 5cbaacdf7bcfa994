// unixODBC's own answer to the program's request, read apart from the
// program, so that the desktop cases expect the installer's text and not
// whatever the program makes of it: the same request (add a data source of
// the driver named by the first argument, no attributes), then the first
// error record, written to standard output as UTF-16LE up to its terminator.
// The library is opened at run time under the name the program asks for:
// unixODBC's development files, with the name to link against, are not
// installed here.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "odbcinst_entries.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: installer_refusal DRIVER\n");
        return 2;
    }
    void* library = dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto configDataSource =
        reinterpret_cast<decltype(&SQLConfigDataSourceW)>(dlsym(library, "SQLConfigDataSourceW"));
    auto installerError =
        reinterpret_cast<decltype(&SQLInstallerErrorW)>(dlsym(library, "SQLInstallerErrorW"));
    if (configDataSource == nullptr || installerError == nullptr) {
        std::fprintf(stderr, "libodbcinst.so.2 lacks an entry\n");
        return 2;
    }
    // The driver's name is ASCII: one byte, one unit.
    std::basic_string<unsigned short> driver(argv[1], argv[1] + std::string(argv[1]).size());
    const unsigned short attributes[2] = {0, 0};
    if (configDataSource(nullptr, 1, driver.c_str(), attributes)) {
        std::fprintf(stderr, "the installer accepted the request\n");
        return 1;
    }
    DWORD code = 0;
    unsigned short text[1024] = {};
    WORD length = 0;
    RETCODE result = installerError(1, &code, text, 1024, &length);
    if (result != 0 && result != 1) {
        std::fprintf(stderr, "no error record: %d\n", result);
        return 1;
    }
    for (const unsigned short* unit = text; unit < text + 1024 && *unit != 0; ++unit) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(*unit & 0xFF),
                                        static_cast<unsigned char>(*unit >> 8)};
        std::fwrite(bytes, 1, 2, stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 2;
}
