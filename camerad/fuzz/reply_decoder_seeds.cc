// The reply decoders' seeds: each query's answer as a camera gives it, answers to other queries,
// and a pairing answer with its password.
#include "fuzz_seeds.h"

#include "pelo_usb.pb.h"

namespace {

using pelo_usb::pb::UsbEventPacket;

// A packet with a fixed id and only the respond action set; each seed then adds the one field its
// query's answer carries.
UsbEventPacket Respond(int action) {
  UsbEventPacket packet;
  packet.set_id(1765000000000000);
  packet.mutable_user_control()->mutable_respond_info()->set_action(action);
  return packet;
}

}  // namespace

// Each seed is the bare serialized packet, the payload exactly as a decoder receives it. Unlike
// the packet-link seeds, it has no read records around it.
std::vector<std::pair<std::string, std::string>> FuzzSeeds() {
  std::vector<std::pair<std::string, std::string>> seeds;
  UsbEventPacket info;
  info.set_id(1765000000000001);
  auto* device = info.mutable_device_control()->mutable_device_info();
  device->set_device_name("Pelo Camera");
  device->set_serial_number("PC0016000001");
  device->set_firmware_version("v0.2.5");
  device->set_device_id("pelo-0016-000001");
  device->set_product("Pelo AI Camera");
  // The device-info answer fills every identity field the seed sets, and it has no respond action
  // at all.
  seeds.emplace_back("device_info", info.SerializeAsString());
  UsbEventPacket mode = Respond(20);
  mode.mutable_user_control()->mutable_respond_info()->set_work_mode(3);
  seeds.emplace_back("work_mode", mode.SerializeAsString());
  UsbEventPacket ptz = Respond(21);
  ptz.mutable_user_control()->mutable_respond_info()->mutable_ptz()->set_zoom(2.5);
  ptz.mutable_user_control()->mutable_respond_info()->mutable_ptz()->set_pan(-10);
  seeds.emplace_back("ptz", ptz.SerializeAsString());
  UsbEventPacket hdr = Respond(22);
  hdr.mutable_user_control()->mutable_respond_info()->set_hdr(2);
  seeds.emplace_back("hdr", hdr.SerializeAsString());
  // The pairing answer sets every pairing field, the password among them, so the fuzzer's
  // printable check on MaskedReply starts from an input that holds one.
  UsbEventPacket pair = Respond(31);
  auto* pair_info = pair.mutable_user_control()->mutable_respond_info()->mutable_pair_info();
  pair_info->set_bt_mac("aa:bb:cc:dd:ee:ff");
  pair_info->set_ssid("office");
  pair_info->set_pwd("s3cr3t-wifi-pass");
  pair_info->set_host_ip("10.0.0.1");
  pair_info->set_p2p_mac("11:22:33:44:55:66");
  seeds.emplace_back("pair_info", pair.SerializeAsString());
  UsbEventPacket upgrade = Respond(32);
  upgrade.mutable_user_control()->mutable_respond_info()->set_auto_upgrade(2);
  seeds.emplace_back("auto_upgrade", upgrade.SerializeAsString());
  UsbEventPacket check = Respond(34);
  check.mutable_user_control()->mutable_respond_info()->set_pair_result(1);
  seeds.emplace_back("pair_result", check.SerializeAsString());
  UsbEventPacket remind = Respond(35);
  remind.mutable_user_control()->mutable_respond_info()->set_dont_remind(1);
  seeds.emplace_back("dont_remind", remind.SerializeAsString());
  // Built without Respond, so this answer has neither an id nor an action.
  UsbEventPacket restore;
  restore.mutable_user_control()
      ->mutable_respond_info()
      ->mutable_restore_firmware_resp()
      ->set_result(true);
  seeds.emplace_back("restore", restore.SerializeAsString());
  // Another query's answer carrying the pairing details, and bytes that are no packet.
  UsbEventPacket wrong = pair;
  wrong.mutable_user_control()->mutable_respond_info()->set_action(1031);
  seeds.emplace_back("wrong_action", wrong.SerializeAsString());
  // Bytes that are no valid packet, then an empty payload.
  seeds.emplace_back("garbage", std::string("\x0f\xff\xff\xff\n\x1b[2J", 8));
  seeds.emplace_back("empty", "");
  return seeds;
}
