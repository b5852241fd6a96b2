#include "kel_display.h"

namespace peloos {

using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::Void;

KelDisplay::KelDisplay(WaylandPlatform* platform) : platform(platform) {}

// The window operations behind these calls come with the host windows; until then the service
// answers every call and changes nothing.
Return<void> KelDisplay::updateWindowState(uint32_t, uint32_t, const hidl_string&,
                                           const hidl_string&, uint32_t, uint32_t, uint32_t,
                                           uint32_t, bool, uint32_t) {
  return Void();
}

Return<void> KelDisplay::updateWindowStateDone() { return Void(); }

Return<void> KelDisplay::setWindowManager(
    const ::android::sp<::vendor::kel::display::V1_0::IWindowManager>&) {
  return Void();
}

Return<void> KelDisplay::onTaskMovedToBack(uint32_t) { return Void(); }

}  // namespace peloos
