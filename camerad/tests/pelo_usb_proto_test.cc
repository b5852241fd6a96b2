// Wire encoding of the camera messages: the byte strings the cameras expect, checked both
// against the generated lite classes and against protoc's own encoder on the .proto file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "pelo_usb.pb.h"

namespace pelo_usb::pb {
namespace {

// Writes each byte as two upper-case hex digits, high nibble first, with single spaces between
// bytes; "\x08\x01" gives "08 01", and empty input gives "".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// One message checked two ways: serialize builds it through the generated classes, while type and
// text let protoc build it from the schema, and both results must equal hex.
struct EncodingCase {
  const char* name;
  const char* type;  // full message name, as protoc --encode wants it
  const char* text;  // the same message in protobuf text format
  std::function<std::string()> serialize;
  const char* hex;
};

// Gives gtest the case name in failure output instead of a raw dump of the struct.
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

// Wraps a field-setting lambda into a serializer that builds a new M on each call, fills it and
// returns its wire bytes.
template <typename M>
std::function<std::string()> Build(std::function<void(M&)> fill) {
  return [fill] {
    M message;
    fill(message);
    return message.SerializeAsString();
  };
}

const std::vector<EncodingCase>& EncodingCases() {
  // Built once on first use. Tags are (field << 3) | wire type, written as a varint: temperature
  // is field 33, so 264 is written as "88 02", and 45 is 0x2D.
  static const std::vector<EncodingCase> cases = {
      {"OnlyId", "pelo_usb.pb.UsbEventPacket", "id: 1",
       Build<UsbEventPacket>([](auto& p) { p.set_id(1); }), "08 01"},
      {"LargeId", "pelo_usb.pb.UsbEventPacket", "id: 1700000000123456",
       Build<UsbEventPacket>([](auto& p) { p.set_id(1700000000123456ULL); }),
       "08 C0 C4 80 C1 C1 C4 82 03"},
      {"SelectedCommandZeroIsWritten", "pelo_usb.pb.DeviceControl", "command: 0",
       Build<DeviceControl>([](auto& c) { c.set_command(0); }), "08 00"},
      {"ActionZeroIsNotWritten", "pelo_usb.pb.UserControl.RequestAction", "action: 0",
       Build<UserControl_RequestAction>([](auto& a) { a.set_action(0); }), ""},
      {"TemperatureTakesTwoByteTag", "pelo_usb.pb.DeviceInfo", "temperature: 45",
       Build<DeviceInfo>([](auto& i) { i.set_temperature(45); }), "88 02 2D"},
      {"NegativeInt32TakesTenBytes", "pelo_usb.pb.UserControl.VolumeChange",
       "volume: 30 value_2: -1", Build<UserControl_VolumeChange>([](auto& v) {
         // volume goes to field 1 (tag 0x08, 30 = 0x1E); value_2, field 2, is an int32 and is
         // sign-extended to 64 bits, so -1 becomes nine FF bytes followed by 01.
         v.set_volume(30);
         v.set_value_2(-1);
       }),
       "08 1E 10 FF FF FF FF FF FF FF FF FF 01"},
      {"NegativeZeroDoubleIsWritten", "pelo_usb.pb.UserControl.PTZ", "zoom: -0.0",
       Build<UserControl_PTZ>([](auto& p) { p.set_zoom(-0.0); }), "09 00 00 00 00 00 00 00 80"},
      {"PositiveZeroDoubleIsNot", "pelo_usb.pb.UserControl.PTZ", "zoom: 0.0 pan: 1.5",
       Build<UserControl_PTZ>([](auto& p) {
         // Zero is skipped here but -0.0 above is written, because its sign bit makes its bits
         // non-zero; pan is field 2 with wire type 1 (tag 0x11), and 1.5 is 0x3FF8000000000000 in
         // little-endian order.
         p.set_zoom(0.0);
         p.set_pan(1.5);
       }),
       "11 00 00 00 00 00 00 F8 3F"},
      {"EmptyMessageFieldIsWritten", "pelo_usb.pb.UsbEventPacket", "device_control {}",
       Build<UsbEventPacket>([](auto& p) { p.mutable_device_control(); }), "A2 01 00"},
      {"DeviceEventReport", "pelo_usb.pb.UsbEventPacket", "device_control { event: 3 }",
       Build<UsbEventPacket>([](auto& p) { p.mutable_device_control()->set_event(3); }),
       "A2 01 02 30 03"},
      {"AscendingFieldOrder", "pelo_usb.pb.UsbEventPacket",
       "user_control { request_action { action: 21 } } error { code: 1004 } extra_mesg: \"x\" "
       "id: 2",
       Build<UsbEventPacket>([](auto& p) {
         // Fields are set out of order but written by field number: id (08 02), extra_mesg (1A 01
         // 78), error (22 03 08 EC 07, where 1004 is EC 07), user_control field 21 (AA 01).
         p.mutable_user_control()->mutable_request_action()->set_action(21);
         p.mutable_error()->set_code(1004);
         p.set_extra_mesg("x");
         p.set_id(2);
       }),
       "08 02 1A 01 78 22 03 08 EC 07 AA 01 04 0A 02 08 15"},
      {"OtaChunk", "pelo_usb.pb.UsbEventPacket",
       "device_control { ota { command: 1 file { stage: 1 chunk { offset: 4070 data: "
       "\"\\001\\377\" } } } }",
       Build<UsbEventPacket>([](auto& p) {
         // ota's command is set last, yet it comes before file in the bytes; offset 4070 is
         // written as E6 1F (0x66 with the continuation bit set, then 4070 >> 7 = 31).
         auto* file = p.mutable_device_control()->mutable_ota()->mutable_file();
         file->set_stage(1);
         file->mutable_chunk()->set_offset(4070);
         file->mutable_chunk()->set_data(std::string("\x01\xFF", 2));
         p.mutable_device_control()->mutable_ota()->set_command(1);
       }),
       "A2 01 11 12 0F 08 01 22 0B 08 01 1A 07 08 E6 1F 12 02 01 FF"},
      {"SyncTime", "pelo_usb.pb.DeviceControl", "sync_time { time: 1700000000 }",
       Build<DeviceControl>([](auto& c) { c.mutable_sync_time()->set_time(1700000000); }),
       "42 06 08 80 E2 CF AA 06"},
      {"RespondInfoHasNoFieldOne", "pelo_usb.pb.UserControl.RespondInfo", "work_mode: 4 action: 20",
       Build<UserControl_RespondInfo>([](auto& r) {
         // The first tag is 0x10 (field 2), so this message has no field 1.
         r.set_work_mode(GALLERY_VIEW);
         r.set_action(20);
       }),
       "10 04 18 14"},
      {"PcbaResponseErrorIsField6", "pelo_usb.pb.Pcba", "response { error_mesg: \"e\" value_7: 1 }",
       Build<Pcba>([](auto& p) {
         // error_mesg is field 6 (tag 0x32) and value_7 is field 7 (tag 0x38).
         p.mutable_response()->set_error_mesg("e");
         p.mutable_response()->set_value_7(1);
       }),
       "12 05 32 01 65 38 01"},
  };
  return cases;
}

class EncodingTest : public testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, GeneratedClassesWriteTheExpectedBytes) {
  EXPECT_EQ(Hex(GetParam().serialize()), GetParam().hex);
}

// The .proto itself, not just the generated code, must describe these bytes: protoc reads the
// schema file and encodes the text form.
TEST_P(EncodingTest, ProtocEncodesTheSchemaToTheSameBytes) {
  // Both variables are required; when either is missing the test fails instead of being skipped.
  const char* protoc = std::getenv("KEL_PROTOC");
  const char* dir = std::getenv("KEL_PROTO_DIR");
  ASSERT_NE(protoc, nullptr);
  ASSERT_NE(dir, nullptr);
  // mkstemp replaces the XXXXXX in place, so the template must be a writable array.
  char in_path[] = "/tmp/pelo_usb_text_XXXXXX";
  int fd = mkstemp(in_path);
  ASSERT_GE(fd, 0);
  std::string text = GetParam().text;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string out_path = std::string(in_path) + ".bin";
  // protoc reads the text form on stdin and writes the binary encoding to out_path through shell
  // redirection.
  std::string command = std::string(protoc) + " -I " + dir + " --encode=" + GetParam().type + " " +
                        dir + "/pelo_usb.proto < " + in_path + " > " + out_path;
  // The exit status is checked only after both temp files are removed, because a failing ASSERT
  // returns at once and would leave them behind.
  int status = std::system(command.c_str());
  std::ifstream out(out_path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  unlink(in_path);
  unlink(out_path.c_str());
  ASSERT_EQ(status, 0) << command;
  EXPECT_EQ(Hex(bytes), GetParam().hex);
}

// Each case's name becomes the test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Messages, EncodingTest, testing::ValuesIn(EncodingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct ParseFailureCase {
  const char* name;
  // Held as a std::string with an explicit length, so embedded zero bytes such as those in
  // FieldNumberZero are kept.
  std::string bytes;
};

void PrintTo(const ParseFailureCase& c, std::ostream* os) { *os << c.name; }

class ParseFailureTest : public testing::TestWithParam<ParseFailureCase> {};

TEST_P(ParseFailureTest, WholePacketIsRejected) {
  UsbEventPacket packet;
  EXPECT_FALSE(packet.ParseFromString(GetParam().bytes));
}

// TruncatedVarint ends on a byte with its continuation bit set; TruncatedLength claims 5 bytes but
// 2 follow; NestedLengthPastEnd claims 9 with 2 left; 0x0C is an end-group for field 1 with no
// start.
INSTANTIATE_TEST_SUITE_P(
    Packets, ParseFailureTest,
    testing::Values(ParseFailureCase{"TruncatedVarint", std::string("\x08\xFF", 2)},
                    ParseFailureCase{"TruncatedLength", std::string("\x1A\x05\x61\x62", 4)},
                    ParseFailureCase{"NestedLengthPastEnd", std::string("\xA2\x01\x09\x30\x03", 5)},
                    ParseFailureCase{"FieldNumberZero", std::string("\x00\x01", 2)},
                    ParseFailureCase{"EndGroupWithoutStart", std::string("\x0C", 1)},
                    // extra_mesg = "\xC3\x28": a broken two-byte sequence.
                    ParseFailureCase{"TopLevelStringNotUtf8",
                                     std::string("\x08\x01\x1A\x02\xC3\x28", 6)},
                    // device_control { device_info { device_name: "\xFF" } } behind a valid id.
                    ParseFailureCase{"NestedStringNotUtf8",
                                     std::string("\x08\x07\xA2\x01\x05\x1A\x03\x0A\x01\xFF", 10)}),
    [](const auto& info) { return std::string(info.param.name); });

// The lite runtime does not refuse to write a broken string (it only logs); the check happens
// on the reading side, which rejects the whole packet.
TEST(PeloUsbSchemaTest, BrokenStringIsWrittenButNotReadBack) {
  UsbEventPacket packet;
  packet.set_id(3);
  packet.set_extra_mesg(std::string("\xC3\x28", 2));
  std::string bytes;
  // Serialization still reports success even though the string is not valid UTF-8.
  ASSERT_TRUE(packet.SerializeToString(&bytes));
  EXPECT_EQ(Hex(bytes), "08 03 1A 02 C3 28");
  UsbEventPacket parsed;
  EXPECT_FALSE(parsed.ParseFromString(bytes));
}

// A bytes field gets no UTF-8 check, so invalid sequences and an embedded zero byte come back
// unchanged.
TEST(PeloUsbSchemaTest, BytesFieldCarriesAnyData) {
  UsbEventPacket packet;
  packet.mutable_device_control()->mutable_log()->mutable_file()->mutable_chunk()->set_data(
      std::string("\xFF\xFE\x00\xC3", 4));
  UsbEventPacket parsed;
  ASSERT_TRUE(parsed.ParseFromString(packet.SerializeAsString()));
  EXPECT_EQ(parsed.device_control().log().file().chunk().data(),
            std::string("\xFF\xFE\x00\xC3", 4));
}

TEST(PeloUsbSchemaTest, UnknownFieldsSurviveARoundTripAfterTheKnownOnes) {
  // Field 23 (a content member of a newer schema) and field 99 precede the id on input.
  const std::string input("\xBA\x01\x02\x08\x05\x98\x06\x2A\x08\x09", 10);
  UsbEventPacket packet;
  ASSERT_TRUE(packet.ParseFromString(input));
  // The unknown fields are kept; on output the known id is written first, then the unknown fields
  // in the order they were read.
  EXPECT_EQ(packet.id(), 9u);
  EXPECT_EQ(packet.content_case(), UsbEventPacket::CONTENT_NOT_SET);
  EXPECT_EQ(Hex(packet.SerializeAsString()), "08 09 BA 01 02 08 05 98 06 2A");

  UsbEventPacket copy;
  // MergeFrom copies the unknown fields too, so the copy writes the same bytes.
  copy.MergeFrom(packet);
  EXPECT_EQ(copy.SerializeAsString(), packet.SerializeAsString());
}

// Setting a member of the content oneof clears the member set before it.
TEST(PeloUsbSchemaTest, SelectingAnotherContentClearsThePreviousOne) {
  UsbEventPacket packet;
  packet.mutable_device_control()->set_event(3);
  packet.mutable_user_control()->mutable_request_action()->set_action(20);
  EXPECT_EQ(packet.content_case(), UsbEventPacket::kUserControl);
  EXPECT_FALSE(packet.has_device_control());
  EXPECT_EQ(Hex(packet.SerializeAsString()), "AA 01 04 0A 02 08 14");

  // event and command share a oneof: set_command(0) replaces event 6, and its zero is still
  // written because a oneof member has presence.
  DeviceControl control;
  control.set_event(6);
  control.set_command(0);
  EXPECT_EQ(control.control_case(), DeviceControl::kCommand);
  EXPECT_EQ(Hex(control.SerializeAsString()), "08 00");
}

// ByteSizeLong must match the serialized length; MergeFrom keeps fields the source leaves unset,
// and Clear leaves nothing to write.
TEST(PeloUsbSchemaTest, ClearAndSizeAndMerge) {
  UsbEventPacket packet;
  packet.set_id(1);
  packet.mutable_device_control()->mutable_device_info()->set_temperature(45);
  EXPECT_EQ(packet.ByteSizeLong(), packet.SerializeAsString().size());
  UsbEventPacket merged;
  merged.set_extra_mesg("keep");
  merged.MergeFrom(packet);
  EXPECT_EQ(merged.extra_mesg(), "keep");
  EXPECT_EQ(merged.device_control().device_info().temperature(), 45);
  merged.Clear();
  EXPECT_EQ(merged.ByteSizeLong(), 0u);
  EXPECT_FALSE(merged.has_device_control());
}

TEST(PeloUsbSchemaTest, TypeNamesAreFullNames) {
  // Nested types use dots in their full names, while the C++ class names use underscores.
  EXPECT_EQ(UsbEventPacket().GetTypeName(), "pelo_usb.pb.UsbEventPacket");
  EXPECT_EQ(UserControl_RequestAction().GetTypeName(), "pelo_usb.pb.UserControl.RequestAction");
  EXPECT_EQ(Pcba_Response().GetTypeName(), "pelo_usb.pb.Pcba.Response");
}

TEST(PeloUsbSchemaTest, WorkModeNames) {
  // Values with no enumerator, negative and out of range ones included, map to an empty name.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "INVALID"},      {1, "PREVIEW"}, {2, "MANUAL_EPTZ"}, {3, "AUTO_EPTZ"},
      {4, "GALLERY_VIEW"}, {5, ""},        {-1, ""},           {1000, ""},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(WorkMode_Name(value), name) << value;
  }
  WorkMode mode;
  EXPECT_TRUE(WorkMode_Parse("AUTO_EPTZ", &mode));
  EXPECT_EQ(mode, AUTO_EPTZ);
}

}  // namespace
}  // namespace pelo_usb::pb
