#pragma once

// Test hook of the Android log stand-in: captures every line written while a LogCapture lives.

#ifdef KEL_HIDE_STANDIN_EXTRAS
#error "a test hook of the stand-in: the platform has no such header"
#endif

#include <chrono>
#include <string>
#include <vector>

namespace android::log_testing {

struct LogEntry {
  int priority;
  std::string tag;
  std::string text;
  std::chrono::steady_clock::time_point time;  // when it was written
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> Entries() const;
  // Entries with this tag (any tag when empty) and, when priority >= 0, this priority.
  std::vector<LogEntry> Find(const std::string& tag, int priority = -1) const;
  // Lines equal to text under tag/priority.
  size_t Count(const std::string& tag, int priority, const std::string& text) const;
  bool Contains(const std::string& tag, int priority, const std::string& text) const {
    return Count(tag, priority, text) > 0;
  }
  // Lines whose text contains the fragment (any tag when tag is empty).
  size_t CountContaining(const std::string& tag, const std::string& fragment) const;
  // Blocks until a line containing fragment under tag was logged, or the time-out passes.
  bool WaitFor(const std::string& tag, const std::string& fragment,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void Clear();
};

}  // namespace android::log_testing
