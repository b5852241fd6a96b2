/*
 * Holds a D-Bus object path as a plain string; it is valid only when non-empty and starting with
 * '/', and equality and ordering compare the raw strings exactly.
 */
#pragma once

#include <string>
#include <utility>

namespace dbus {

class ObjectPath {
 public:
  ObjectPath() = default;
  explicit ObjectPath(std::string value) : value_(std::move(value)) {}
  const std::string& value() const { return value_; }
  bool IsValid() const { return !value_.empty() && value_[0] == '/'; }
  bool operator==(const ObjectPath& other) const { return value_ == other.value_; }
  bool operator<(const ObjectPath& other) const { return value_ < other.value_; }

 private:
  std::string value_;
};

}  // namespace dbus
