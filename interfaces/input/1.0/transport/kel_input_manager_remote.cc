// IKelInputManager across processes: the proxy a reader in another process gets, and the method
// table the serving process dispatches with. Registered when the library loads, so that any
// process using the interface can serve and call it.

#include <hidl/HidlRemote.h>
#include <vendor/kel/input/1.0/IKelInputManager.h>

// What the interface header refers to, so that every user of the interface loads this library.
extern "C" const int vendor_kel_input_V1_0_interfaces = 1;

namespace vendor::kel::input::V1_0 {
namespace {

using ::android::sp;
using ::android::hardware::Return;
using ::android::hardware::remote::Connection;
using ::android::hardware::remote::ProxyBase;
using ::android::hidl::base::V1_0::IBase;

class KelInputManagerProxy : public IKelInputManager, public ProxyBase {
 public:
  using ProxyBase::ProxyBase;
  bool isRemote() const override { return true; }
  Return<void> configureClientInboxSyncReadWrite(configureClientInboxSyncReadWrite_cb cb) override {
    return callWithCallback("configureClientInboxSyncReadWrite", cb);
  }
};

sp<IBase> MakeProxy(std::shared_ptr<Connection> connection, uint64_t handle) {
  return new KelInputManagerProxy(std::move(connection), handle);
}

[[maybe_unused]] const bool kRegistered = [] {
  ::android::hardware::remote::registerInterface(
      IKelInputManager::descriptor, MakeProxy,
      {HIDL_REMOTE_METHOD(IKelInputManager, configureClientInboxSyncReadWrite)});
  return true;
}();

}  // namespace
}  // namespace vendor::kel::input::V1_0
