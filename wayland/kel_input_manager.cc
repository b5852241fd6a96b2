#define LOG_TAG "wayland.kel"

#include "kel_input_manager.h"

#include <log/log.h>

namespace peloos {

KelInputManager::KelInputManager() = default;

bool KelInputManager::requestWrite(const std::vector<CompatEvent>&) {
  ALOGE("KelInputManager wayland requestWrite can not write");
  return false;
}

}  // namespace peloos
