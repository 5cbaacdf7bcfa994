// The Linux loader over the system's dynamic loader: the Windows names of
// system libraries load their shared objects, no other name reaches the
// loader, and module paths are where the loader found each module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform.h"
#include "text-posix.h"

namespace {

using testing::EndsWith;
using testing::StartsWith;

std::string PathOf(HMODULE module) {
    WCHAR path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    EXPECT_LT(length, static_cast<DWORD>(MAX_PATH));
    return Utf8FromUtf16(path);
}

TEST(LoaderTest, TheInstallerByItsWindowsName) {
    HMODULE installer = LoadSystemLibrary("odbccp32.dll");
    ASSERT_NE(installer, nullptr);
    EXPECT_NE(GetProcAddress(installer, "SQLConfigDataSourceW"), nullptr);
    EXPECT_EQ(GetProcAddress(installer, "SQLConfigDataSourceX"), nullptr);
    EXPECT_THAT(PathOf(installer), StartsWith("/"));
    EXPECT_THAT(PathOf(installer), EndsWith("/libodbcinst.so.2"));
    EXPECT_THAT(PathOf(nullptr), EndsWith("/loader_tests"));
}

TEST(LoaderTest, NamesWithoutAMappingLoadNothing) {
    // The installer's own shared object is on this system: loaded by that
    // name, it would be found.
    for (const char* name : {"libodbcinst.so.2", "odbcinst", "kernel32.dll", ""}) {
        EXPECT_EQ(LoadSystemLibrary(name), nullptr) << name;
    }
}

}  // namespace
