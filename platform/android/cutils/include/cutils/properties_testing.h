#pragma once

// Test hooks of the property store.

#ifdef KEL_HIDE_STANDIN_EXTRAS
#error "a test hook of the stand-in: the platform has no such header"
#endif

#include <optional>
#include <string>

namespace android::properties_testing {

// Sets a property, read-only ones included.
void SetProperty(const std::string& key, const std::string& value);
void ClearProperty(const std::string& key);
// Empties the store; the next access seeds it again from KEL_PROPERTIES_FILE.
void ResetProperties();
std::optional<std::string> GetProperty(const std::string& key);

// Sets a property for the life of the object, then restores what was there.
class ScopedProperty {
 public:
  ScopedProperty(const std::string& key, const std::string& value);
  ~ScopedProperty();
  ScopedProperty(const ScopedProperty&) = delete;
  ScopedProperty& operator=(const ScopedProperty&) = delete;

 private:
  std::string key_;
  std::optional<std::string> previous_;
};

}  // namespace android::properties_testing
