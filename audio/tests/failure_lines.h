#pragma once

// Counting the failure lines of the audio service in a log capture, by pattern: the line
// number is whatever line reported it.

#include <android/log.h>
#include <log/log_testing.h>

#include <string>

namespace android::hardware::audio::V6_0::implementation::testing {

inline constexpr char kTag[] = "android.hardware.audio.service.kel";

// Lines "<prefix><digits><suffix>" under the service's tag at this priority: the number is the
// line that logged it, whatever that is.
inline size_t CountNumberedLines(const android::log_testing::LogCapture& capture,
                                 const std::string& prefix, const std::string& suffix,
                                 int priority = ANDROID_LOG_ERROR) {
  size_t n = 0;
  for (const auto& e : capture.Find(kTag, priority)) {
    const std::string& t = e.text;
    if (t.size() <= prefix.size() + suffix.size() || t.compare(0, prefix.size(), prefix) != 0 ||
        t.compare(t.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const size_t first = prefix.size(), last = t.size() - suffix.size();
    bool digits = true;
    for (size_t i = first; i < last; ++i) digits = digits && t[i] >= '0' && t[i] <= '9';
    if (digits) ++n;
  }
  return n;
}

inline size_t CountFailureLines(const android::log_testing::LogCapture& capture,
                                const std::string& source, const std::string& function,
                                const std::string& what) {
  return CountNumberedLines(capture, "vendor/kel/android/audio/" + source + ":" + function + ":",
                            " failure: " + what);
}

// Every error line of the service, whatever its text.
inline size_t CountErrors(const android::log_testing::LogCapture& capture) {
  return capture.Find(kTag, ANDROID_LOG_ERROR).size();
}

}  // namespace android::hardware::audio::V6_0::implementation::testing
