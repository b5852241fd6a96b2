#pragma once

// Test hook of the logging stand-in: captures every line logged while a LogCapture lives,
// whatever the destination.

#include <base/logging.h>

#include <chrono>
#include <string>
#include <vector>

namespace logging::testing {

struct LogEntry {
  LogSeverity severity;
  std::string file;
  int line;
  std::string text;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> Entries() const;
  // Texts of the lines of this severity (any severity when negative... use LOGGING_VERBOSE).
  std::vector<std::string> Texts(LogSeverity severity = LOGGING_VERBOSE) const;
  // Lines equal to text (of this severity unless it is LOGGING_VERBOSE).
  size_t Count(LogSeverity severity, const std::string& text) const;
  bool Contains(LogSeverity severity, const std::string& text) const {
    return Count(severity, text) > 0;
  }
  size_t CountContaining(const std::string& fragment) const;
  // Blocks until a line containing fragment is logged, or the time-out passes.
  bool WaitFor(const std::string& fragment,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Blocks until at least n lines contain fragment.
  bool WaitForCount(const std::string& fragment, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void Clear();

  // Called by the logging back end.
  void Add(LogEntry entry);

 private:
  struct State;
  State* state_;
};

}  // namespace logging::testing
