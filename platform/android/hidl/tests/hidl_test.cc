/*
 * Exercises the in-process HIDL runtime: ownership rules of hidl_vec, hidl_string and hidl_handle,
 * how Status and Return report failures, and the service registry's register, get, cast, replace
 * and unregister paths. It also covers the getService wait, passthrough factories, and stopping
 * and resuming the RPC pool. TearDown resets the registry and then requires every Foo to be
 * destroyed, so each test must drop all of its own references before it ends.
 */
#include <gtest/gtest.h>
#include <hidl/HidlSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/LegacySupport.h>
#include <hidl/Status.h>
#include <hidl/hidl_testing.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using ::android::OK;
using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
namespace testing_hooks = ::android::hardware::testing;

// An interface as generated code would declare it.
struct IFoo : public IBase {
  DECLARE_HIDL_SERVICE_INTERFACE(IFoo, "vendor.kel.test@1.0::IFoo")
  using sum_cb = std::function<void(bool ok, int32_t sum)>;
  virtual Return<void> sum(const hidl_vec<int32_t>& values, sum_cb cb) = 0;
  virtual Return<int32_t> twice(int32_t v) = 0;
};

struct IBar : public IBase {
  DECLARE_HIDL_SERVICE_INTERFACE(IBar, "vendor.kel.test@1.0::IBar")
};

// Counts live Foo objects, so TearDown can tell that the registry and the tests released every
// instance.
std::atomic<int> g_foo_alive{0};

struct Foo : public IFoo {
  Foo() { ++g_foo_alive; }
  ~Foo() override { --g_foo_alive; }
  // Reports ok as false for an empty vector while still passing a sum of 0, so callers can tell
  // "nothing summed" from a zero total.
  Return<void> sum(const hidl_vec<int32_t>& values, sum_cb cb) override {
    int32_t s = 0;
    for (int32_t v : values) s += v;
    cb(!values.empty(), s);
    return Void();
  }
  Return<int32_t> twice(int32_t v) override { return 2 * v; }
};

class HidlTest : public ::testing::Test {
 protected:
  void TearDown() override {
    testing_hooks::ResetServiceRegistry();
    EXPECT_EQ(0, g_foo_alive);
  }
};

TEST_F(HidlTest, VecConvertsCopiesAndWrapsExternalMemory) {
  std::vector<int32_t> source = {1, 2, 3};
  // Converting from std::vector copies the elements, so the later write to source[0] leaves v[0]
  // at 1.
  hidl_vec<int32_t> v = source;
  source[0] = 100;  // the vector owns a copy
  EXPECT_EQ(3u, v.size());
  EXPECT_EQ(1, v[0]);
  hidl_vec<int32_t> copy = v;
  copy[1] = 20;
  EXPECT_EQ(2, v[1]);
  std::vector<int32_t> back = copy;
  EXPECT_EQ((std::vector<int32_t>{1, 20, 3}), back);
  // Moving transfers the storage and leaves the source with size 0.
  hidl_vec<int32_t> moved = std::move(copy);
  EXPECT_EQ(0u, copy.size());
  EXPECT_EQ(3u, moved.size());

  int32_t external[4] = {4, 5, 6, 7};
  hidl_vec<int32_t> ext;
  // Wraps the array without owning it, so writes through ext land in external.
  ext.setToExternal(external, 4);
  EXPECT_EQ(external, ext.data());
  ext[0] = 40;
  EXPECT_EQ(40, external[0]);
  hidl_vec<int32_t> owned_copy = ext;  // a copy of an external vector owns its elements
  EXPECT_NE(external, owned_copy.data());
  // Resizing an external vector moves it into owned memory and keeps the first two elements, {40,
  // 5}, so ext[1] is 5 and the data pointer changes.
  ext.resize(2);
  EXPECT_NE(external, ext.data());
  EXPECT_EQ(5, ext[1]);

  hidl_vec<hidl_string> strings = {"a", "bc"};
  int total = 0;
  for (const hidl_string& s : strings) total += static_cast<int>(s.size());
  EXPECT_EQ(3, total);
}

TEST_F(HidlTest, StringAndStatus) {
  hidl_string s = std::string("primary");
  EXPECT_TRUE(s == "primary");
  EXPECT_STREQ("primary", s.c_str());
  EXPECT_EQ(std::string("primary"), static_cast<std::string>(s));

  EXPECT_TRUE(Status::ok().isOk());
  // fromStatusT turns DEAD_OBJECT into EX_TRANSACTION_FAILED carrying DEAD_OBJECT, which is
  // exactly what isDeadObject checks for.
  Status failed = Status::fromStatusT(::android::DEAD_OBJECT);
  EXPECT_FALSE(failed.isOk());
  EXPECT_EQ(Status::EX_TRANSACTION_FAILED, failed.exceptionCode());
  EXPECT_EQ(::android::DEAD_OBJECT, failed.transactionError());
  Return<int32_t> r(failed);
  EXPECT_FALSE(r.isOk());
  EXPECT_TRUE(r.isDeadObject());
  // A failed Return yields the given default, 7, instead of its value-initialised 0.
  EXPECT_EQ(7, r.withDefault(7));
  Return<int32_t> good(5);
  EXPECT_EQ(5, static_cast<int32_t>(good));
  EXPECT_EQ(Status::EX_ILLEGAL_ARGUMENT,
            Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT).exceptionCode());
}

TEST_F(HidlTest, HandleCopiesOwnTheirDescriptors) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // One descriptor and one plain int: copies duplicate the descriptor, so it gets a new number,
  // but copy the int 42 unchanged.
  native_handle_t* nh = native_handle_create(1, 1);
  nh->data[0] = fds[0];
  nh->data[1] = 42;
  {
    // Built from a raw pointer, the handle borrows nh, so its destruction at the end of the block
    // must not close fds[0].
    hidl_handle borrowed(nh);
    hidl_handle copy = borrowed;
    ASSERT_NE(nullptr, copy.getNativeHandle());
    EXPECT_NE(fds[0], copy->data[0]);
    EXPECT_EQ(42, copy->data[1]);
  }
  // The borrowed handle was left alone: its descriptor still works.
  EXPECT_EQ(1, write(fds[1], "x", 1));
  char c;
  EXPECT_EQ(1, read(fds[0], &c, 1));
  hidl_handle owner;
  // Hands nh to a hidl_handle as owner so that it is closed and freed here, with no separate
  // native_handle_delete call.
  owner.setTo(nh, true);  // closes fds[0] and frees nh
  close(fds[1]);
}

TEST_F(HidlTest, RegistryServesRegisteredObjectInProcess) {
  // Nothing is registered yet, and tryGetService does not wait, so it returns null at once.
  EXPECT_EQ(nullptr, IFoo::tryGetService().get());
  sp<Foo> foo = sp<Foo>::make();
  ASSERT_EQ(OK, foo->registerAsService());
  ASSERT_EQ(OK, foo->registerAsService("second"));
  sp<IFoo> client = IFoo::getService();
  // In-process lookup returns the registered object itself, not a proxy.
  ASSERT_EQ(foo.get(), client.get());
  EXPECT_EQ(foo.get(), IFoo::getService("second").get());
  // Registrations are keyed by descriptor and name, so "default" under IBar finds nothing.
  EXPECT_EQ(nullptr, IBar::tryGetService().get());  // same name, other interface

  int32_t got = 0;
  bool ok = false;
  hidl_vec<int32_t> values = {1, 2, 3};
  EXPECT_TRUE(client
                  ->sum(values,
                        [&](bool o, int32_t s) {
                          ok = o;
                          got = s;
                        })
                  .isOk());
  EXPECT_TRUE(ok);
  EXPECT_EQ(6, got);
  EXPECT_EQ(10, static_cast<int32_t>(client->twice(5)));
  std::string descriptor;
  client->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; });
  EXPECT_EQ("vendor.kel.test@1.0::IFoo", descriptor);
  sp<IFoo> cast = IFoo::castFrom(sp<IBase>(client));
  EXPECT_EQ(foo.get(), cast.get());
  // castFrom uses dynamic_cast, so an object that is not an IBar yields null.
  EXPECT_EQ(nullptr, static_cast<sp<IBar>>(IBar::castFrom(sp<IBase>(client))).get());

  // Re-registration replaces; unregistering drops the registry's reference.
  wp<Foo> weak = foo;
  sp<Foo> other = sp<Foo>::make();
  ASSERT_EQ(OK, other->registerAsService());
  EXPECT_EQ(other.get(), IFoo::getService().get());
  EXPECT_TRUE(testing_hooks::UnregisterService(IFoo::descriptor, "default"));
  EXPECT_FALSE(testing_hooks::UnregisterService(IFoo::descriptor, "default"));
  foo.clear();
  client.clear();
  cast.clear();
  // Both "default" registrations are gone, but the "second" entry still holds the original Foo.
  EXPECT_NE(nullptr, weak.promote().get());  // still registered as "second"
  testing_hooks::ResetServiceRegistry();
  EXPECT_EQ(nullptr, weak.promote().get());
}

TEST_F(HidlTest, GetServiceWaitsForLateRegistration) {
  // A 10 s wait lets the client thread block until the registration below arrives.
  testing_hooks::SetGetServiceWait(std::chrono::seconds(10));
  sp<IFoo> found;
  std::thread client([&] { found = IFoo::getService("late"); });
  sp<Foo> foo = sp<Foo>::make();
  ASSERT_EQ(OK, foo->registerAsService("late"));
  client.join();
  EXPECT_EQ(foo.get(), found.get());
  // With a 1 ms wait, a name that is never registered returns null quickly; the 5 s default is
  // restored afterwards.
  testing_hooks::SetGetServiceWait(std::chrono::milliseconds(1));
  EXPECT_EQ(nullptr, IFoo::getService("never").get());
  testing_hooks::SetGetServiceWait(std::chrono::seconds(5));
}

TEST_F(HidlTest, PassthroughUsesFactoryOrReportsMissingImplementation) {
  using ::android::hardware::registerPassthroughServiceImplementation;
  using ::android::hardware::setPassthroughFactory;
  // With no factory set and no library found, the result is NAME_NOT_FOUND.
  EXPECT_EQ(::android::NAME_NOT_FOUND,
            registerPassthroughServiceImplementation("vendor.kel.test@1.0::INowhere"));
  std::string asked;
  // The factory receives the service name and stays set until TearDown's ResetServiceRegistry
  // removes it.
  setPassthroughFactory(IFoo::descriptor, [&](const std::string& name) -> sp<IBase> {
    asked = name;
    return sp<Foo>::make();
  });
  EXPECT_EQ(OK, registerPassthroughServiceImplementation<IFoo>());
  EXPECT_EQ("default", asked);
  EXPECT_NE(nullptr, IFoo::tryGetService().get());
}

TEST_F(HidlTest, PoolJoinReturnsOnStopAndWorksAgainAfterResume) {
  using namespace ::android::hardware;
  // Three rounds show that resume lets later joins block again after each stop.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([] {
        EXPECT_EQ(OK, configureRpcThreadpool(1, true));
        joinRpcThreadpool();
      });
    }
    // Both threads must be inside join before the stop; a thread that joined later would return at
    // once and never test the wake-up.
    ASSERT_TRUE(testing_hooks::WaitForJoinedRpcThreads(2, std::chrono::seconds(10)));
    stopRpcThreadpool();
    for (auto& t : threads) t.join();
    // A thread that joins after the stop but before the resume does not hang.
    std::thread late([] { joinRpcThreadpool(); });
    late.join();
    EXPECT_EQ(0u, testing_hooks::JoinedRpcThreads());
    resumeRpcThreadpool();
  }
}

}  // namespace
