/*
 * Holds a byte string in a std::string and adds Android-style names, printf-like formatting and
 * status-returning mutators on top. A null char pointer is treated as the empty string at
 * construction, and the += and + operators forward to append, so they behave the same way it does.
 */
#pragma once

// A narrow-character string with printf-style formatting.

#include <stdarg.h>
#include <stddef.h>
#include <utils/Errors.h>

#include <string>

namespace android {

class String8 {
 public:
  String8() = default;
  // A null pointer yields an empty string instead of constructing std::string from null.
  String8(const char* text)
      : mString(text != nullptr ? text : "") {}  // NOLINT: implicit, as Android
  // Copies exactly length bytes, so text need not be NUL-terminated and embedded NULs are kept; a
  // null text gives an empty string whatever length says.
  String8(const char* text, size_t length)
      : mString(text != nullptr ? text : "", text ? length : 0) {}
#ifndef KEL_HIDE_STANDIN_EXTRAS
  explicit String8(const std::string& text) : mString(text) {}  // not the platform's
#endif

  static String8 format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static String8 formatV(const char* fmt, va_list args);

  const char* c_str() const { return mString.c_str(); }
  const char* string() const { return mString.c_str(); }
  size_t size() const { return mString.size(); }
  size_t length() const { return mString.size(); }
  size_t bytes() const { return mString.size(); }
  bool isEmpty() const { return mString.empty(); }
  explicit operator const char*() const { return mString.c_str(); }
#ifndef KEL_HIDE_STANDIN_EXTRAS
  const std::string& str() const { return mString; }  // not the platform's
#endif

  void clear() { mString.clear(); }
  status_t setTo(const char* text);
  status_t setTo(const String8& other);
  status_t append(const char* text);
  status_t append(const char* text, size_t length);
  status_t append(const String8& other) { return append(other.c_str(), other.size()); }
  // The format indices are 2 and 3 because the implicit this counts as argument 1.
  status_t appendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  status_t appendFormatV(const char* fmt, va_list args);

  String8& operator+=(const String8& other) {
    append(other);
    return *this;
  }
  String8& operator+=(const char* text) {
    append(text);
    return *this;
  }
  String8 operator+(const String8& other) const {
    String8 result(*this);
    result += other;
    return result;
  }

  bool operator==(const String8& other) const { return mString == other.mString; }
  // A null pointer never compares equal, not even to an empty String8.
  bool operator==(const char* other) const { return other != nullptr && mString == other; }
  // Byte-wise lexicographic order from std::string, which lets String8 key ordered containers.
  bool operator<(const String8& other) const { return mString < other.mString; }

 private:
  std::string mString;
};

}  // namespace android
