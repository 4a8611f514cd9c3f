// The plug-in in a host that links the Lua interpreter statically and exports
// its symbols (the whole archive, ENABLE_EXPORTS): registration and a Crop.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "TestHost.h"

namespace {

TEST(StaticLuaHost, RegistersAndCrops) {
    void* library = dlopen(KEL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto entry = reinterpret_cast<RegisterFunction>(dlsym(library, "register_in_engine"));
    ASSERT_NE(entry, nullptr);
    {
        TestHost host(nullptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(entry(host.L()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "registered - AutoCrop plug-in\n");
        host.AddBitmap("src", 40, 30, [](unsigned x, unsigned y) { return x * 256u + y; });
        ASSERT_EQ(host.Run("out = Crop(src, {5, 6, 25, 16}) "
                           "assert(out:width() == 20 and out:height() == 10) "
                           "local r, g, b = out:getpixel(0, 0) assert(g == 5 and b == 6)"),
                  "");
        ASSERT_FALSE(host.messages.empty());
        EXPECT_EQ(host.messages.back(), "Crop:OK");
    }
    dlclose(library);
}

}  // namespace
