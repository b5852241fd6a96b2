// What an emulated USB device looks like from the host: its descriptors, its strings and the
// faults it is built with. The cameras and tap devices of vendor 0x2207, deliberately broken
// variants of them, and an unrelated memory stick.
#ifndef TESTING_CAMERA_SIM_DEVICE_MODEL_H_
#define TESTING_CAMERA_SIM_DEVICE_MODEL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace camera_sim {

inline constexpr uint16_t kPeloVendorId = 0x2207;
inline constexpr uint16_t kCameraProductId = 0x0016;
inline constexpr uint16_t kTapProductId = 0x0017;
inline constexpr char kSystemControls[] = "System Controls";

struct EndpointModel {
  uint8_t address = 0;        // bit 7 set for IN
  uint8_t attributes = 0x02;  // bulk
  uint16_t max_packet_size = 512;
};

struct InterfaceModel {
  uint8_t interface_class = 0xFF;
  uint8_t alternate_setting = 0;
  std::string name;  // interface string; empty means no string (index 0)
  std::vector<EndpointModel> endpoints;
};

struct DeviceModel {
  std::string label = "device";  // for logs and the control socket only
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint8_t device_class = 0;
  std::string manufacturer;
  std::string product;
  std::string serial;
  std::vector<InterfaceModel> interfaces;
  // Faults the hardware itself has.
  bool clear_halt_fails = false;
  bool reset_fails = false;
  bool string_descriptors_fail = false;

  static DeviceModel Camera(std::string serial = "PC0016000001");
  static DeviceModel Tap(std::string serial = "PT0017000001");
  // Same vendor, product 0x0018: not one of ours.
  static DeviceModel UnknownProduct();
  // A camera whose vendor interface is named something else than "System Controls".
  static DeviceModel OtherInterfaceName();
  // A camera whose control interface has only an OUT endpoint.
  static DeviceModel NoInEndpoint();
  // A camera whose endpoints refuse to have their halt cleared.
  static DeviceModel ClearHaltFails();
  static DeviceModel MemoryStick();
  // By name, for the control socket: camera, tap, unknown-product, other-interface,
  // no-in-endpoint, clear-halt-fails, memory-stick.
  static std::optional<DeviceModel> ByName(const std::string& name);

  // Bytes of the sysfs "descriptors" attribute: device descriptor then the one configuration.
  std::string Descriptors() const;
  std::string DeviceDescriptor() const;
  std::string ConfigDescriptor() const;
  // String descriptor `index` as it travels on the wire (index 0 is the language list);
  // nullopt when the device has no such string.
  std::optional<std::string> StringDescriptor(uint8_t index) const;
  // The IN and OUT bulk endpoints of the "System Controls" interface, 0 when absent.
  uint8_t ControlInEndpoint() const;
  uint8_t ControlOutEndpoint() const;

 private:
  std::vector<std::string> Strings() const;  // index i + 1 -> string
};

}  // namespace camera_sim

#endif  // TESTING_CAMERA_SIM_DEVICE_MODEL_H_
