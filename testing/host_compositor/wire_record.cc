/*
 * Builds WireArg values through one factory per signature letter, each setting the type and only
 * the field that letter uses, and renders arguments and requests as readable text for test output.
 * SignatureTypes reduces a message signature to its argument letters.
 */
#include "wire_record.h"

#include <cctype>
#include <cstdio>

namespace kel::testing {

WireArg WireArg::Int(int32_t v) {
  WireArg a;
  a.type = 'i';
  a.number = v;
  return a;
}

WireArg WireArg::Uint(uint32_t v) {
  WireArg a;
  a.type = 'u';
  a.number = v;
  return a;
}

WireArg WireArg::Fixed(double v) {
  WireArg a;
  a.type = 'f';
  a.fixed = v;
  return a;
}

WireArg WireArg::String(std::optional<std::string> v) {
  WireArg a;
  a.type = 's';
  a.str = std::move(v);
  return a;
}

WireArg WireArg::Object(uint32_t id) {
  WireArg a;
  a.type = 'o';
  a.number = id;
  return a;
}

// Leaves number at 0 and interface empty, so until they are set it prints as "new id 0".
WireArg WireArg::NewId() {
  WireArg a;
  a.type = 'n';
  return a;
}

WireArg WireArg::Array(std::vector<uint8_t> bytes) {
  WireArg a;
  a.type = 'a';
  a.array = std::move(bytes);
  return a;
}

// The descriptor number is stored as is in number.
WireArg WireArg::Fd(int fd) {
  WireArg a;
  a.type = 'h';
  a.number = fd;
  return a;
}

std::string WireArg::ToString() const {
  char buf[64];
  switch (type) {
    case 'i':
    case 'u':
      // Values are held as int64, so a uint above INT32_MAX still prints as a positive number.
      return std::to_string(number);
    case 'f':
      snprintf(buf, sizeof(buf), "%g", fixed);
      return buf;
    case 's':
      // An absent string prints as nil rather than as quotes.
      return str ? "\"" + *str + "\"" : "nil";
    case 'o':
      // Object id 0 is the null object; with an unknown interface a live id prints as "object@5".
      if (number == 0) return "nil";
      return (interface.empty() ? std::string("object") : interface) + "@" + std::to_string(number);
    case 'n':
      // Interface "wl_surface" with number 7 gives "new id wl_surface@7"; without an interface it
      // gives "new id 7".
      return "new id " + (interface.empty() ? std::string() : interface + "@") +
             std::to_string(number);
    case 'a':
      return "array[" + std::to_string(array.size()) + "]";
    case 'h':
      return "fd " + std::to_string(number);
    default:
      return "?";
  }
}

std::string Request::ToString() const {
  std::string s = interface + "@" + std::to_string(object_id) + "." + name + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ", ";
    s += args[i].ToString();
  }
  return s + ")";
}

std::string SignatureTypes(const char* signature) {
  std::string types;
  for (const char* p = signature; p && *p; ++p) {
    // Version digits and '?' nullability marks are dropped, so "2?su" becomes "su"; a null
    // signature yields an empty string because the loop checks p first.
    if (isdigit(static_cast<unsigned char>(*p)) || *p == '?') continue;
    types += *p;
  }
  return types;
}

}  // namespace kel::testing
