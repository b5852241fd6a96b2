#pragma once

// The library's IKelInputManager service: the queue that carries host input to Android.

#include <vendor/kel/input/1.0/IKelInputManager.h>

#include <vector>

namespace peloos {

using ::vendor::kel::input::V1_0::CompatEvent;

class KelInputManager : public ::vendor::kel::input::V1_0::IKelInputManager {
 public:
  KelInputManager();

  // Writes the batch; true when written.
  bool requestWrite(const std::vector<CompatEvent>& events);
};

}  // namespace peloos
