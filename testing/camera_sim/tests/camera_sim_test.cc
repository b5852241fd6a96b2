// The emulated devices as the real libusb sees them: enumeration, descriptors, strings, bulk
// traffic in the packet framing, time-outs, stalls, hot-plug and devices vanishing mid-transfer.
#include <errno.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "camera_sim.h"

namespace camera_sim {
namespace {

using pelo_usb::pb::UsbEventPacket;
using namespace std::chrono_literals;

// Each test gets its own Simulator. Devices are usually plugged first and then StartLibusb
// enumerates them. TearDown closes handles and stops libusb even when an assertion ends the test
// early.
class CameraSimTest : public testing::Test {
 protected:
  CameraSimTest() = default;
  // Lets a subclass pass Simulator options, as the pace test does.
  explicit CameraSimTest(Simulator::Options options) : sim_(options) {}

  void SetUp() override {
    ASSERT_TRUE(Simulator::InMockEnvironment()) << "run under umockdev-wrapper";
  }

  void TearDown() override { StopLibusb(); }

  // Synchronous libusb transfers need an event loop running on another thread. This one runs with
  // a 100 ms timeout, so running_ is rechecked at least that often, and turns_ counts each return
  // for the pace test.
  void StartLibusb() {
    ASSERT_EQ(libusb_init(&context_), 0);
    running_ = true;
    events_ = std::thread([this] {
      timeval tv{0, 100000};
      while (running_) {
        libusb_handle_events_timeout_completed(context_, &tv, nullptr);
        ++turns_;
      }
    });
  }

  void StopLibusb() {
    if (!context_) return;
    // Handles are closed while the event thread still runs. The interrupt then wakes a loop
    // blocked in libusb so join does not wait out the timeout, and libusb_exit comes last.
    for (auto* handle : handles_) libusb_close(handle);
    handles_.clear();
    running_ = false;
    libusb_interrupt_event_handler(context_);
    events_.join();
    libusb_exit(context_);
    context_ = nullptr;
  }

  // Opens the listed device with the given address and records the handle for StopLibusb. Returns
  // null when no device has that address. The list is freed with its devices unreferenced, while
  // the open handle keeps its own reference.
  libusb_device_handle* OpenAddress(uint8_t address) {
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context_, &list);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
      if (libusb_get_device_address(list[i]) == address) {
        EXPECT_EQ(libusb_open(list[i], &handle), 0);
      }
    }
    libusb_free_device_list(list, 1);
    if (handle) handles_.push_back(handle);
    return handle;
  }

  // Bulk OUT on endpoint 0x01 with a 2 s default timeout. Returns a negative libusb error or the
  // bytes accepted, which a shortened transfer makes fewer than asked.
  static int Write(libusb_device_handle* handle, const std::string& bytes,
                   unsigned timeout_ms = 2000) {
    int sent = 0;
    int r = libusb_bulk_transfer(handle, 0x01,
                                 reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                                 static_cast<int>(bytes.size()), &sent, timeout_ms);
    // On error the partial count in `sent` is dropped.
    return r < 0 ? r : sent;
  }

  // Bulk IN on endpoint 0x81 into a 512-byte buffer. Each call takes one device chunk, so a header
  // and its payload need two calls.
  static int Read(libusb_device_handle* handle, std::string* out, unsigned timeout_ms = 2000) {
    unsigned char buffer[512];
    int got = 0;
    int r = libusb_bulk_transfer(handle, 0x81, buffer, sizeof(buffer), &got, timeout_ms);
    if (r < 0) return r;
    out->assign(reinterpret_cast<char*>(buffer), got);
    return got;
  }

  // Reads one packet the way the daemon does: the header transfer, then the payload transfer.
  static UsbEventPacket ReadPacket(libusb_device_handle* handle) {
    std::string header, payload;
    EXPECT_EQ(Read(handle, &header), 4);
    // The length is big-endian. A short header leaves it at 0, so the payload check then expects
    // an empty read.
    uint32_t length = 0;
    if (header.size() == 4) std::memcpy(&length, header.data(), 4);
    EXPECT_EQ(Read(handle, &payload), static_cast<int>(ntohl(length)));
    UsbEventPacket packet;
    EXPECT_TRUE(packet.ParseFromString(payload));
    return packet;
  }

  // Writes one packet the way the daemon frames it.
  static void WritePacket(libusb_device_handle* handle, const UsbEventPacket& packet) {
    // Sends a header transfer, then the payload in pieces of at most 512 bytes: a 1300-byte
    // payload goes as 4, 512, 512 and 276. An empty payload sends the header only.
    std::string payload = packet.SerializeAsString();
    uint32_t length = htonl(static_cast<uint32_t>(payload.size()));
    ASSERT_EQ(Write(handle, std::string(reinterpret_cast<char*>(&length), 4)), 4);
    for (size_t at = 0; at < payload.size(); at += 512) {
      std::string piece = payload.substr(at, 512);
      ASSERT_EQ(Write(handle, piece), static_cast<int>(piece.size()));
    }
  }

  // Declared first, so sim_ is destroyed after the libusb state; TearDown has already stopped
  // libusb by then.
  Simulator sim_;
  libusb_context* context_ = nullptr;
  std::vector<libusb_device_handle*> handles_;
  // Atomic because the event thread reads running_ and writes turns_ while the test thread does
  // the reverse.
  std::atomic<bool> running_{false};
  std::atomic<int> turns_{0};  // returns of the event loop's libusb call
  std::thread events_;
};

// Plugs one device per model at distinct addresses, then checks each device's IDs, strings and
// last interface. A null interface string marks the model without a vendor interface.
TEST_F(CameraSimTest, EnumeratesEveryModelWithItsDescriptors) {
  struct Case {
    DeviceModel model;
    uint8_t address;
    const char* interface_string;  // of the last interface
  };
  std::vector<Case> cases = {
      {DeviceModel::Camera(), 5, "System Controls"},
      {DeviceModel::Tap(), 9, "System Controls"},
      {DeviceModel::UnknownProduct(), 12, "System Controls"},
      {DeviceModel::OtherInterfaceName(), 13, "System Control"},
      {DeviceModel::MemoryStick(), 20, nullptr},
  };
  // Plugging before libusb_init means the devices are found by enumeration, not by hot-plug.
  for (const auto& c : cases) ASSERT_NE(sim_.Plug(c.model, c.address), nullptr);
  StartLibusb();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.label);
    libusb_device_handle* handle = OpenAddress(c.address);
    ASSERT_NE(handle, nullptr);
    libusb_device* device = libusb_get_device(handle);
    libusb_device_descriptor descriptor;
    ASSERT_EQ(libusb_get_device_descriptor(device, &descriptor), 0);
    EXPECT_EQ(descriptor.idVendor, c.model.vendor_id);
    EXPECT_EQ(descriptor.idProduct, c.model.product_id);
    EXPECT_EQ(libusb_get_bus_number(device), 1);
    unsigned char text[128];
    ASSERT_GT(
        libusb_get_string_descriptor_ascii(handle, descriptor.iManufacturer, text, sizeof(text)),
        0);
    EXPECT_STREQ(reinterpret_cast<char*>(text), c.model.manufacturer.c_str());
    ASSERT_GT(
        libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof(text)),
        0);
    EXPECT_STREQ(reinterpret_cast<char*>(text), c.model.serial.c_str());

    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(device, &config), 0);
    // Only the last interface's first alternate setting is checked.
    const libusb_interface_descriptor& last =
        config->interface[config->bNumInterfaces - 1].altsetting[0];
    // The vendor interface must be class 0xFF with bulk IN 0x81 then bulk OUT 0x01, the endpoints
    // that Read and Write use.
    if (c.interface_string) {
      ASSERT_GT(libusb_get_string_descriptor_ascii(handle, last.iInterface, text, sizeof(text)), 0);
      EXPECT_STREQ(reinterpret_cast<char*>(text), c.interface_string);
      EXPECT_EQ(last.bInterfaceClass, 0xFF);
      ASSERT_EQ(last.bNumEndpoints, 2);
      EXPECT_EQ(last.endpoint[0].bEndpointAddress, 0x81);
      EXPECT_EQ(last.endpoint[1].bEndpointAddress, 0x01);
      EXPECT_EQ(last.endpoint[0].bmAttributes, LIBUSB_TRANSFER_TYPE_BULK);
    } else {
      // The memory stick's interface has no string and the mass-storage class 0x08.
      EXPECT_EQ(last.iInterface, 0);
      EXPECT_EQ(last.bInterfaceClass, 0x08);
    }
    libusb_free_config_descriptor(config);
  }
}

// Two opens of one device count as two openings. After closing, the count reaches 0 only once
// umockdev reports the descriptors disconnected, so the test waits for it rather than reading it
// at once.
TEST_F(CameraSimTest, OpenHandlesAreCountedUntilClosed) {
  auto camera = sim_.Plug(DeviceModel::Camera(), 4);
  StartLibusb();
  libusb_device_handle* first = OpenAddress(4);
  libusb_device_handle* second = OpenAddress(4);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(camera->OpenHandles(), 2);
  libusb_close(first);
  libusb_close(second);
  // Cleared so that StopLibusb does not close them again.
  handles_.clear();
  EXPECT_TRUE(camera->WaitUntil([](const SimDevice& d) { return d.OpenHandles() == 0; }));
}

TEST_F(CameraSimTest, PacketsTravelInTheFramingBothWays) {
  auto camera = sim_.Plug(DeviceModel::Camera(), 7);
  // The responder echoes the request's id and action and adds work mode 3.
  camera->SetResponder([](const UsbEventPacket& request) {
    UsbEventPacket reply;
    reply.set_id(request.id());
    reply.mutable_user_control()->mutable_respond_info()->set_action(
        request.user_control().request_action().action());
    reply.mutable_user_control()->mutable_respond_info()->set_work_mode(3);
    return std::vector<UsbEventPacket>{reply};
  });
  StartLibusb();
  libusb_device_handle* handle = OpenAddress(7);
  ASSERT_NE(handle, nullptr);

  UsbEventPacket request;
  request.set_id(1234567);
  request.mutable_user_control()->mutable_request_action()->set_action(20);
  request.set_extra_mesg(std::string(1290, 'x'));  // three payload pieces
  WritePacket(handle, request);
  // Waits until the device has framed and recorded the whole packet before its packets are read.
  ASSERT_TRUE(camera->WaitForPackets(1));
  ASSERT_EQ(camera->ReceivedPackets().size(), 1u);
  EXPECT_EQ(camera->ReceivedPackets()[0].id(), 1234567u);

  UsbEventPacket reply = ReadPacket(handle);
  EXPECT_EQ(reply.id(), 1234567u);
  EXPECT_EQ(reply.user_control().respond_info().action(), 20);

  // Every transfer is on record: header and the 512/512/rest pieces, then the two reads.
  std::vector<int> out_lengths;
  for (const auto& t : camera->Transfers()) {
    if (t.kind == TransferKind::kBulkOut) out_lengths.push_back(static_cast<int>(t.data.size()));
  }
  // total is the serialized payload size, so with three pieces the last one is total - 1024 bytes.
  int total = static_cast<int>(request.ByteSizeLong());
  EXPECT_EQ(out_lengths, (std::vector<int>{4, 512, 512, total - 1024}));
}

// With a 300 ms responder delay, the answer is posted to the worker. The header read blocks until
// it runs, which cannot be sooner than the delay after the write.
TEST_F(CameraSimTest, DelayedAnswerComesAfterItsDelay) {
  auto camera = sim_.Plug(DeviceModel::Camera(), 6);
  camera->SetResponder(
      [](const UsbEventPacket& request) {
        UsbEventPacket reply;
        reply.set_id(request.id());
        return std::vector<UsbEventPacket>{reply};
      },
      300ms);
  StartLibusb();
  libusb_device_handle* handle = OpenAddress(6);
  ASSERT_NE(handle, nullptr);
  UsbEventPacket request;
  request.set_id(99);
  auto sent = std::chrono::steady_clock::now();
  WritePacket(handle, request);
  std::string header;
  ASSERT_EQ(Read(handle, &header), 4);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  std::string payload;
  // The reply sets only the id, so its payload is 2 bytes.
  ASSERT_EQ(Read(handle, &payload), 2);
  EXPECT_EQ(payload, std::string("\x08\x63", 2));
}

// SendPacket gives two chunks and SendRawTransfer one, delivered in order. Three reads return the
// header, the payload and the six raw bytes, untouched by framing.
TEST_F(CameraSimTest, UnsolicitedPacketsAndGarbageAreDeliveredAsSent) {
  auto camera = sim_.Plug(DeviceModel::Camera(), 8);
  StartLibusb();
  libusb_device_handle* handle = OpenAddress(8);
  ASSERT_NE(handle, nullptr);
  UsbEventPacket event;
  event.mutable_device_control()->set_event(3);
  camera->SendPacket(event);
  camera->SendRawTransfer("\x01\x02\x03\x04\x05\x06");
  std::string header, payload, garbage;
  ASSERT_EQ(Read(handle, &header), 4);
  ASSERT_EQ(Read(handle, &payload), static_cast<int>(event.ByteSizeLong()));
  ASSERT_EQ(Read(handle, &garbage), 6);
  EXPECT_EQ(payload, event.SerializeAsString());
}

// While the device is silent, the write and the read both time out and libusb discards each. The
// discarded URBs end up recorded as completed with -ENOENT, two in all among non-control
// transfers.
TEST_F(CameraSimTest, SilentDeviceTimesOutAndTheDiscardIsReapedAsCancelled) {
  auto camera = sim_.Plug(DeviceModel::Camera(), 9);
  camera->SetSilent(true);
  StartLibusb();
  libusb_device_handle* handle = OpenAddress(9);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Write(handle, "abcd", 200), LIBUSB_ERROR_TIMEOUT);
  std::string nothing;
  EXPECT_EQ(Read(handle, &nothing, 200), LIBUSB_ERROR_TIMEOUT);
  auto transfers = camera->Transfers();
  int discarded = 0;
  for (const auto& t : transfers) {
    if (t.kind != TransferKind::kControl && t.completed && t.status == -ENOENT) ++discarded;
  }
  EXPECT_EQ(discarded, 2);
  // Once it talks again, the next write goes through.
  camera->SetSilent(false);
  EXPECT_EQ(Write(handle, "abcd"), 4);
}

// The camera at 10 stalls and recovers. The ClearHaltFails model at 11 refuses the clear but
// accepts a reset.
TEST_F(CameraSimTest, StalledEndpointNeedsItsHaltCleared) {
  auto camera = sim_.Plug(DeviceModel::Camera(), 10);
  auto broken = sim_.Plug(DeviceModel::ClearHaltFails(), 11);
  StartLibusb();
  libusb_device_handle* handle = OpenAddress(10);
  ASSERT_NE(handle, nullptr);
  // Nothing is in flight when the stall is set, so the read failing with PIPE shows that a later
  // submission to a stalled endpoint fails too.
  camera->Stall(0x81);
  std::string data;
  EXPECT_EQ(Read(handle, &data), LIBUSB_ERROR_PIPE);
  // After a successful clear, the count for 0x81 is 1 and a raw chunk is read normally.
  EXPECT_EQ(libusb_clear_halt(handle, 0x81), 0);
  EXPECT_EQ(camera->ClearHaltCount(0x81), 1);
  camera->SendRawTransfer("ok");
  EXPECT_EQ(Read(handle, &data), 2);

  libusb_device_handle* broken_handle = OpenAddress(11);
  ASSERT_NE(broken_handle, nullptr);
  EXPECT_LT(libusb_clear_halt(broken_handle, 0x81), 0);
  EXPECT_EQ(libusb_reset_device(broken_handle), 0);
  EXPECT_EQ(broken->ResetCount(), 1);
}

// Collects hot-plug callbacks, which libusb runs on the event thread, under mu.
struct HotplugLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<libusb_hotplug_event, uint8_t>> events;

  static int Callback(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                      void* data) {
    auto* log = static_cast<HotplugLog*>(data);
    std::lock_guard<std::mutex> lock(log->mu);
    log->events.emplace_back(event, libusb_get_device_address(device));
    log->cv.notify_all();
    // Returning 0 keeps the callback registered.
    return 0;
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return events.size() >= count; });
  }
};

// Plug with no address lets the simulator choose one. The log must show camera arrived, stick
// arrived and camera left, in that order.
TEST_F(CameraSimTest, PlugAndUnplugAreSeenAsHotplugEvents) {
  StartLibusb();
  ASSERT_TRUE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG));
  HotplugLog log;
  libusb_hotplug_callback_handle callback;
  ASSERT_EQ(
      libusb_hotplug_register_callback(
          context_,
          static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                            LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
          static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
          LIBUSB_HOTPLUG_MATCH_ANY, &HotplugLog::Callback, &log, &callback),
      0);
  auto camera = sim_.Plug(DeviceModel::Camera());
  ASSERT_TRUE(log.WaitFor(1));
  auto stick = sim_.Plug(DeviceModel::MemoryStick());
  ASSERT_TRUE(log.WaitFor(2));
  ASSERT_TRUE(sim_.Unplug(camera->address()));
  ASSERT_TRUE(log.WaitFor(3));
  {
    std::lock_guard<std::mutex> lock(log.mu);
    EXPECT_EQ(log.events[0],
              std::make_pair(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, camera->address()));
    EXPECT_EQ(log.events[1], std::make_pair(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, stick->address()));
    EXPECT_EQ(log.events[2], std::make_pair(LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, camera->address()));
  }
  // The same address can come back.
  auto again = sim_.Plug(DeviceModel::Tap(), camera->address());
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(log.WaitFor(4));
  libusb_device_handle* handle = OpenAddress(again->address());
  ASSERT_NE(handle, nullptr);
  libusb_device_descriptor descriptor;
  ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle), &descriptor), 0);
  EXPECT_EQ(descriptor.idProduct, kTapProductId);
  libusb_hotplug_deregister_callback(context_, callback);
}

// Records an async transfer's final status from its callback, which runs on the event thread.
struct AsyncRead {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
  static void Callback(libusb_transfer* transfer) {
    auto* self = static_cast<AsyncRead*>(transfer->user_data);
    std::lock_guard<std::mutex> lock(self->mu);
    self->status = transfer->status;
    self->done = true;
    self->cv.notify_all();
  }
};

// Submits a read with no timeout, waits until the simulator holds it, then unplugs. The held URB
// must complete as NO_DEVICE, and a later write must fail the same way.
TEST_F(CameraSimTest, UnplugFailsOutstandingAndLaterTransfers) {
  auto camera = sim_.Plug(DeviceModel::Camera(), 14);
  StartLibusb();
  libusb_device_handle* handle = OpenAddress(14);
  ASSERT_NE(handle, nullptr);
  unsigned char buffer[512];
  AsyncRead read;
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  libusb_fill_bulk_transfer(transfer, handle, 0x81, buffer, sizeof(buffer), &AsyncRead::Callback,
                            &read, 0);
  ASSERT_EQ(libusb_submit_transfer(transfer), 0);
  // Without this wait, the unplug could come before the URB reaches the simulator, and the read
  // would not be outstanding.
  ASSERT_TRUE(camera->WaitUntil([](const SimDevice& d) { return d.PendingInTransfers() == 1; }));
  ASSERT_TRUE(sim_.Unplug(14));
  {
    std::unique_lock<std::mutex> lock(read.mu);
    ASSERT_TRUE(read.cv.wait_for(lock, 10s, [&] { return read.done; }));
    EXPECT_EQ(read.status, LIBUSB_TRANSFER_NO_DEVICE);
  }
  // Freed only after the callback has run.
  libusb_free_transfer(transfer);
  EXPECT_EQ(Write(handle, "abcd"), LIBUSB_ERROR_NO_DEVICE);
}

// DropOffAfterOutTransfers(1) lets the 4-byte header announcing a 16-byte payload through, then
// the device goes away. The payload write fails, and the simulator no longer lists address 15.
TEST_F(CameraSimTest, DeviceDropsOffInTheMiddleOfAPacket) {
  auto camera = sim_.Plug(DeviceModel::Camera(), 15);
  camera->DropOffAfterOutTransfers(1);
  StartLibusb();
  libusb_device_handle* handle = OpenAddress(15);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Write(handle, std::string("\0\0\0\x10", 4)), 4);
  ASSERT_TRUE(camera->WaitUntil([](const SimDevice& d) { return !d.plugged(); }));
  EXPECT_EQ(Write(handle, std::string(16, 'p')), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(sim_.Find(15), nullptr);
}

// The camera's own answers: queries from its settings, with the request's id; set commands
// change the settings and get no answer.
TEST_F(CameraSimTest, CameraAnswersQueriesFromItsSettings) {
  // The serial given to Camera(...) is what the device-information answer reports.
  auto camera = sim_.Plug(DeviceModel::Camera("PC-SETTINGS"), 16);
  camera->camera().UpdateSettings([](CameraSettings& s) {
    s.work_mode = 3;
    s.zoom = 2.5;
    s.pan = -0.25;
    s.tilt = 0.5;
    s.hdr = 2;
    s.auto_upgrade = 2;
    s.dont_remind = 2;
    s.pair_result = 7;
    s.restore_result = false;
    s.firmware_version = "v0.2.2";
    s.temperature = 52;
  });
  StartLibusb();
  libusb_device_handle* handle = OpenAddress(16);
  ASSERT_NE(handle, nullptr);

  // Builds a query carrying only an action number.
  auto query = [](int action) {
    UsbEventPacket p;
    p.mutable_user_control()->mutable_request_action()->set_action(action);
    return p;
  };
  UsbEventPacket info_request;
  info_request.mutable_device_control()->set_command(1);
  UsbEventPacket restore = query(0);
  restore.mutable_user_control()->mutable_request_action()->mutable_restore_firmware()->set_version(
      "v0.1.0");
  UsbEventPacket pairing = query(31);
  pairing.mutable_user_control()->mutable_request_action()->mutable_pair_info()->set_ssid("lab");

  struct Case {
    const char* name;
    UsbEventPacket request;
    std::function<void(const UsbEventPacket&)> check;
  };
  std::vector<Case> cases = {
      {"device information", info_request,
       [](const UsbEventPacket& r) {
         const auto& info = r.device_control().device_info();
         EXPECT_EQ(info.serial_number(), "PC-SETTINGS");
         EXPECT_EQ(info.firmware_version(), "v0.2.2");
         EXPECT_EQ(info.temperature(), 52);
         EXPECT_FALSE(info.device_name().empty());
       }},
      {"work mode", query(20),
       [](const UsbEventPacket& r) { EXPECT_EQ(r.user_control().respond_info().work_mode(), 3); }},
      {"ptz", query(21),
       [](const UsbEventPacket& r) {
         const auto& ptz = r.user_control().respond_info().ptz();
         EXPECT_EQ(ptz.zoom(), 2.5);
         EXPECT_EQ(ptz.pan(), -0.25);
         EXPECT_EQ(ptz.tilt(), 0.5);
       }},
      {"hdr", query(22),
       [](const UsbEventPacket& r) { EXPECT_EQ(r.user_control().respond_info().hdr(), 2); }},
      {"pairing", pairing,
       [](const UsbEventPacket& r) {
         EXPECT_EQ(r.user_control().respond_info().pair_info().ssid(), "lab");
       }},
      {"auto-upgrade", query(32),
       [](const UsbEventPacket& r) {
         EXPECT_EQ(r.user_control().respond_info().auto_upgrade(), 2);
       }},
      {"check-pair result", query(34),
       [](const UsbEventPacket& r) {
         EXPECT_EQ(r.user_control().respond_info().pair_result(), 7);
       }},
      {"do-not-remind", query(35),
       [](const UsbEventPacket& r) {
         EXPECT_EQ(r.user_control().respond_info().dont_remind(), 2);
       }},
      {"restore firmware", restore,
       [](const UsbEventPacket& r) {
         ASSERT_TRUE(r.user_control().respond_info().has_restore_firmware_resp());
         EXPECT_FALSE(r.user_control().respond_info().restore_firmware_resp().result());
       }},
  };
  // Each case gets a new id, starting at 1001, so every reply is matched to its own request.
  uint64_t id = 1000;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.request.set_id(++id);
    WritePacket(handle, c.request);
    UsbEventPacket reply = ReadPacket(handle);
    EXPECT_EQ(reply.id(), id);
    // The action echo is checked only for requests with a nonzero action. That leaves out the
    // device-information command and the restore request at action 0.
    if (c.request.has_user_control() && c.request.user_control().request_action().action()) {
      EXPECT_EQ(reply.user_control().respond_info().action(),
                c.request.user_control().request_action().action());
    }
    c.check(reply);
  }
}

// Seven set commands are sent and none gets an answer; the settings show that each took effect.
TEST_F(CameraSimTest, SetCommandsChangeTheSettingsWithoutAnAnswer) {
  auto camera = sim_.Plug(DeviceModel::Camera(), 17);
  StartLibusb();
  libusb_device_handle* handle = OpenAddress(17);
  ASSERT_NE(handle, nullptr);
  std::vector<UsbEventPacket> commands(7);
  commands[0].mutable_user_control()->mutable_request_action()->set_work_mode(4);
  auto* ptz = commands[1].mutable_user_control()->mutable_request_action()->mutable_ptz();
  ptz->set_zoom(1.5);
  ptz->set_pan(0.1);
  ptz->set_tilt(-0.2);
  commands[2].mutable_user_control()->mutable_request_action()->set_hdr(2);
  auto* volume =
      commands[3].mutable_user_control()->mutable_request_action()->mutable_volume_change();
  volume->set_volume(30);
  volume->set_value_2(-1);
  commands[4].mutable_user_control()->mutable_request_action()->mutable_dsp_ctl()->set_enable(true);
  commands[5].mutable_device_control()->mutable_sync_time()->set_time(1700000000);
  commands[6].mutable_user_control()->mutable_request_action()->set_action(33);  // factory reset
  for (auto& command : commands) WritePacket(handle, command);
  // Waiting for all seven payloads ensures every command was handled before the settings are read.
  ASSERT_TRUE(camera->WaitForPackets(commands.size()));
  CameraSettings s = camera->camera().settings();
  EXPECT_EQ(s.work_mode, 4);
  EXPECT_EQ(s.zoom, 1.5);
  EXPECT_EQ(s.pan, 0.1);
  EXPECT_EQ(s.tilt, -0.2);
  EXPECT_EQ(s.hdr, 2);
  EXPECT_EQ(s.volume, 30);
  EXPECT_TRUE(s.aec);
  EXPECT_EQ(s.time, 1700000000);
  EXPECT_EQ(s.factory_resets, 1);
  std::string nothing;
  // A read that times out after 200 ms shows that no answer was queued.
  EXPECT_EQ(Read(handle, &nothing, 200), LIBUSB_ERROR_TIMEOUT);
}

// The same query meets three answer modes in turn. Silent gives nothing within 300 ms, garbage
// gives a header and an unparsable payload, and late gives a proper reply no sooner than 300 ms.
TEST_F(CameraSimTest, CameraAnswersLateWithGarbageOrNotAtAll) {
  auto camera = sim_.Plug(DeviceModel::Camera(), 18);
  StartLibusb();
  libusb_device_handle* handle = OpenAddress(18);
  ASSERT_NE(handle, nullptr);
  UsbEventPacket query;
  query.set_id(5);
  query.mutable_user_control()->mutable_request_action()->set_action(20);
  std::string header, payload;

  camera->camera().SetAnswerMode(AnswerMode::kSilent);
  WritePacket(handle, query);
  EXPECT_EQ(Read(handle, &header, 300), LIBUSB_ERROR_TIMEOUT);

  camera->camera().SetAnswerMode(AnswerMode::kGarbage);
  WritePacket(handle, query);
  ASSERT_EQ(Read(handle, &header), 4);
  ASSERT_GT(Read(handle, &payload), 0);
  UsbEventPacket parsed;
  EXPECT_FALSE(parsed.ParseFromString(payload));

  camera->camera().SetAnswerMode(AnswerMode::kLate, 300ms);
  auto sent = std::chrono::steady_clock::now();
  WritePacket(handle, query);
  ASSERT_EQ(Read(handle, &header), 4);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  ASSERT_GT(Read(handle, &payload), 0);
  ASSERT_TRUE(parsed.ParseFromString(payload));
  EXPECT_EQ(parsed.id(), 5u);
}

// The second write after the calls is cut to 10 bytes, and the third is left to time out.
TEST_F(CameraSimTest, ChosenOutTransfersAreCutShortOrLeftToTimeOut) {
  auto camera = sim_.Plug(DeviceModel::Camera(), 19);
  StartLibusb();
  libusb_device_handle* handle = OpenAddress(19);
  ASSERT_NE(handle, nullptr);
  camera->ShortenOutTransfer(2, 10);
  camera->TimeOutOutTransfer(3);
  EXPECT_EQ(Write(handle, std::string("\0\0\0\x40", 4)), 4);
  EXPECT_EQ(Write(handle, std::string(64, 'a')), 10);
  EXPECT_EQ(Write(handle, std::string("\0\0\0\x02", 4), 200), LIBUSB_ERROR_TIMEOUT);
  // The broken packets are dropped; the next one arrives whole.
  UsbEventPacket event;
  event.mutable_device_control()->set_event(1);
  WritePacket(handle, event);
  ASSERT_TRUE(camera->WaitForPackets(1));
  // Exactly one payload shows that the frame announced at 64 bytes, fed only 10, never produced
  // one.
  EXPECT_EQ(camera->ReceivedPayloads().size(), 1u);
  EXPECT_EQ(camera->ReceivedPackets()[0].device_control().event(), 1);
}

// An idle hold long enough that a test sees which hold a reap got.
class CameraSimPaceTest : public CameraSimTest {
 protected:
  // Only the idle hold is set; the other options keep their defaults.
  CameraSimPaceTest()
      : CameraSimTest(Simulator::Options{.idle_reap_hold = std::chrono::milliseconds(400)}) {}
};

// Idle: over 1200 ms, the 100 ms libusb timeouts alone allow about 12 turns, so the bound shows
// reaps are held rather than answered at once. Busy: 20 writes at 400 ms each would take 8 s, so
// finishing under 4 s needs most writes to see the short hold.
TEST_F(CameraSimPaceTest, IdleLinkIsPolledSlowlyAndABusyOneBriskly) {
  auto camera = sim_.Plug(DeviceModel::Camera(), 7);
  StartLibusb();
  libusb_device_handle* handle = OpenAddress(7);
  ASSERT_NE(handle, nullptr);

  // Idle: every reap is held the idle time, so the host's event loop hardly turns (a loop
  // answered at once would turn thousands of times).
  const int idle_before = turns_;
  std::this_thread::sleep_for(1200ms);
  EXPECT_LE(turns_ - idle_before, 12);

  // Busy: a held reap also holds the next submission, so a run of transfers at the idle hold
  // would take 400 ms each; once URBs are being reaped the holds are short.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Write(handle, std::string(512, 'x')), 512);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace camera_sim
