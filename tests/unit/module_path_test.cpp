// A module's path put into the caller's buffer as GetModuleFileNameW does. The
// buffer is followed by a guard unit, so that a write one unit past it shows
// here, without a sanitizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module-path-posix.h"

namespace {

// What the buffer and its guard hold where nothing was written.
constexpr WCHAR Untouched = 0xA5A5;

const std::u16string Path = u"/usr/lib/x86_64-linux-gnu/libodbcinst.so.2";
const DWORD Length = static_cast<DWORD>(Path.size());

struct CopyCase {
    const char* name;
    std::u16string path;
    DWORD size;
    DWORD result;
    // The buffer's units after the call; Untouched where nothing was written.
    std::u16string buffer;
};

TEST(ModulePathTest, CopyModulePath) {
    const CopyCase cases[] = {
        {"no room", Path, 0, 0, u""},
        {"room for the terminator alone", Path, 1, 1, std::u16string(1, u'\0')},
        {"one unit short of the path", Path, Length - 1, Length - 1,
         Path.substr(0, Length - 2) + u'\0'},
        {"the path's length, no room for its terminator", Path, Length, Length,
         Path.substr(0, Length - 1) + u'\0'},
        {"the path and its terminator", Path, Length + 1, Length, Path + u'\0'},
        {"room to spare", Path, Length + 3, Length, Path + u'\0' + std::u16string(2, Untouched)},
        {"an empty path", u"", 1, 0, std::u16string(1, u'\0')},
    };
    for (const CopyCase& c : cases) {
        std::vector<WCHAR> buffer(c.size + 1, Untouched);
        DWORD result = CopyModulePath(c.path, buffer.data(), c.size);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(std::u16string(buffer.data(), c.size), c.buffer) << c.name;
        EXPECT_EQ(buffer[c.size], Untouched) << c.name << ": written past the buffer";
    }
}

}  // namespace
