// Loaded into the program with LD_PRELOAD: a dlsym that misses the one entry
// named by FQ_HIDDEN_ENTRY, as an older toolkit that lacks it would, and
// finds every other as the C library's does.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

using Lookup = void* (*)(void*, const char*);

// The C library's own dlsym, by version: dlvsym is not the one replaced here.
// glibc 2.34 moved it from libdl to libc under a new version. Set on the first
// call, which in the sanitized program comes from ASan's runtime as it starts.
Lookup SystemLookup() {
    static Lookup system = nullptr;
    if (system == nullptr) {
        void* found = dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
        if (found == nullptr) {
            found = dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
        }
        system = reinterpret_cast<Lookup>(found);
    }
    return system;
}

}  // namespace

// A lookup with RTLD_NEXT is answered as if made from here, not from its
// caller: a runtime that relies on it (ASan's) is preloaded before this.
extern "C" __attribute__((visibility("default"))) void* dlsym(void* handle,
                                                              const char* name) noexcept {
    const char* hidden = std::getenv("FQ_HIDDEN_ENTRY");
    if (hidden != nullptr && std::strcmp(name, hidden) == 0) {
        return nullptr;
    }
    Lookup system = SystemLookup();
    return system != nullptr ? system(handle, name) : nullptr;
}
