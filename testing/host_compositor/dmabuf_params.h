#pragma once

// What a linux-dmabuf compositor checks before it turns a buffer's parameters into a wl_buffer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kel::testing {

inline constexpr uint32_t kMaxDmabufPlanes = 4;

struct DmabufPlane {
  uint32_t index = 0;
  uint32_t offset = 0;
  uint32_t stride = 0;
  int fd = -1;
};

struct DmabufError {
  uint32_t code;  // zwp_linux_buffer_params_v1 error
  std::string message;
};

// Nothing when a buffer may be made from these planes (in the order they were added); otherwise
// the protocol error to raise. formats: the formats the compositor announced.
std::optional<DmabufError> CheckDmabufParams(const std::vector<DmabufPlane>& planes, int32_t width,
                                             int32_t height, uint32_t format,
                                             const std::vector<uint32_t>& formats);

}  // namespace kel::testing
