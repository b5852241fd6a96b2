/*
 * Routes each finished log message to registered test captures, a log file, syslog and stderr, all
 * under one process-wide mutex in a LogState that is never freed. InitLogging sets the
 * destinations and format and opens the file or syslog. LogMessage gathers text in its stream and
 * hands it to Emit from its destructor, aborting afterwards for FATAL. LogCapture instances
 * register themselves with LogState so tests can read back or wait for lines.
 */
#include <base/logging.h>
#include <base/logging_testing.h>

#include <errno.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace logging {
namespace {

struct LogState {
  std::mutex mutex;
  uint32_t dest = LOG_DEFAULT;
  LogFormat format = LogFormat::LOG_FORMAT_CHROME;
  FILE* file = nullptr;
  bool syslog_open = false;
  std::vector<testing::LogCapture*> captures;
};

LogState& State() {
  static LogState* state = new LogState();  // never destroyed: lines may come during exit
  return *state;
}

// Atomic and kept outside LogState so it can be read without the mutex; SetMinLogLevel clamps it
// to at most FATAL.
std::atomic<LogSeverity> g_min_level{LOGGING_INFO};

const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string ChromeLine(const char* file, int line, LogSeverity severity, const std::string& text) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  localtime_r(&tv.tv_sec, &local);
  char prefix[128];
  // Chrome-style prefix [pid:tid:MMDD/HHMMSS.micros:SEVERITY:file(line)]; tm_mon counts from 0,
  // hence the +1.
  snprintf(prefix, sizeof(prefix), "[%d:%ld:%02d%02d/%02d%02d%02d.%06ld:%s:%s(%d)] ", getpid(),
           static_cast<long>(syscall(SYS_gettid)), local.tm_mon + 1, local.tm_mday, local.tm_hour,
           local.tm_min, local.tm_sec, static_cast<long>(tv.tv_usec), LogSeverityName(severity),
           BaseName(file), line);
  return prefix + text + "\n";
}

// "2026-01-02T03:04:05.123456+01:00 INFO prog[pid]: [file.cc(12)] text"
std::string SyslogLine(const char* file, int line, LogSeverity severity, const std::string& text) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  localtime_r(&tv.tv_sec, &local);
  char date[64];
  strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is in seconds east of UTC: -19800 gives -330 minutes, the sign '-', and "05:30".
  long offset_min = local.tm_gmtoff / 60;
  char sign = offset_min < 0 ? '-' : '+';
  offset_min = std::labs(offset_min);
  char prefix[256];
  snprintf(prefix, sizeof(prefix), "%s.%06ld%c%02ld:%02ld %s %s[%d]: [%s(%d)] ", date,
           static_cast<long>(tv.tv_usec), sign, offset_min / 60, offset_min % 60,
           LogSeverityName(severity), program_invocation_short_name, getpid(), BaseName(file),
           line);
  return prefix + text + "\n";
}

// VERBOSE and any severity not listed map to LOG_INFO.
int SyslogPriority(LogSeverity severity) {
  switch (severity) {
    case LOGGING_WARNING:
      return LOG_WARNING;
    case LOGGING_ERROR:
      return LOG_ERR;
    case LOGGING_FATAL:
      return LOG_CRIT;
    default:
      return LOG_INFO;
  }
}

void Emit(const char* file, int line, LogSeverity severity, const std::string& text) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Captures get the raw text and base file name before any formatting, whichever destinations are
  // enabled.
  for (testing::LogCapture* capture : state.captures) {
    capture->Add({severity, BaseName(file), line, text});
  }
  // The file is written and flushed per line, so an abort right after does not lose buffered
  // output.
  if ((state.dest & LOG_TO_FILE) && state.file) {
    std::string formatted = state.format == LogFormat::LOG_FORMAT_SYSLOG
                                ? SyslogLine(file, line, severity, text)
                                : ChromeLine(file, line, severity, text);
    fwrite(formatted.data(), 1, formatted.size(), state.file);
    fflush(state.file);
  }
  if (state.dest & LOG_TO_SYSTEM_DEBUG_LOG) {
    // Only location and text are passed, and through a %s format, so the text is never read as a
    // format string.
    syslog(SyslogPriority(severity), "[%s(%d)] %s", BaseName(file), line, text.c_str());
  }
  // FATAL lines always reach stderr, even when stderr is not a chosen destination.
  if ((state.dest & LOG_TO_STDERR) || severity >= LOGGING_FATAL) {
    std::string formatted = ChromeLine(file, line, severity, text);
    fwrite(formatted.data(), 1, formatted.size(), stderr);
    fflush(stderr);
  }
}

}  // namespace

const char* LogSeverityName(LogSeverity severity) {
  switch (severity) {
    case LOGGING_INFO:
      return "INFO";
    case LOGGING_WARNING:
      return "WARNING";
    case LOGGING_ERROR:
      return "ERROR";
    case LOGGING_FATAL:
      return "FATAL";
    default:
      return "VERBOSE";
  }
}

bool InitLogging(const LoggingSettings& settings) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // A file from an earlier call is closed first, so calling again switches files.
  if (state.file) {
    fclose(state.file);
    state.file = nullptr;
  }
  // Destinations change even if the file below fails to open; the call then returns false with the
  // file destination set but no file open.
  state.dest = settings.logging_dest;
  state.format = settings.log_format;
  bool ok = true;
  if (settings.logging_dest & LOG_TO_FILE) {
    // Opening the path follows a link to the file it names, which is how rotated logs work.
    const char* mode = settings.delete_old == DELETE_OLD_LOG_FILE ? "w" : "a";
    state.file = fopen(settings.log_file_path.c_str(), mode);
    if (!state.file) {
      ok = false;
      fprintf(stderr, "Unable to open log file %s: %s\n", settings.log_file_path.c_str(),
              strerror(errno));
    }
    // Locking is not needed: this process is the only writer of its log file.
  }
  // openlog runs once per process; nothing here closes it, so later calls keep the first ident.
  if ((settings.logging_dest & LOG_TO_SYSTEM_DEBUG_LOG) && !state.syslog_open) {
    openlog(program_invocation_short_name, LOG_PID, LOG_DAEMON);
    state.syslog_open = true;
  }
  return ok;
}

void ResetLoggingForTesting() {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Captures and the syslog connection are left as they are.
  if (state.file) {
    fclose(state.file);
    state.file = nullptr;
  }
  state.dest = LOG_DEFAULT;
  state.format = LogFormat::LOG_FORMAT_CHROME;
}

void SetMinLogLevel(LogSeverity level) { g_min_level = std::min(level, LOGGING_FATAL); }
LogSeverity GetMinLogLevel() { return g_min_level; }

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : file_(file), line_(line), severity_(severity) {}

LogMessage::~LogMessage() {
  // A FATAL message is emitted in full before abort, so it reaches stderr.
  Emit(file_, line_, severity_, stream_.str());
  if (severity_ >= LOGGING_FATAL) abort();
}

ErrnoLogMessage::ErrnoLogMessage(const char* file, int line, LogSeverity severity, int err)
    : err_(err), message_(file, line, severity) {}

ErrnoLogMessage::~ErrnoLogMessage() {
  char buf[256];
  // This body runs before the member message_ is destroyed, so the errno text joins the stream
  // before LogMessage emits it; err_ is the value passed in, not the current errno.
  message_.stream() << ": " << strerror_r(err_, buf, sizeof(buf));
}

namespace testing {

struct LogCapture::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<LogEntry> entries;
};

// Registering under the log mutex makes the capture visible to the next Emit.
LogCapture::LogCapture() : state_(new State()) {
  LogState& log = logging::State();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.captures.push_back(this);
}

LogCapture::~LogCapture() {
  {
    LogState& log = logging::State();
    std::lock_guard<std::mutex> lock(log.mutex);
    // Unregistering before deleting state_ means Emit, which holds the same mutex, never calls Add
    // on freed state.
    log.captures.erase(std::remove(log.captures.begin(), log.captures.end(), this),
                       log.captures.end());
  }
  delete state_;
}

void LogCapture::Add(LogEntry entry) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Wakes WaitForCount waiters, which recount under the same mutex.
  state_->entries.push_back(std::move(entry));
  state_->changed.notify_all();
}

std::vector<LogEntry> LogCapture::Entries() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->entries;
}

std::vector<std::string> LogCapture::Texts(LogSeverity severity) const {
  std::vector<std::string> texts;
  // Filters a copy returned by Entries, so the capture mutex is not held while filtering.
  for (const LogEntry& e : Entries()) {
    // LOGGING_VERBOSE acts as a wildcard that matches every severity.
    if (severity == LOGGING_VERBOSE || e.severity == severity) texts.push_back(e.text);
  }
  return texts;
}

size_t LogCapture::Count(LogSeverity severity, const std::string& text) const {
  auto texts = Texts(severity);
  // Counts exact text matches only, unlike the substring search in CountContaining.
  return std::count(texts.begin(), texts.end(), text);
}

size_t LogCapture::CountContaining(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return std::count_if(state_->entries.begin(), state_->entries.end(), [&](const LogEntry& e) {
    return e.text.find(fragment) != std::string::npos;
  });
}

bool LogCapture::WaitFor(const std::string& fragment, std::chrono::milliseconds timeout) const {
  return WaitForCount(fragment, 1, timeout);
}

bool LogCapture::WaitForCount(const std::string& fragment, size_t n,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // wait_for rechecks the predicate on each notification and at the deadline, returning true once
  // n entries contain fragment and false if the timeout expires first. Entries present before the
  // call count too.
  return state_->changed.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(
               state_->entries.begin(), state_->entries.end(),
               [&](const LogEntry& e) { return e.text.find(fragment) != std::string::npos; })) >= n;
  });
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->entries.clear();
}

}  // namespace testing
}  // namespace logging
