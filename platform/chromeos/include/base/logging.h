/*
 * Logging and assertion macros over LogMessage. Each LOG expression first checks the severity
 * against the minimum level and, only when it passes, builds a temporary LogMessage whose stream
 * collects the text; the temporary lives until the end of the full statement. CHECK builds a FATAL
 * message only when its condition is false. When NDEBUG is defined, DCHECK and DLOG still compile
 * their operands but never evaluate them.
 */
#pragma once

// Logging: LOG(INFO/WARNING/ERROR/FATAL) << ...; CHECK(condition) << ...
// By default lines go to standard error. InitLogging can send them to a file (appended to,
// syslog-style lines) and/or the system log instead. FATAL lines abort the process.

#include <cstdint>
#include <sstream>
#include <string>

namespace logging {

using LogSeverity = int;
// Severities are ordered integers; LOG_IS_ON compares them against GetMinLogLevel, so a minimum of
// LOGGING_WARNING silences INFO and VERBOSE lines.
constexpr LogSeverity LOGGING_VERBOSE = -1;
constexpr LogSeverity LOGGING_INFO = 0;
constexpr LogSeverity LOGGING_WARNING = 1;
constexpr LogSeverity LOGGING_ERROR = 2;
constexpr LogSeverity LOGGING_FATAL = 3;
constexpr LogSeverity LOGGING_NUM_SEVERITIES = 4;
#ifdef NDEBUG
// DFATAL is ERROR when NDEBUG is defined and FATAL otherwise, so the same line is fatal only in
// builds without NDEBUG.
constexpr LogSeverity LOGGING_DFATAL = LOGGING_ERROR;
#else
constexpr LogSeverity LOGGING_DFATAL = LOGGING_FATAL;
#endif

// Bit flags combined with |; LOG_TO_ALL is the union of the three sinks and LOG_DEFAULT is
// standard error alone.
enum LoggingDestination : uint32_t {
  LOG_NONE = 0,
  LOG_TO_FILE = 1 << 0,
  LOG_TO_SYSTEM_DEBUG_LOG = 1 << 1,
  LOG_TO_STDERR = 1 << 2,
  LOG_TO_ALL = LOG_TO_FILE | LOG_TO_SYSTEM_DEBUG_LOG | LOG_TO_STDERR,
  LOG_DEFAULT = LOG_TO_STDERR,
};

enum LogLockingState { LOCK_LOG_FILE, DONT_LOCK_LOG_FILE };
enum OldFileDeletionState { DELETE_OLD_LOG_FILE, APPEND_TO_OLD_LOG_FILE };
enum class LogFormat { LOG_FORMAT_CHROME, LOG_FORMAT_SYSLOG };

// Defaults: standard error only, syslog-style lines, and appending to an existing log file.
struct LoggingSettings {
  uint32_t logging_dest = LOG_DEFAULT;
  std::string log_file_path;
  LogLockingState lock_log = LOCK_LOG_FILE;
  OldFileDeletionState delete_old = APPEND_TO_OLD_LOG_FILE;
  LogFormat log_format = LogFormat::LOG_FORMAT_SYSLOG;
};

// Returns false when a file destination was asked for and the file cannot be opened; the other
// destinations are in effect anyway.
bool InitLogging(const LoggingSettings& settings);
// Back to the default sink (standard error); closes the log file.
void ResetLoggingForTesting();

void SetMinLogLevel(LogSeverity level);
LogSeverity GetMinLogLevel();
const char* LogSeverityName(LogSeverity severity);

class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();
  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  LogSeverity severity_;
  std::ostringstream stream_;
};

// Appends ": <strerror(errno)>" to the line.
class ErrnoLogMessage {
 public:
  // PLOG passes errno here, before any streamed operand is evaluated, so a call inside the
  // streamed text cannot change the number reported.
  ErrnoLogMessage(const char* file, int line, LogSeverity severity, int err);
  ErrnoLogMessage(const ErrnoLogMessage&) = delete;
  ErrnoLogMessage& operator=(const ErrnoLogMessage&) = delete;
  ~ErrnoLogMessage();
  std::ostream& stream() { return message_.stream(); }

 private:
  int err_;
  LogMessage message_;
};

// Lets `condition ? (void)0 : Voidify() & stream` type-check.
struct LogMessageVoidify {
  // Gives the stream side type void to match the (void)0 branch; & binds more loosely than <<, so
  // every streamed operand attaches to the message first.
  void operator&(std::ostream&) {}
};

}  // namespace logging

#define LOG_IS_ON(severity) (::logging::LOGGING_##severity >= ::logging::GetMinLogLevel())
#define LOG_STREAM(severity) \
  ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity).stream()
// When the level is off, the conditional never evaluates the stream side, so streamed operands,
// calls included, are not evaluated.
#define LOG(severity) \
  !LOG_IS_ON(severity) ? (void)0 : ::logging::LogMessageVoidify() & LOG_STREAM(severity)
#define LOG_IF(severity, condition)               \
  !(LOG_IS_ON(severity) && (condition)) ? (void)0 \
                                        : ::logging::LogMessageVoidify() & LOG_STREAM(severity)
#define PLOG(severity)                                                                           \
  !LOG_IS_ON(severity)                                                                           \
      ? (void)0                                                                                  \
      : ::logging::LogMessageVoidify() &                                                         \
            ::logging::ErrnoLogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity, errno) \
                .stream()
// Logs at INFO only for a level of 0 or less; any positive level is dropped.
#define VLOG(level) LOG_IF(INFO, (level) <= 0)
// The condition is evaluated once; a caller's further << operands join the "Check failed" text in
// the same FATAL message.
#define CHECK(condition) \
  (condition)            \
      ? (void)0          \
      : ::logging::LogMessageVoidify() & LOG_STREAM(FATAL) << "Check failed: " #condition ". "
#define CHECK_EQ(a, b) CHECK((a) == (b))
#define CHECK_NE(a, b) CHECK((a) != (b))
#define CHECK_LT(a, b) CHECK((a) < (b))
#define CHECK_LE(a, b) CHECK((a) <= (b))
#define CHECK_GT(a, b) CHECK((a) > (b))
#define CHECK_GE(a, b) CHECK((a) >= (b))
#define NOTREACHED() LOG(FATAL) << "NOTREACHED hit. "

#ifdef NDEBUG
// The condition must still compile, but the true branch means it is never evaluated, so it must
// not carry side effects the program needs.
#define DCHECK(condition) \
  true ? (void)0 : ::logging::LogMessageVoidify() & LOG_STREAM(FATAL) << !(condition)
#define DLOG(severity) true ? (void)0 : ::logging::LogMessageVoidify() & LOG_STREAM(severity)
#else
#define DCHECK(condition) CHECK(condition)
#define DLOG(severity) LOG(severity)
#endif
#define DCHECK_EQ(a, b) DCHECK((a) == (b))
#define DCHECK_NE(a, b) DCHECK((a) != (b))
