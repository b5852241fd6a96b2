// Calls across a socket: values, descriptors and interfaces travel; objects handed out are let
// go with their proxies or the connection; a server gone fails calls with DEAD_OBJECT; a peer
// sending garbage is answered with an error or dropped, and the service keeps serving.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hidl/HidlRemote.h>
#include <hidl/HidlRemoteService.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/hidl_testing.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace {

using ::android::OK;
using ::android::sp;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
namespace remote = ::android::hardware::remote;

// Counts live Thing objects; TearDown requires zero, proving the server released every object it
// handed out over a connection.
std::atomic<int> g_alive{0};

struct IThing : public IBase {
  DECLARE_HIDL_SERVICE_INTERFACE(IThing, "vendor.kel.test@1.0::IThing")
  using describe_cb = std::function<void(int32_t id, const hidl_string& name)>;
  using make_cb = std::function<void(bool ok, const sp<IThing>& thing)>;
  using readFile_cb = std::function<void(const hidl_string& text)>;
  virtual Return<void> describe(describe_cb cb) = 0;
  virtual Return<int64_t> sum(const hidl_vec<int32_t>& values) = 0;
  virtual Return<void> make(int32_t id, make_cb cb) = 0;
  virtual Return<void> readFile(const hidl_handle& file, readFile_cb cb) = 0;
  virtual Return<bool> adopt(const sp<IThing>& other) = 0;
};

struct Thing : public IThing {
  explicit Thing(int32_t id) : mId(id) { ++g_alive; }
  ~Thing() override { --g_alive; }
  Return<void> describe(describe_cb cb) override {
    cb(mId, "thing " + std::to_string(mId));
    return Void();
  }
  Return<int64_t> sum(const hidl_vec<int32_t>& values) override {
    int64_t s = 0;
    for (int32_t v : values) s += v;
    return s;
  }
  Return<void> make(int32_t id, make_cb cb) override {
    // Each call creates a fresh Thing; sent across the socket, it lives only as long as the
    // client's proxy for it, or the connection.
    cb(true, new Thing(id));
    return Void();
  }
  Return<void> readFile(const hidl_handle& file, readFile_cb cb) override {
    char text[64] = {};
    // A null handle or one without descriptors yields empty text rather than a read of an invalid
    // descriptor.
    if (file == nullptr || file->numFds < 1) {
      cb("");
      return Void();
    }
    // Reads at most 63 bytes from offset 0, leaving the last zero of text in place as its
    // terminator.
    const ssize_t n = pread(file->data[0], text, sizeof(text) - 1, 0);
    cb(n > 0 ? text : "");
    return Void();
  }
  // Returns true for any non-null object; the test below expects a caller-local object to be
  // refused before it ever gets here.
  Return<bool> adopt(const sp<IThing>& other) override { return other != nullptr; }
  const int32_t mId;
};

// The client side of IThing: each method forwards its arguments by method name, with
// callWithCallback for methods that answer through a callback and callValue for those that return
// a value.
struct ThingProxy : public IThing, public remote::ProxyBase {
  using ProxyBase::ProxyBase;
  bool isRemote() const override { return true; }
  Return<void> describe(describe_cb cb) override { return callWithCallback("describe", cb); }
  Return<int64_t> sum(const hidl_vec<int32_t>& values) override {
    return callValue<int64_t>("sum", values);
  }
  Return<void> make(int32_t id, make_cb cb) override { return callWithCallback("make", cb, id); }
  Return<void> readFile(const hidl_handle& file, readFile_cb cb) override {
    return callWithCallback("readFile", cb, file);
  }
  Return<bool> adopt(const sp<IThing>& other) override { return callValue<bool>("adopt", other); }
};

// Registers the proxy factory and the method table for IThing during static initialisation; SetUp
// asserts kRegistered so the registration has happened before any connection is made.
const bool kRegistered = [] {
  remote::registerInterface(IThing::descriptor,
                            [](std::shared_ptr<remote::Connection> c, uint64_t h) -> sp<IBase> {
                              return new ThingProxy(std::move(c), h);
                            },
                            {HIDL_REMOTE_METHOD(IThing, describe), HIDL_REMOTE_METHOD(IThing, sum),
                             HIDL_REMOTE_METHOD(IThing, make), HIDL_REMOTE_METHOD(IThing, readFile),
                             HIDL_REMOTE_METHOD(IThing, adopt)});
  return true;
}();

class HidlRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kRegistered);
    // Gives each test its own socket directory through KEL_HIDL_SOCKET_DIR, which socketPath
    // assumes is laid out as directory/descriptor#name.
    char tmpl[] = "/tmp/kel-hidl-XXXXXX";
    mDir = mkdtemp(tmpl);
    setenv("KEL_HIDL_SOCKET_DIR", mDir.c_str(), 1);
    sp<IThing> service = new Thing(1);
    // The served Thing has id 1 and is the one live object g_alive counts between calls.
    ASSERT_EQ(service->registerAsService("default"), OK);
  }
  void TearDown() override {
    ::android::hardware::testing::ResetServiceRegistry();
    unsetenv("KEL_HIDL_SOCKET_DIR");
    std::filesystem::remove_all(mDir);
    // Checked after the registry reset, so any Thing still alive was leaked by a proxy or a
    // connection.
    EXPECT_EQ(g_alive.load(), 0);
  }
  // A proxy over the socket, even though the service lives in this process.
  static sp<IThing> Connect() {
    // The service was registered in SetUp, so a zero wait is passed.
    sp<IBase> base =
        remote::connectService(IThing::descriptor, "default", std::chrono::milliseconds(0));
    // dynamic_cast yields null when the connection failed or the object is not an IThing, which
    // callers assert against.
    return sp<IThing>(dynamic_cast<IThing*>(base.get()));
  }
  std::string socketPath() const { return mDir + "/" + IThing::descriptor + "#default"; }

  std::string mDir;
};

TEST_F(HidlRemoteTest, ValuesDescriptorsAndInterfacesTravel) {
  sp<IThing> thing = Connect();
  ASSERT_NE(thing, nullptr);
  EXPECT_TRUE(thing->isRemote());
  int32_t id = 0;
  hidl_string name;
  ASSERT_TRUE(thing
                  ->describe([&](int32_t i, const hidl_string& n) {
                    id = i;
                    name = n;
                  })
                  .isOk());
  EXPECT_EQ(id, 1);
  EXPECT_EQ(name, "thing 1");
  // 1 + 2 + 3 - 10 = -4; an empty vector sums to 0.
  EXPECT_EQ(int64_t{thing->sum({1, 2, 3, -10})}, -4);
  EXPECT_EQ(int64_t{thing->sum({})}, 0);

  // A descriptor: the server reads the file this process opened.
  const std::string path = mDir + "/text";
  {
    FILE* f = fopen(path.c_str(), "w");
    fputs("hello", f);
    fclose(f);
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  native_handle_t* handle = native_handle_create(1, 0);
  handle->data[0] = fd;
  hidl_handle file;
  // The hidl_handle owns the new handle and its descriptor; readFile sends the descriptor, and the
  // server reads "hello" through it.
  file.setTo(handle, true);
  thing->readFile(file, [&](const hidl_string& text) { name = text; });
  EXPECT_EQ(name, "hello");

  // An interface comes back as a proxy of its own; the server keeps the object only as long as
  // the proxy lives.
  sp<IThing> made;
  thing->make(7, [&](bool ok, const sp<IThing>& t) {
    EXPECT_TRUE(ok);
    made = t;
  });
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->isRemote());
  made->describe([&](int32_t i, const hidl_string&) { id = i; });
  EXPECT_EQ(id, 7);
  // Two live objects: the registered Thing(1) and the Thing(7) that the server keeps for the
  // proxy.
  EXPECT_EQ(g_alive.load(), 2);
  made.clear();
  EXPECT_EQ(int64_t{thing->sum({1})}, 1);  // served after the release: the connection is ordered
  EXPECT_EQ(g_alive.load(), 1);
}

TEST_F(HidlRemoteTest, CallersOwnObjectsDoNotTravel) {
  sp<IThing> thing = Connect();
  ASSERT_NE(thing, nullptr);
  sp<IThing> local = new Thing(5);
  Return<bool> r = thing->adopt(local);
  EXPECT_FALSE(r.isOk());
  // A caller's own object cannot be exported, so the call fails with INVALID_OPERATION, while null
  // travels and adopt returns false.
  EXPECT_EQ(r.getStatus().transactionError(), ::android::INVALID_OPERATION);
  EXPECT_TRUE(bool{thing->adopt(nullptr)} == false);
}

TEST_F(HidlRemoteTest, ObjectsGoWithTheConnectionAndCallsFailOnceTheServerIsGone) {
  sp<IThing> thing = Connect();
  ASSERT_NE(thing, nullptr);
  sp<IThing> made;
  thing->make(3, [&](bool, const sp<IThing>& t) { made = t; });
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(g_alive.load(), 2);
  // Stopping the pool stops serving: the connection closes and its objects are released.
  ::android::hardware::stopRpcThreadpool();
  ::android::hardware::resumeRpcThreadpool();
  EXPECT_EQ(g_alive.load(), 1);
  Return<int64_t> r = thing->sum({1});
  EXPECT_FALSE(r.isOk());
  EXPECT_TRUE(r.isDeadObject());
  // Once the server is gone, proxies fail with DEAD_OBJECT and never run their callback.
  EXPECT_TRUE(made->describe([](int32_t, const hidl_string&) { FAIL(); }).isDeadObject());
}

// Packets a misbehaving peer could send; each is followed by a good call on a fresh connection.
TEST_F(HidlRemoteTest, GarbageIsAnsweredOrDroppedAndServingGoesOn) {
  auto packet = [](std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto& p : parts) s += p;
    return s;
  };
  // Encodes a value as its host-order bytes, so each packet is assembled field by field, as the
  // case labels describe them.
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  auto u64 = [](uint64_t v) { return std::string(reinterpret_cast<char*>(&v), 8); };
  const std::string cases[] = {
      "",
      "x",
      packet({u32(1)}),                                  // no handle
      packet({u32(9), u64(0)}),                          // unknown kind
      packet({u32(1), u64(0), u32(1000)}),               // name longer than the packet
      packet({u32(1), u64(0), u32(4), "nope"}),          // unknown method
      packet({u32(1), u64(99), u32(3), "sum", u64(0)}),  // unknown handle
      packet({u32(1), u64(0), u32(3), "sum",
              u64(uint64_t{1} << 60)}),                         // vector longer than the packet
      packet({u32(1), u64(0), u32(3), "sum", u64(2), u32(1)}),  // vector cut short
      packet({u32(1), u64(0), u32(8), "readFile", u32(1)}),     // handle without its descriptor
      packet({u32(1), u64(0), u32(8), "readFile", u32(7), u32(0)}),  // descriptors not sent
      packet({u32(2), u64(12345)}),                                  // release of nothing
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, socketPath().c_str(), sizeof(addr.sun_path) - 1);
  for (const std::string& c : cases) {
    // Tags any failure with the case's byte count.
    SCOPED_TRACE(c.size());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(send(fd, c.data(), c.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.size()));
    // An error reply, or the connection closed; never a success, never silence forever.
    char reply[64];
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // The 12-byte release packet (a 4-byte kind plus an 8-byte handle) gets no reply in this test,
    // so waiting for one would only hit the 5 s timeout.
    const bool released = c.size() == 12 && c[0] == 2;
    if (!released) {
      const ssize_t n = recv(fd, reply, sizeof(reply), 0);
      ASSERT_GE(n, 0) << "no answer";
      // A return of 0 means the server closed the connection; a reply starts with a 32-bit status,
      // which must not be OK.
      if (n >= 4) {
        int32_t status;
        memcpy(&status, reply, 4);
        EXPECT_NE(status, OK);
      }
    }
    close(fd);
    sp<IThing> thing = Connect();
    ASSERT_NE(thing, nullptr);
    // After every bad packet, a fresh connection must still be served: 2 + 3 = 5.
    EXPECT_EQ(int64_t{thing->sum({2, 3})}, 5);
  }
}

}  // namespace
