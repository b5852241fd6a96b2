// The platform's passthrough implementations the audio service registers beside its own
// factory (the effects factory, the sound-trigger HAL). The service only asks for them to be
// registered, so each is an object that answers for its interface and nothing more. One source,
// built once per interface: PASSTHROUGH_DESCRIPTOR and PASSTHROUGH_FETCH name it.

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>

namespace {

using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;

struct PassthroughImpl : public IBase {
  Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
    cb(PASSTHROUGH_DESCRIPTOR);
    return Void();
  }
};

}  // namespace

extern "C" IBase* PASSTHROUGH_FETCH(const char* /*name*/) { return new PassthroughImpl(); }
