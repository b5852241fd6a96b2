/*
 * Formatting and assignment helpers over the held std::string mString. format and formatV build an
 * empty String8 and append to it, so all formatting goes through appendFormatV's
 * measure-then-write vsnprintf. Null text is stored as empty by setTo and ignored by append.
 */
#include <stdio.h>
#include <utils/String8.h>

namespace android {

String8 String8::format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  String8 result = formatV(fmt, args);
  va_end(args);
  return result;
}

String8 String8::formatV(const char* fmt, va_list args) {
  String8 result;
  result.appendFormatV(fmt, args);
  return result;
}

status_t String8::setTo(const char* text) {
  mString = text != nullptr ? text : "";
  return OK;
}

status_t String8::setTo(const String8& other) {
  mString = other.mString;
  return OK;
}

status_t String8::append(const char* text) {
  if (text != nullptr) mString.append(text);
  return OK;
}

status_t String8::append(const char* text, size_t length) {
  if (text != nullptr) mString.append(text, length);
  return OK;
}

status_t String8::appendFormat(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  status_t result = appendFormatV(fmt, args);
  va_end(args);
  return result;
}

status_t String8::appendFormatV(const char* fmt, va_list args) {
  va_list measure;
  // The first vsnprintf consumes its va_list, so measuring uses a copy and leaves args intact for
  // the real write.
  va_copy(measure, args);
  int n = vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (n < 0) return BAD_VALUE;
  // For example, appending "x=%d" with 42 to "ab" gives n = 4, grows the string to 6 characters
  // and writes 5 bytes, the last one on std::string's own terminator.
  if (n == 0) return OK;
  size_t old_size = mString.size();
  // vsnprintf needs room for its terminating NUL; std::string keeps one past size() already.
  mString.resize(old_size + static_cast<size_t>(n));
  vsnprintf(mString.data() + old_size, static_cast<size_t>(n) + 1, fmt, args);
  return OK;
}

}  // namespace android
