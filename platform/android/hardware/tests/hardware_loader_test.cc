#include <cutils/properties_testing.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <hardware/hardware.h>
#include <log/log_testing.h>

#include <string>

namespace {

using android::properties_testing::ClearProperty;
using android::properties_testing::ScopedProperty;

class HardwareLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : {"ro.hardware.kel_test", "ro.hardware", "ro.product.board",
                            "ro.board.platform", "ro.arch"}) {
      ClearProperty(key);
    }
  }
  // The variant of the module the loader found, or the loader's error.
  static std::string Loaded(const char* id = "kel_test") {
    const hw_module_t* module = nullptr;
    int result = hw_get_module(id, &module);
    if (result != 0) return "error " + std::to_string(result);
    EXPECT_NE(module->dso, nullptr);
    return module->name;
  }
};

// The variant comes from the first property that names a plug-in that exists; "default" last.
TEST_F(HardwareLoaderTest, TheVariantComesFromTheFirstPropertyThatNamesAPlugIn) {
  EXPECT_EQ(Loaded(), "default");
  {
    ScopedProperty board("ro.product.board", "board");
    EXPECT_EQ(Loaded(), "board");
    ScopedProperty missing("ro.hardware", "missing");  // no such file: the next property counts
    EXPECT_EQ(Loaded(), "board");
    ScopedProperty own("ro.hardware.kel_test", "default");
    EXPECT_EQ(Loaded(), "default");
  }
  EXPECT_EQ(Loaded(), "default");
}

TEST_F(HardwareLoaderTest, APlugInThatIsNotTheModuleAskedForIsRefused) {
  android::log_testing::LogCapture log;
  {
    ScopedProperty wrong("ro.hardware", "wrongid");
    EXPECT_EQ(Loaded(), "error " + std::to_string(-EINVAL));
    EXPECT_TRUE(log.Contains("HAL", -1, "load: id=kel_test != hmi->id=other"));
  }
  {
    ScopedProperty nosymbol("ro.hardware", "nosymbol");
    EXPECT_EQ(Loaded(), "error " + std::to_string(-EINVAL));
    EXPECT_TRUE(log.Contains("HAL", -1, "load: couldn't find symbol HMI"));
  }
  EXPECT_EQ(Loaded("kel_missing"), "error " + std::to_string(-ENOENT));
  EXPECT_TRUE(log.Contains("HAL", -1, "hw_get_module: no module kel_missing found"));
}

// A property must not lead the loader out of the module directories.
TEST_F(HardwareLoaderTest, AVariantThatNamesAPathIsNotFollowed) {
  ScopedProperty escape("ro.hardware", "../test_modules/kel_test.board");
  EXPECT_EQ(Loaded(), "default");
  EXPECT_EQ(Loaded("../kel_test"), "error " + std::to_string(-EINVAL));
}

}  // namespace
