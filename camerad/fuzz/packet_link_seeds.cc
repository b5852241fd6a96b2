/*
 * Builds named inputs for the packet-link fuzz target out of serialized UsbEventPacket messages,
 * written in the record format that target reads. Read writes one read-completion record, Header
 * encodes a payload length, Framed pairs a header read with a payload read, and Waiting registers
 * a request id. Each seed chains these records. Some put a waiting request before its response.
 * One puts a sweep between a request and its response. One sends a log transfer in stages, and
 * others send reads whose header and payload disagree or whose status is a failure. FuzzSeeds
 * hands out the same list.
 */
#include "packet_link_seeds.h"

#include "fuzz_seeds.h"

#include <cstdint>

#include "pelo_usb.pb.h"

namespace {

using pelo_usb::pb::UsbEventPacket;

// Operation 0 or 1 record: operation, status, then the length as two little-endian bytes. For a
// 400-byte payload the length bytes are 0x90 and 0x01. Only two length bytes are read back, so
// every payload here stays below 65536 bytes.
std::string Read(uint8_t operation, uint8_t status, const std::string& bytes) {
  std::string record;
  record += static_cast<char>(operation);
  record += static_cast<char>(status);
  record += static_cast<char>(bytes.size() & 0xFF);
  record += static_cast<char>(bytes.size() >> 8);
  return record + bytes;
}

// Most significant byte first: Header(600) gives the bytes 00 00 02 58.
std::string Header(uint32_t length) {
  return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8), static_cast<char>(length)};
}

// A packet as the camera sends it: the header read, then the payload read.
std::string Framed(const UsbEventPacket& packet) {
  std::string payload = packet.SerializeAsString();
  // Both reads complete with status 0, and the header carries exactly the payload's size.
  return Read(0, 0, Header(static_cast<uint32_t>(payload.size()))) + Read(1, 0, payload);
}

std::string Waiting(uint64_t id) {
  // Operation 2, then the id in eight little-endian bytes, in the order Input::Id reassembles
  // them.
  std::string record(1, '\x02');
  for (int i = 0; i < 8; ++i) record += static_cast<char>(id >> (8 * i));
  return record;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PacketLinkSeeds() {
  std::vector<std::pair<std::string, std::string>> seeds;
  UsbEventPacket event;
  event.mutable_device_control()->set_event(3);
  seeds.emplace_back("event", Framed(event));

  UsbEventPacket temperature;
  temperature.mutable_device_control()->mutable_device_info()->set_temperature(45);
  seeds.emplace_back("temperature", Framed(temperature));

  UsbEventPacket work_mode;
  work_mode.set_id(1700000000000001);
  work_mode.mutable_user_control()->mutable_respond_info()->set_action(20);
  work_mode.mutable_user_control()->mutable_respond_info()->set_work_mode(3);
  // One waiting id followed by two copies of its answer, so the same id is answered a second time.
  seeds.emplace_back("response", Waiting(1700000000000001) + Framed(work_mode) + Framed(work_mode));

  UsbEventPacket info;
  info.set_id(1700000000000002);
  auto* device_info = info.mutable_device_control()->mutable_device_info();
  device_info->set_device_name("Pelo Camera");
  device_info->set_serial_number("PC0016000001");
  device_info->set_firmware_version("v0.2.5");
  device_info->set_temperature(41);
  seeds.emplace_back("device-info", Waiting(1700000000000002) + Framed(info));

  UsbEventPacket ptz;
  ptz.set_id(42);
  auto* ptz_reply = ptz.mutable_user_control()->mutable_respond_info();
  ptz_reply->set_action(21);
  ptz_reply->mutable_ptz()->set_zoom(1.5);
  ptz_reply->mutable_ptz()->set_pan(-0.25);
  // Operation 4 runs a sweep of waiting requests between the request with id 42 and its answer.
  seeds.emplace_back("late-response", Waiting(42) + std::string(1, '\x04') + Framed(ptz));

  UsbEventPacket ota;
  ota.mutable_device_control()->mutable_ota()->set_event(1);
  // Operation 3 with the byte 2 sets the update status before the update packet arrives.
  seeds.emplace_back("ota", std::string("\x03\x02", 2) + Framed(ota));

  UsbEventPacket log;
  auto* file = log.mutable_device_control()->mutable_log()->mutable_file();
  file->set_stage(1);
  file->mutable_chunk()->set_offset(0);
  file->mutable_chunk()->set_data(std::string(400, 'L'));
  seeds.emplace_back("log-chunk", Framed(log));

  // A whole transfer: start with the size, two pieces, done.
  auto log_stage = [](int stage, int size, int offset, const std::string& data) {
    // Offset and data are set only for stage 1; the other stages carry just the stage and the
    // size.
    UsbEventPacket packet;
    auto* part = packet.mutable_device_control()->mutable_log()->mutable_file();
    part->set_stage(stage);
    part->set_size(size);
    if (stage == 1) {
      part->mutable_chunk()->set_offset(offset);
      part->mutable_chunk()->set_data(data);
    }
    return Framed(packet);
  };
  // Stage 0 announces size 30. Two stage-1 chunks follow at offsets 20 and 30, 18 and 10 bytes
  // long, and stage 3 comes last.
  seeds.emplace_back("log-transfer",
                     log_stage(0, 30, 0, "") + log_stage(1, 0, 20, "line one\nline two\n") +
                         log_stage(1, 0, 30, "line three") + log_stage(3, 0, 0, ""));

  UsbEventPacket md5_error;
  md5_error.mutable_error()->set_code(1004);
  // The update status is set to 6 before an error packet arrives.
  seeds.emplace_back("md5-error", std::string("\x03\x06", 2) + Framed(md5_error));

  // The header read carries six bytes, a length of 2 plus two more bytes in the same read. A
  // well-formed event follows it.
  seeds.emplace_back("short-header", Read(0, 0, Header(2) + "\x08\x01") + Framed(event));
  // The header announces 600 bytes, but the payload read delivers only 512.
  seeds.emplace_back("long-header", Read(0, 0, Header(600)) + Read(1, 0, std::string(512, 'x')));
  // Both reads complete with status 4 and no bytes, and a well-formed event follows them.
  seeds.emplace_back("stall", Read(0, 4, "") + Read(1, 4, "") + Framed(event));
  return seeds;
}

std::vector<std::pair<std::string, std::string>> FuzzSeeds() { return PacketLinkSeeds(); }
