/*
 * Keeps properties in a process-wide map guarded by a single mutex. Every access except
 * ResetProperties first seeds the map from the file, once. The C getters look up a copy of the
 * value and parse it, falling back to the caller's default. property_set enforces length limits
 * and write-once "ro." keys. The testing functions write and clear entries without those checks,
 * and ScopedProperty uses them to restore a key's earlier state.
 */
#include <cutils/properties.h>
#include <cutils/properties_testing.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <mutex>

namespace {

struct Store {
  std::mutex mutex;
  bool seeded = false;
  std::map<std::string, std::string> values;
};

Store& GetStore() {
  static Store* store = new Store;  // outlives every static destructor that might read it
  return *store;
}

// Returns the text without leading and trailing spaces, tabs and carriage returns; text made only
// of these gives "".
std::string Trim(const std::string& s) {
  size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

// Caller holds the store's mutex.
void SeedLocked(Store& store) {
  if (store.seeded) return;
  // seeded is set before the file is read, so a missing or unreadable file is not tried again
  // until ResetProperties.
  store.seeded = true;
  const char* path = getenv("KEL_PROPERTIES_FILE");
  if (path == nullptr || *path == '\0') return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // Only the first '=' splits the line: "a = b=c" gives key "a" and value "b=c".
    size_t eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(trimmed.substr(0, eq));
    if (key.empty()) continue;
    // A key repeated later in the file replaces the earlier value.
    store.values[key] = Trim(trimmed.substr(eq + 1));
  }
}

// Returns a copy made under the lock, so the caller never holds a reference into the map.
std::optional<std::string> Lookup(const char* key) {
  if (key == nullptr) return std::nullopt;
  Store& store = GetStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  SeedLocked(store);
  auto it = store.values.find(key);
  if (it == store.values.end()) return std::nullopt;
  return it->second;
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
  std::optional<std::string> found = Lookup(key);
  std::string text = found ? *found : (default_value != nullptr ? default_value : "");
  // Long values are cut to 91 characters so that, with the terminating NUL, they fit in
  // PROPERTY_VALUE_MAX.
  if (text.size() > PROPERTY_VALUE_MAX - 1) text.resize(PROPERTY_VALUE_MAX - 1);
  memcpy(value, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

extern "C" bool property_get_bool(const char* key, bool default_value) {
  std::optional<std::string> found = Lookup(key);
  if (!found) return default_value;
  const std::string& v = *found;
  if (v == "1" || v == "y" || v == "yes" || v == "on" || v == "true") return true;
  if (v == "0" || v == "n" || v == "no" || v == "off" || v == "false") return false;
  return default_value;
}

extern "C" int64_t property_get_int64(const char* key, int64_t default_value) {
  std::optional<std::string> found = Lookup(key);
  if (!found || found->empty()) return default_value;
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts "0x10" as 16 and a leading 0 as octal.
  long long v = strtoll(found->c_str(), &end, 0);
  // Trailing text ("12abc") or an out-of-range value (ERANGE) gives the default.
  if (errno != 0 || end == nullptr || *end != '\0') return default_value;
  return v;
}

extern "C" int32_t property_get_int32(const char* key, int32_t default_value) {
  // "3000000000" parses as int64 but fails the range check below, so the default is returned.
  int64_t v = property_get_int64(key, default_value);
  if (v < INT32_MIN || v > INT32_MAX) return default_value;
  return static_cast<int32_t>(v);
}

extern "C" int property_set(const char* key, const char* value) {
  if (key == nullptr || *key == '\0' || strlen(key) >= PROPERTY_KEY_MAX) return -1;
  if (value == nullptr) value = "";
  if (strlen(value) >= PROPERTY_VALUE_MAX) return -1;
  Store& store = GetStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  SeedLocked(store);
  // Read-only properties may be written once.
  if (strncmp(key, "ro.", 3) == 0 && store.values.count(key) != 0) return -1;
  store.values[key] = value;
  return 0;
}

namespace android::properties_testing {

// Bypasses the length limits and the "ro." rule of property_set.
void SetProperty(const std::string& key, const std::string& value) {
  Store& store = GetStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  SeedLocked(store);
  store.values[key] = value;
}

void ClearProperty(const std::string& key) {
  Store& store = GetStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  SeedLocked(store);
  store.values.erase(key);
}

// The store is not seeded here; the next access seeds it again.
void ResetProperties() {
  Store& store = GetStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.values.clear();
  store.seeded = false;
}

std::optional<std::string> GetProperty(const std::string& key) { return Lookup(key.c_str()); }

ScopedProperty::ScopedProperty(const std::string& key, const std::string& value)
    : key_(key), previous_(GetProperty(key)) {
  SetProperty(key, value);
}

ScopedProperty::~ScopedProperty() {
  if (previous_) {
    SetProperty(key_, *previous_);
  } else {
    ClearProperty(key_);
  }
}

}  // namespace android::properties_testing
