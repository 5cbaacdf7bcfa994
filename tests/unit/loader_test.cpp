// The Linux loader: only the Windows names of system libraries are loaded,
// each as its shared object; no other name reaches the dynamic loader.
#include <gtest/gtest.h>

#include "platform.h"

namespace {

TEST(LoaderTest, NamesWithoutAMappingLoadNothing) {
    // The installer's own shared object is on this system: loaded by that
    // name, it would be found.
    ASSERT_NE(LoadSystemLibrary("odbccp32.dll"), nullptr);
    for (const char* name : {"libodbcinst.so.2", "odbcinst", "kernel32.dll", ""}) {
        EXPECT_EQ(LoadSystemLibrary(name), nullptr) << name;
    }
}

}  // namespace
