// Helpers of the camera firmware update that need no camera: the version comparison of the
// success gate and the status names used on D-Bus. The update procedure itself belongs to the
// device (PeloUsbDevice, firmware_update.cc).
#ifndef CAMERAD_FIRMWARE_UPDATE_H_
#define CAMERAD_FIRMWARE_UPDATE_H_

#include <functional>
#include <string>

// Cameras older than this get their success declared by the host.
inline constexpr char kMinimumOtaVersion[] = "v0.2.3";
// Image bytes per data packet.
inline constexpr int kOtaChunkSize = 4070;

// 1 when current is lower than minimum, 0 when it is not, -1 when either is malformed (a leading
// v or V, three numbers of one or two digits, an optional "_" suffix of letters and digits).
int CompareVersion(const std::string& current, const std::string& minimum);

// The name of an UpdateStatus value in UpdateStatusChanged.
const char* UpdateStatusName(int status);

// Test hook: runs on the pool thread before each decompression starts (null removes it).
void SetBeforeDecompressForTesting(std::function<void()> hook);

#endif  // CAMERAD_FIRMWARE_UPDATE_H_
