// What a client process can send a service: arbitrary packets, with up to three descriptors,
// handed to the serving side's packet handling for a service whose methods take strings,
// vectors, handles and interfaces and return interfaces. The objects handed out stay in the
// table across the packets of one input, so releases and calls on them are reached too.

#include <fcntl.h>
#include <hidl/HidlRemote.h>
#include <hidl/HidlRemoteService.h>
#include <hidl/HidlTransportSupport.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

using ::android::sp;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
namespace remote = ::android::hardware::remote;

struct INode : public IBase {
  DECLARE_HIDL_SERVICE_INTERFACE(INode, "vendor.kel.fuzz@1.0::INode")
  using child_cb = std::function<void(int32_t status, const sp<INode>& child)>;
  using echo_cb = std::function<void(const hidl_string& text, const hidl_vec<hidl_string>& all)>;
  virtual Return<int64_t> sum(const hidl_vec<int32_t>& values) = 0;
  virtual Return<void> echo(const hidl_string& text, const hidl_vec<hidl_string>& more,
                            echo_cb cb) = 0;
  virtual Return<void> child(int32_t depth, child_cb cb) = 0;
  virtual Return<bool> take(const hidl_handle& handle, const sp<INode>& other) = 0;
};

struct Node : public INode {
  Return<int64_t> sum(const hidl_vec<int32_t>& values) override {
    int64_t s = 0;
    for (int32_t v : values) s += v;
    return s;
  }
  Return<void> echo(const hidl_string& text, const hidl_vec<hidl_string>& more,
                    echo_cb cb) override {
    cb(text, more);
    return Void();
  }
  Return<void> child(int32_t depth, child_cb cb) override {
    cb(depth, depth > 0 ? new Node() : nullptr);
    return Void();
  }
  Return<bool> take(const hidl_handle& handle, const sp<INode>& other) override {
    return handle != nullptr && handle->numFds > 0 && other != nullptr;
  }
};

const bool kRegistered = [] {
  remote::registerInterface(INode::descriptor, nullptr,
                            {HIDL_REMOTE_METHOD(INode, sum), HIDL_REMOTE_METHOD(INode, echo),
                             HIDL_REMOTE_METHOD(INode, child), HIDL_REMOTE_METHOD(INode, take)});
  return true;
}();

}  // namespace

// Input: packets, each preceded by a byte: low two bits the descriptors to attach, the rest and
// the next byte its length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kRegistered;
  sp<IBase> service = new Node();
  remote::ObjectTable objects;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t fds = data[pos] & 3;
    const size_t length = std::min<size_t>(((data[pos] >> 2) << 8 | data[pos + 1]), size - pos - 2);
    pos += 2;
    std::vector<int> owned;
    for (size_t i = 0; i < fds; ++i) owned.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    Parcel in, reply;
    in.setData(std::vector<uint8_t>(data + pos, data + pos + length), owned);
    pos += length;
    if (remote::handlePacket(service, objects, in, &reply) == remote::PacketOutcome::kBroken) {
      break;
    }
  }
  objects.clear();
  return 0;
}
