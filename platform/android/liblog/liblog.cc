/*
 * Every log line goes through Emit. Emit adds the line to a shared list while any LogCapture is
 * alive, then writes it to stderr unless its priority is below the KEL_LOG_LEVEL threshold. The
 * print and assert entry points format their printf arguments with Format first, and assert then
 * aborts. LogCapture objects only count themselves in the shared state, and they read or empty the
 * one list under its mutex.
 */
#include <android/log.h>
#include <log/log_testing.h>

#include <unistd.h>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

// Shared by every LogCapture: captures counts the live ones, and entries grows only while that
// count is above zero.
struct LogState {
  std::mutex mutex;
  std::condition_variable changed;
  int captures = 0;
  std::vector<android::log_testing::LogEntry> entries;
};

LogState& State() {
  static auto* state = new LogState();  // never destroyed: threads may log during exit
  return *state;
}

// Indexed by the priority value, so ANDROID_LOG_WARN (5) gives 'W'; any value outside 0..8 gives
// '?'.
char PriorityLetter(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  return prio >= 0 && prio <= ANDROID_LOG_SILENT ? kLetters[prio] : '?';
}

// Lines below this priority are not printed on stderr (they are still captured).
int MinStderrPriority() {
  // Read once, on first use. A value that atoi cannot parse counts as 0, so every line is printed.
  static const int min = [] {
    const char* env = getenv("KEL_LOG_LEVEL");
    return env != nullptr ? atoi(env) : ANDROID_LOG_VERBOSE;
  }();
  return min;
}

void Emit(int prio, const char* tag, const char* text) {
  if (tag == nullptr) tag = "";
  {
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Capture comes before the stderr filter, so a line hidden from stderr is still recorded. The
    // lock is released before the slow formatted write.
    if (state.captures > 0) {
      state.entries.push_back({prio, tag, text, std::chrono::steady_clock::now()});
      state.changed.notify_all();
    }
  }
  if (prio < MinStderrPriority()) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  localtime_r(&ts.tv_sec, &local);
  char when[32];
  strftime(when, sizeof(when), "%m-%d %H:%M:%S", &local);
  // One write per line so lines of concurrent threads do not interleave.
  std::string line;
  char head[96];
  // Milliseconds come from the nanoseconds: 123456789 ns prints as 123.
  snprintf(head, sizeof(head), "%s.%03ld %5d %5d %c %s: ", when, ts.tv_nsec / 1000000, getpid(),
           gettid(), PriorityLetter(prio), tag);
  line.append(head).append(text).push_back('\n');
  ssize_t unused = write(STDERR_FILENO, line.data(), line.size());
  (void)unused;
}

std::string Format(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // This first pass only measures the text. It consumes its va_list, so it works on a copy and
  // leaves args for the real pass.
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // On a format error the unformatted format text is logged instead.
  if (n < 0) return fmt;
  std::string out(static_cast<size_t>(n), '\0');
  // The size n + 1 covers the terminator, which std::string already reserves past out.size().
  vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

}  // namespace

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  Emit(prio, tag, text != nullptr ? text : "");
  return 1;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = Format(fmt, args);
  va_end(args);
  Emit(prio, tag, text.c_str());
  return 1;
}

extern "C" void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
  std::string text;
  // The message comes from the formatted text if there is one, else the condition text, else a
  // fixed message.
  if (fmt != nullptr) {
    va_list args;
    va_start(args, fmt);
    text = Format(fmt, args);
    va_end(args);
  } else if (cond != nullptr) {
    text = cond;
  } else {
    text = "Unspecified assertion failed";
  }
  Emit(ANDROID_LOG_FATAL, tag, text.c_str());
  abort();
}

namespace android::log_testing {

LogCapture::LogCapture() {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Only the first of several overlapping captures clears older lines. A nested capture joins the
  // existing list.
  if (state.captures++ == 0) state.entries.clear();
}

LogCapture::~LogCapture() {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The last capture to end empties the list, so a later capture starts from nothing.
  if (--state.captures == 0) state.entries.clear();
}

std::vector<LogEntry> LogCapture::Entries() const {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.entries;
}

std::vector<LogEntry> LogCapture::Find(const std::string& tag, int priority) const {
  std::vector<LogEntry> out;
  // Entries() returns one copy taken under the lock, so lines logged during the loop are not seen.
  for (auto& e : Entries()) {
    if ((tag.empty() || e.tag == tag) && (priority < 0 || e.priority == priority)) out.push_back(e);
  }
  return out;
}

size_t LogCapture::Count(const std::string& tag, int priority, const std::string& text) const {
  size_t n = 0;
  for (auto& e : Find(tag, priority)) n += e.text == text;
  return n;
}

size_t LogCapture::CountContaining(const std::string& tag, const std::string& fragment) const {
  size_t n = 0;
  for (auto& e : Find(tag)) n += e.text.find(fragment) != std::string::npos;
  return n;
}

bool LogCapture::WaitFor(const std::string& tag, const std::string& fragment,
                         std::chrono::milliseconds timeout) const {
  LogState& state = State();
  std::unique_lock<std::mutex> lock(state.mutex);
  // The predicate runs before any waiting, so a line logged before the call counts. The result is
  // the predicate's last value, which is false after the time-out.
  return state.changed.wait_for(lock, timeout, [&] {
    for (auto& e : state.entries) {
      if ((tag.empty() || e.tag == tag) && e.text.find(fragment) != std::string::npos) return true;
    }
    return false;
  });
}

void LogCapture::Clear() {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.entries.clear();
}

}  // namespace android::log_testing
