// Finds and loads hardware module plug-ins. hw_get_module_by_class joins class and instance into a
// module name, takes a variant from properties, and asks FindModule for the first readable
// "<name>.<variant>.so" in the module directories. Load then dlopens that file and checks the
// descriptor it exports. ModuleDirectories reads KEL_HW_MODULE_PATH again on every FindModule
// call, so a change to it counts from the next lookup on.
#define LOG_TAG "HAL"

#include <hardware/hardware.h>

#include <cutils/properties.h>
#include <dlfcn.h>
#include <errno.h>
#include <log/log.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Where the vendor's and the system's plug-ins live. KEL_HW_MODULE_PATH (directories separated
// by ':') replaces them, so that a build tree's plug-ins can be loaded.
std::vector<std::string> ModuleDirectories() {
  const char* override_path = getenv("KEL_HW_MODULE_PATH");
  std::string path = override_path != nullptr && override_path[0] != '\0'
                         ? override_path
#ifdef __LP64__
                         : "/odm/lib64/hw:/vendor/lib64/hw:/system/lib64/hw";
#else
                         : "/odm/lib/hw:/vendor/lib/hw:/system/lib/hw";
#endif
  std::vector<std::string> directories;
  size_t start = 0;
  // The "<=" lets the last component, which has no ':' after it, still be taken. Empty components
  // are skipped, so "a::b:" gives "a" and "b".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) directories.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return directories;
}

// A variant name must stay a file name: no directory may be smuggled in through a property.
bool IsPlainName(const std::string& name) {
  // A name with a '/' is refused, and so is "." or ".." on its own. For example, "../x" fails on
  // the '/', and ".." fails the explicit checks.
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The first directory that holds "<name>.<variant>.so".
std::string FindModule(const std::string& name, const std::string& variant) {
  if (!IsPlainName(variant)) return {};
  for (const std::string& directory : ModuleDirectories()) {
    std::string path = directory + "/" + name + "." + variant + ".so";
    // This checks only that the file is readable. A file that is found here but fails in dlopen is
    // reported by Load as -EINVAL, not -ENOENT.
    if (access(path.c_str(), R_OK) == 0) return path;
  }
  return {};
}

int Load(const std::string& id, const std::string& path, const hw_module_t** module) {
  // RTLD_NOW resolves every symbol at once, so a plug-in with a missing dependency fails here
  // rather than at some later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    ALOGE("load: module=%s\n%s", path.c_str(), dlerror());
    return -EINVAL;
  }
  auto* hmi = static_cast<hw_module_t*>(dlsym(handle, HAL_MODULE_INFO_SYM_AS_STR));
  if (hmi == nullptr) {
    ALOGE("load: couldn't find symbol %s", HAL_MODULE_INFO_SYM_AS_STR);
    dlclose(handle);
    return -EINVAL;
  }
  // A null id is checked before the comparison, which would otherwise build a std::string from a
  // null pointer.
  if (hmi->id == nullptr || id != hmi->id) {
    ALOGE("load: id=%s != hmi->id=%s", id.c_str(), hmi->id ? hmi->id : "(null)");
    dlclose(handle);
    return -EINVAL;
  }
  // The plug-in stays loaded for the life of the process, as devices opened from it may.
  hmi->dso = handle;
  ALOGV("loaded HAL id=%s path=%s hmi=%p handle=%p", id.c_str(), path.c_str(), hmi, handle);
  *module = hmi;
  return 0;
}

}  // namespace

extern "C" int hw_get_module_by_class(const char* class_id, const char* inst,
                                      const hw_module_t** module) {
  if (class_id == nullptr || module == nullptr) return -EINVAL;
  std::string name = class_id;
  if (inst != nullptr) name += std::string(".") + inst;
  // This check covers the joined name, so a '/' in either the class or the instance is refused
  // with -EINVAL before any property is read.
  if (!IsPlainName(name)) return -EINVAL;

  std::string path;
  char value[PROPERTY_VALUE_MAX];
  const std::string own_key = "ro.hardware." + name;
  // The check on key length keeps property_get from being handed a key that is too long.
  // property_get returns the value's length, so "> 0" means the property is set and not empty.
  if (own_key.size() < PROPERTY_KEY_MAX && property_get(own_key.c_str(), value, nullptr) > 0) {
    path = FindModule(name, value);
  }
  // The first property whose variant names an existing file wins. A property whose file is missing
  // falls through to the next key, and "default" is tried only after all of them.
  for (const char* key : {"ro.hardware", "ro.product.board", "ro.board.platform", "ro.arch"}) {
    if (!path.empty()) break;
    if (property_get(key, value, nullptr) > 0) path = FindModule(name, value);
  }
  if (path.empty()) path = FindModule(name, "default");
  if (path.empty()) {
    ALOGE("hw_get_module: no module %s found", name.c_str());
    return -ENOENT;
  }
  // The descriptor is compared with class_id alone. So an instance plug-in
  // "<class>.<inst>.<variant>.so" must still export the class id.
  return Load(class_id, path, module);
}

extern "C" int hw_get_module(const char* id, const hw_module_t** module) {
  return hw_get_module_by_class(id, nullptr, module);
}
