#pragma once

// Where a task was posted from; kept for log lines about tasks.

namespace base {

class Location {
 public:
  constexpr Location() = default;
  constexpr Location(const char* function, const char* file, int line)
      : function_(function), file_(file), line_(line) {}

  const char* function_name() const { return function_; }
  const char* file_name() const { return file_; }
  int line_number() const { return line_; }

 private:
  const char* function_ = "";
  const char* file_ = "";
  int line_ = 0;
};

}  // namespace base

#define FROM_HERE ::base::Location(__func__, __FILE__, __LINE__)
