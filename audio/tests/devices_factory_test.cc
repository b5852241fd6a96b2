// The factory: "primary" served here, other names forwarded to the platform's default
// implementation, and the start-up checks on that library, each in a child process.

#include <gtest/gtest.h>
#include <kel/testing/temp_dir.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "devices_factory.h"
#include "primary_device.h"
#include "root_dir.h"

namespace android::hardware::audio::V6_0::implementation {
namespace {

namespace fs = std::filesystem;

using testing::RootDir;

// The root with the default implementation (or whatever library is given) in its place.
std::vector<std::pair<std::string, std::string>> WithLibrary(const std::string& library) {
  if (library.empty()) return {};
  return {{DevicesFactory::kLegacyLibPath, library}};
}

// Builds the factory from inside root, as the service would start there.
sp<DevicesFactory> StartIn(const fs::path& root) {
  const fs::path previous = fs::current_path();
  fs::current_path(root);
  sp<DevicesFactory> factory = new DevicesFactory();
  fs::current_path(previous);
  return factory;
}

struct Opened {
  Result result = Result::NOT_INITIALIZED;
  sp<IDevice> device;
};

Opened Open(IDevicesFactory& factory, const hidl_string& name) {
  Opened o;
  factory.openDevice(name, [&](Result r, const sp<IDevice>& d) {
    o.result = r;
    o.device = d;
  });
  return o;
}

TEST(DevicesFactoryTest, PrimaryIsServedHereAndOtherNamesByTheDefaultImplementation) {
  RootDir root(WithLibrary(DEFAULT_IMPL_LIB));
  sp<DevicesFactory> factory = StartIn(root.path());
  struct Case {
    const char* name;
    Result expected;
    bool primary;  // a device of ours
    bool usb;      // the default implementation's device
  } cases[] = {
      {"primary", Result::OK, true, false},
      {"usb", Result::OK, false, true},
      {"Primary", Result::INVALID_ARGUMENTS, false, false},
      {"", Result::INVALID_ARGUMENTS, false, false},
      {"primary ", Result::INVALID_ARGUMENTS, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.name + "\"");
    Opened o = Open(*factory, c.name);
    EXPECT_EQ(o.result, c.expected);
    EXPECT_EQ(o.device != nullptr, c.primary || c.usb);
    EXPECT_EQ(dynamic_cast<PrimaryDevice*>(o.device.get()) != nullptr, c.primary);
    if (c.usb) {
      hidl_vec<ParameterValue> values;
      o.device->getParameters({}, hidl_vec<hidl_string>{"name"},
                              [&](Result, const hidl_vec<ParameterValue>& v) { values = v; });
      ASSERT_EQ(values.size(), 1u);
      EXPECT_EQ(values[0].value, "usb");
    }
  }
  // Embedded NUL: not the same name.
  EXPECT_EQ(Open(*factory, hidl_string("primary\0x", 9)).result, Result::INVALID_ARGUMENTS);
}

TEST(DevicesFactoryTest, EveryOpenMakesAFreshDevice) {
  RootDir root(WithLibrary(DEFAULT_IMPL_LIB));
  sp<DevicesFactory> factory = StartIn(root.path());
  sp<IDevice> a = Open(*factory, "primary").device;
  sp<IPrimaryDevice> b;
  sp<IPrimaryDevice> c;
  factory->openPrimaryDevice([&](Result r, const sp<IPrimaryDevice>& d) {
    EXPECT_EQ(r, Result::OK);
    b = d;
  });
  factory->openPrimaryDevice([&](Result, const sp<IPrimaryDevice>& d) { c = d; });
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(a.get(), static_cast<IDevice*>(b.get()));
  EXPECT_NE(b.get(), c.get());
  EXPECT_EQ(b->setMasterVolume(0.25f), Result::OK);
  c->getMasterVolume([](Result, float v) { EXPECT_EQ(v, 1.0f); });
}

TEST(DevicesFactoryTest, ForwardedDevicesWorkUntilTheFactoryGoes) {
  RootDir root(WithLibrary(DEFAULT_IMPL_LIB));
  sp<DevicesFactory> factory = StartIn(root.path());
  {
    sp<IDevice> usb = Open(*factory, "usb").device;
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->initCheck(), Result::OK);
  }
  // Releases the default implementation's factory, then its library; a leak or a use after
  // the close shows under the sanitizers.
  factory.clear();
}

// Each start-up check aborts the process with the failed condition as its message.
TEST(DevicesFactoryDeathTest, MissingDefaultImplementationPartsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string library;
    const char* message;
  } cases[] = {
      {"", "!mLegacyLib"},
      {"/nonexistent/library.so", "!mLegacyLib"},
      {DEFAULT_IMPL_NO_ENTRY_LIB, "!func"},
      {DEFAULT_IMPL_NO_FACTORY_LIB, "!mLegacyFactory"},
  };
  // A death test's child runs the test again from its start and dies in it, so the directory it
  // makes for its root is never removed: the children make theirs in one the parent removes.
  ::kel::testing::TempDir children("kel-audio-death-");
  ::kel::testing::ScopedTempBase childrensBase(children.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RootDir root(WithLibrary(c.library));
    EXPECT_DEATH(StartIn(root.path()), c.message);
  }
}

}  // namespace
}  // namespace android::hardware::audio::V6_0::implementation
