#pragma once

// An error with a domain, a code and a message, as D-Bus handlers report them.

#include <base/location.h>

#include <memory>
#include <string>

namespace brillo {

class Error;
using ErrorPtr = std::unique_ptr<Error>;

class Error {
 public:
  Error(const base::Location& location, std::string domain, std::string code, std::string message);

  static ErrorPtr Create(const base::Location& location, const std::string& domain,
                         const std::string& code, const std::string& message);
  static void AddTo(ErrorPtr* error, const base::Location& location, const std::string& domain,
                    const std::string& code, const std::string& message);

  const std::string& GetDomain() const { return domain_; }
  const std::string& GetCode() const { return code_; }
  const std::string& GetMessage() const { return message_; }
  const base::Location& GetLocation() const { return location_; }

 private:
  base::Location location_;
  std::string domain_;
  std::string code_;
  std::string message_;
};

namespace errors::dbus {
// Errors of this domain carry a D-Bus error name as their code.
inline constexpr char kDomain[] = "dbus";
}  // namespace errors::dbus

}  // namespace brillo
