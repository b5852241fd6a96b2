// The camera's answers to the asynchronous D-Bus methods: each decoder parses the response
// payload (empty after a time-out or when the camera went away), checks that it is the answer
// asked for, writes its success or failure line and gives the values to reply with, or nothing
// when the answer is unusable.
#ifndef CAMERAD_REPLY_DECODERS_H_
#define CAMERAD_REPLY_DECODERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace reply_decoders {

using Strings5 = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// device_name, serial_number, firmware_version, device_id, product.
std::optional<Strings5> DecodeCameraInfo(const std::string& payload);
// The work mode's name ("" for a value without one).
std::optional<std::string> DecodeWorkMode(const std::string& payload);
// zoom, pan, tilt.
std::optional<std::tuple<double, double, double>> DecodePtzStatus(const std::string& payload);
std::optional<int32_t> DecodeHdrStatus(const std::string& payload);
// bt_mac, ssid, pwd, host_ip, p2p_mac.
std::optional<Strings5> DecodePairInfo(const std::string& payload);
std::optional<int32_t> DecodeAutoUpgradeStatus(const std::string& payload);
std::optional<int32_t> DecodeDontRemindUpdateStatus(const std::string& payload);
std::optional<int32_t> DecodeCheckPairResult(const std::string& payload);
// 1 when the camera restored its firmware, 0 when it says it did not.
std::optional<int32_t> DecodeRestoreFirmware(const std::string& payload);

// The name of a work_mode value; "" for any other value.
const char* WorkModeName(int mode);
// The bytes as they may appear in a log line: printable ASCII as it is, everything else as \xNN,
// so that a camera's bytes can neither break a line nor forge one.
std::string Printable(const std::string& bytes);
// A reply as a failure line shows it: with every Wi-Fi password replaced by "***", and not at
// all (only its size) when it does not parse, since then nothing can be masked in it.
std::string MaskedReply(const std::string& payload);

}  // namespace reply_decoders

#endif  // CAMERAD_REPLY_DECODERS_H_
