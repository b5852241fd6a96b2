#pragma once

// The registry's side of serving across processes (used by the HIDL runtime itself).

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlRemote.h>

#include <chrono>
#include <string>

namespace android::hardware::remote {

// Serves a registered service on its socket when KEL_HIDL_SOCKET_DIR is set and the interface
// can be marshalled; OK when there is nothing to do.
status_t exportService(const sp<::android::hidl::base::V1_0::IBase>& service,
                       const std::string& descriptor, const std::string& name);
void unexportService(const std::string& descriptor, const std::string& name);
// Stops serving every service: no new client, every connection closed, its objects released.
void stopExports();
// A proxy for the service served in another process, waiting up to wait for its socket.
sp<::android::hidl::base::V1_0::IBase> connectService(const std::string& descriptor,
                                                      const std::string& name,
                                                      std::chrono::milliseconds wait);

enum class PacketOutcome {
  kReply,    // answered into the reply
  kNoReply,  // a release: nothing to answer
  kBroken,   // not a packet of the protocol: the connection ends
};

// One packet a client of service sent on its connection, whose objects are in `objects`.
PacketOutcome handlePacket(const sp<::android::hidl::base::V1_0::IBase>& service,
                           ObjectTable& objects, Parcel& in, Parcel* reply);

}  // namespace android::hardware::remote
