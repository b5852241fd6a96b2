/*
 * Tests the property store and native handles. The property tests cover four things: reads with
 * and without a default, int and bool parsing, the rules for setting values (read-only keys are
 * written once, and keys and values have length limits), and ScopedProperty putting back what it
 * replaced. ResetProperties returns the store to its seeded contents, which the first test expects
 * to hold ro.sf.lcd_density as 240. The native handle test counts open descriptors before and
 * after so that each fd a handle or its clone owns is shown to be closed.
 */
#include <cutils/native_handle.h>
#include <cutils/properties.h>
#include <cutils/properties_testing.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kel/testing/fd_count.h>
#include <unistd.h>

#include <string>

namespace {

using android::properties_testing::ResetProperties;
using android::properties_testing::ScopedProperty;
using kel::testing::CountOpenFds;

// Checks that property_get returns the length of what it stored. The default "dflt" lets a test
// tell an unset key from one stored as empty.
std::string Get(const char* key, const char* def = "dflt") {
  char value[PROPERTY_VALUE_MAX];
  int n = property_get(key, value, def);
  EXPECT_EQ(static_cast<int>(strlen(value)), n);
  return value;
}

TEST(PropertiesTest, SeededFromFileNamedInEnvironment) {
  ResetProperties();
  EXPECT_EQ("240", Get("ro.sf.lcd_density"));
  EXPECT_EQ(240, property_get_int32("ro.sf.lcd_density", 160));
  EXPECT_TRUE(property_get_bool("debug.kel.hwc.sw_sync", false));
  // Set but empty: the stored empty value wins over the default.
  EXPECT_EQ("", Get("debug.kel.empty"));
  // The key is not in the store, so the default comes back.
  EXPECT_EQ("dflt", Get("not a property line"));
  // With a null default, a missing key reads as the empty string.
  EXPECT_EQ("", Get("missing", nullptr));
}

TEST(PropertiesTest, BoolParsing) {
  struct Case {
    const char* value;
    bool default_value;
    bool expected;
  };
  // Only the exact lowercase words and "1"/"0" parse. "2", "" and "TRUE" fall back to the default,
  // so "2" gives true with default true and false with default false.
  const Case cases[] = {
      {"1", false, true},   {"true", false, true},  {"yes", false, true},   {"on", false, true},
      {"y", false, true},   {"0", true, false},     {"false", true, false}, {"no", true, false},
      {"off", true, false}, {"n", true, false},     {"2", true, true},      {"2", false, false},
      {"", true, true},     {"TRUE", false, false},
  };
  for (const Case& c : cases) {
    // Each case sets the key for one iteration only and restores it at the end of the loop body.
    ScopedProperty p("debug.kel.test.bool", c.value);
    EXPECT_EQ(c.expected, property_get_bool("debug.kel.test.bool", c.default_value))
        << "value '" << c.value << "'";
  }
  EXPECT_TRUE(property_get_bool("debug.kel.test.unset", true));
}

TEST(PropertiesTest, SetRulesAndScopedRestore) {
  ResetProperties();
  EXPECT_EQ(0, property_set("debug.kel.x", "a"));
  EXPECT_EQ(0, property_set("debug.kel.x", "b"));
  EXPECT_EQ("b", Get("debug.kel.x"));
  // Read-only properties are written once.
  EXPECT_EQ(-1, property_set("ro.sf.lcd_density", "320"));
  EXPECT_EQ(0, property_set("ro.kel.new", "1"));
  EXPECT_EQ(-1, property_set("ro.kel.new", "2"));
  // A key of exactly PROPERTY_KEY_MAX characters is rejected, as is a value of PROPERTY_VALUE_MAX
  // characters.
  EXPECT_EQ(-1, property_set(std::string(PROPERTY_KEY_MAX, 'k').c_str(), "v"));
  EXPECT_EQ(-1, property_set("debug.kel.long", std::string(PROPERTY_VALUE_MAX, 'v').c_str()));
  {
    // ScopedProperty overrides even a read-only key. Leaving the block brings back 240 and removes
    // debug.kel.scoped, which then reads as "dflt".
    ScopedProperty p("ro.sf.lcd_density", "320");
    EXPECT_EQ(320, property_get_int32("ro.sf.lcd_density", 0));
    ScopedProperty q("debug.kel.scoped", "1");
  }
  EXPECT_EQ("240", Get("ro.sf.lcd_density"));
  EXPECT_EQ("dflt", Get("debug.kel.scoped"));
  ScopedProperty bad("debug.kel.int", "12x");
  // "12x" is not wholly numeric, so the default 7 is returned.
  EXPECT_EQ(7, property_get_int32("debug.kel.int", 7));
}

TEST(NativeHandleTest, LayoutCreateCloneCloseDelete) {
  int before = CountOpenFds();
  // Two fds and three ints give five data slots, indices 0 to 4.
  native_handle_t* h = native_handle_create(2, 3);
  ASSERT_NE(nullptr, h);
  // The version field holds the header size, which is three ints.
  EXPECT_EQ(static_cast<int>(sizeof(native_handle_t)), h->version);
  EXPECT_EQ(3 * sizeof(int), sizeof(native_handle_t));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  h->data[0] = fds[0];
  h->data[1] = fds[1];
  h->data[2] = 7;
  h->data[4] = 9;

  native_handle_t* clone = native_handle_clone(h);
  ASSERT_NE(nullptr, clone);
  // The clone duplicates each fd, so its numbers differ while the ints are copied as they are.
  EXPECT_NE(h->data[0], clone->data[0]);
  EXPECT_NE(h->data[1], clone->data[1]);
  EXPECT_EQ(7, clone->data[2]);
  EXPECT_EQ(9, clone->data[4]);
  // The count rises by four: two pipe ends plus their two duplicates.
  EXPECT_EQ(before + 4, CountOpenFds());

  // Each handle closes its own fds before it is freed, so the count returns to where it started.
  EXPECT_EQ(0, native_handle_close(h));
  EXPECT_EQ(0, native_handle_delete(h));
  EXPECT_EQ(0, native_handle_close(clone));
  EXPECT_EQ(0, native_handle_delete(clone));
  EXPECT_EQ(before, CountOpenFds());

  native_handle_t* broken = native_handle_create(1, 0);
  // Closing a descriptor that is not open reports -EBADF.
  broken->data[0] = 1000;  // not open
  EXPECT_EQ(-EBADF, native_handle_close(broken));
  native_handle_delete(broken);
  EXPECT_EQ(nullptr, native_handle_create(-1, 0));
}

}  // namespace
