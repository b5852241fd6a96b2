/*
 * Builds the USB devices the simulator can present and encodes their descriptors as bytes. The
 * vendor's factories share one template: a placeholder video interface followed by a vendor-class
 * control interface at index 1, and each variant changes one thing in it. The descriptor builders
 * share one string numbering: manufacturer, product and serial at 1 to 3, then each interface name
 * at 4 plus its position. Strings lists them in that same order, so StringDescriptor finds index n
 * at position n - 1. The control-endpoint lookups search only vendor-class interfaces with the
 * exact control name.
 */
#include "device_model.h"

#include <utility>

namespace camera_sim {
namespace {

// String descriptor indexes, which must match the order Strings() builds.
constexpr uint8_t kManufacturerIndex = 1;
constexpr uint8_t kProductIndex = 2;
constexpr uint8_t kSerialIndex = 3;
constexpr uint8_t kFirstInterfaceStringIndex = 4;

// Writes little-endian, low byte first, so 0x0200 becomes 0x00, 0x02.
void PutLe16(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

// One IN endpoint (0x81, bit 7 set) and one OUT endpoint (0x01), both with EndpointModel's bulk
// defaults.
InterfaceModel ControlInterface(std::string name = kSystemControls) {
  return InterfaceModel{.interface_class = 0xFF,
                        .alternate_setting = 0,
                        .name = std::move(name),
                        .endpoints = {{.address = 0x81}, {.address = 0x01}}};
}

DeviceModel PeloDevice(std::string label, uint16_t product, std::string serial) {
  DeviceModel model;
  model.label = std::move(label);
  model.vendor_id = kPeloVendorId;
  model.product_id = product;
  model.manufacturer = "Pelo";
  // Any product id other than the tap's, including UnknownProduct's, gets the camera product
  // string.
  model.product = product == kTapProductId ? "Pelo Tap" : "Pelo Camera";
  model.serial = std::move(serial);
  // A UVC-like first interface that the daemon must skip, then the control interface.
  model.interfaces = {
      InterfaceModel{.interface_class = 0x0E, .name = "Video Control", .endpoints = {}},
      ControlInterface()};
  return model;
}

}  // namespace

DeviceModel DeviceModel::Camera(std::string serial) {
  return PeloDevice("camera", kCameraProductId, std::move(serial));
}

DeviceModel DeviceModel::Tap(std::string serial) {
  return PeloDevice("tap", kTapProductId, std::move(serial));
}

DeviceModel DeviceModel::UnknownProduct() {
  return PeloDevice("unknown-product", 0x0018, "PX0018000001");
}

DeviceModel DeviceModel::OtherInterfaceName() {
  // Variants start from Camera and edit interfaces[1], which relies on the control interface being
  // second.
  DeviceModel model = Camera("PC0016OTHERIF");
  model.label = "other-interface";
  // The name no longer matches kSystemControls exactly, so both control-endpoint lookups return 0.
  model.interfaces[1].name = "System Control";
  return model;
}

DeviceModel DeviceModel::NoInEndpoint() {
  DeviceModel model = Camera("PC0016NOIN");
  model.label = "no-in-endpoint";
  // Only the OUT endpoint remains, so ControlInEndpoint returns 0 for this model.
  model.interfaces[1].endpoints = {{.address = 0x01}};
  return model;
}

DeviceModel DeviceModel::ClearHaltFails() {
  DeviceModel model = Camera("PC0016HALT");
  model.label = "clear-halt-fails";
  model.clear_halt_fails = true;
  return model;
}

DeviceModel DeviceModel::MemoryStick() {
  DeviceModel model;
  model.label = "memory-stick";
  model.vendor_id = 0x0781;
  model.product_id = 0x5567;
  model.manufacturer = "SanDisk";
  model.product = "Cruzer Blade";
  model.serial = "4C530001231122105313";
  // A single unnamed interface of class 0x08, so neither control-endpoint lookup finds anything.
  model.interfaces = {InterfaceModel{
      .interface_class = 0x08, .name = "", .endpoints = {{.address = 0x81}, {.address = 0x02}}}};
  return model;
}

// The names match the labels the factories set, and an unknown name gives nullopt.
std::optional<DeviceModel> DeviceModel::ByName(const std::string& name) {
  if (name == "camera") return Camera();
  if (name == "tap") return Tap();
  if (name == "unknown-product") return UnknownProduct();
  if (name == "other-interface") return OtherInterfaceName();
  if (name == "no-in-endpoint") return NoInEndpoint();
  if (name == "clear-halt-fails") return ClearHaltFails();
  if (name == "memory-stick") return MemoryStick();
  return std::nullopt;
}

std::vector<std::string> DeviceModel::Strings() const {
  // Puts the fixed slots first, then every interface name even when empty, so positions line up
  // with the indexes ConfigDescriptor writes.
  std::vector<std::string> strings = {manufacturer, product, serial};
  for (const auto& interface : interfaces) strings.push_back(interface.name);
  return strings;
}

// Builds 18 bytes. A string index is 0 when its text is empty, matching StringDescriptor, which
// has nothing for an empty string.
std::string DeviceModel::DeviceDescriptor() const {
  std::string d;
  d += static_cast<char>(18);    // bLength
  d += static_cast<char>(0x01);  // DEVICE
  PutLe16(d, 0x0200);            // bcdUSB
  d += static_cast<char>(device_class);
  d += static_cast<char>(0);   // subclass
  d += static_cast<char>(0);   // protocol
  d += static_cast<char>(64);  // bMaxPacketSize0
  PutLe16(d, vendor_id);
  PutLe16(d, product_id);
  PutLe16(d, 0x0100);  // bcdDevice
  d += static_cast<char>(manufacturer.empty() ? 0 : kManufacturerIndex);
  d += static_cast<char>(product.empty() ? 0 : kProductIndex);
  d += static_cast<char>(serial.empty() ? 0 : kSerialIndex);
  d += static_cast<char>(1);  // bNumConfigurations
  return d;
}

std::string DeviceModel::ConfigDescriptor() const {
  std::string body;
  uint8_t interface_number = 0;
  for (size_t i = 0; i < interfaces.size(); ++i) {
    const InterfaceModel& interface = interfaces[i];
    // A new interface number starts at each alternate setting 0 after the first entry, and nonzero
    // alternates reuse the previous number. For example, alternates 0, 0, 1 give numbers 0, 1, 1
    // and an interface count of 2.
    if (interface.alternate_setting == 0 && i > 0) ++interface_number;
    body += static_cast<char>(9);
    body += static_cast<char>(0x04);  // INTERFACE
    body += static_cast<char>(interface_number);
    body += static_cast<char>(interface.alternate_setting);
    body += static_cast<char>(interface.endpoints.size());
    body += static_cast<char>(interface.interface_class);
    body += static_cast<char>(0);
    body += static_cast<char>(0);
    // Uses the vector position i rather than interface_number, so each alternate setting gets its
    // own string.
    body += static_cast<char>(interface.name.empty() ? 0 : kFirstInterfaceStringIndex + i);
    for (const EndpointModel& endpoint : interface.endpoints) {
      body += static_cast<char>(7);
      body += static_cast<char>(0x05);  // ENDPOINT
      body += static_cast<char>(endpoint.address);
      body += static_cast<char>(endpoint.attributes);
      PutLe16(body, endpoint.max_packet_size);
      body += static_cast<char>(0);  // bInterval
    }
  }
  std::string c;
  c += static_cast<char>(9);
  c += static_cast<char>(0x02);  // CONFIGURATION
  // The total length counts this 9-byte header, 9 bytes per interface and 7 per endpoint; the
  // camera gives 9 + 9 + 9 + 14 = 41.
  PutLe16(c, static_cast<uint16_t>(9 + body.size()));
  // The interface count is the last interface number plus one.
  c += static_cast<char>(interfaces.empty() ? 0 : interface_number + 1);
  c += static_cast<char>(1);     // bConfigurationValue
  c += static_cast<char>(0);     // iConfiguration
  c += static_cast<char>(0x80);  // bus powered
  c += static_cast<char>(250);   // 500 mA
  return c + body;
}

std::string DeviceModel::Descriptors() const { return DeviceDescriptor() + ConfigDescriptor(); }

std::optional<std::string> DeviceModel::StringDescriptor(uint8_t index) const {
  std::string d;
  if (index == 0) {
    // Length 4: the two header bytes plus one language id.
    d += static_cast<char>(4);
    d += static_cast<char>(0x03);
    PutLe16(d, 0x0409);  // English (US)
    return d;
  }
  std::vector<std::string> strings = Strings();
  // An index beyond the table, or an empty string, gives nullopt.
  if (index > strings.size() || strings[index - 1].empty()) return std::nullopt;
  const std::string& text = strings[index - 1];
  // Each character becomes one 16-bit little-endian unit after the 2 header bytes, so a
  // 12-character serial gives 26 bytes.
  d += static_cast<char>(2 + 2 * text.size());
  d += static_cast<char>(0x03);
  for (char c : text) PutLe16(d, static_cast<unsigned char>(c));
  return d;
}

// Among vendor-class interfaces named exactly kSystemControls, the last IN endpoint found wins; 0
// means none.
uint8_t DeviceModel::ControlInEndpoint() const {
  uint8_t found = 0;
  for (const auto& interface : interfaces) {
    if (interface.interface_class != 0xFF || interface.name != kSystemControls) continue;
    for (const auto& endpoint : interface.endpoints) {
      if (endpoint.address & 0x80) found = endpoint.address;
    }
  }
  return found;
}

// Runs the same search for endpoints without bit 7, and 0 means none.
uint8_t DeviceModel::ControlOutEndpoint() const {
  uint8_t found = 0;
  for (const auto& interface : interfaces) {
    if (interface.interface_class != 0xFF || interface.name != kSystemControls) continue;
    for (const auto& endpoint : interface.endpoints) {
      if (!(endpoint.address & 0x80)) found = endpoint.address;
    }
  }
  return found;
}

}  // namespace camera_sim
