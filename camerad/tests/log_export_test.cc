// A camera's log export through the real libusb against emulated cameras: the request, the file
// the pushed pieces are written to, the announcement of the finished file, one export at a time,
// and a planted link at the export path.
#include <base/files/file_util.h>
#include <base/files/scoped_temp_dir.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "log_export.h"
#include "managed_cameras.h"

namespace {

using camera_sim::AnswerMode;
using camera_sim::CameraBehaviour;
using camera_sim::DeviceModel;
using camerad_testing::ManagedCamerasTest;
using logging::LOGGING_ERROR;
using logging::LOGGING_INFO;
using pelo_usb::pb::UsbEventPacket;
using namespace std::chrono_literals;

// Returns the whole file as raw bytes; a file that cannot be opened also yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

class LogExportTest : public ManagedCamerasTest {
 protected:
  // Points the process-wide export settings at a fresh temporary directory and the daemon group,
  // whose id is kept in group_ for checking the exported file.
  void SetUp() override {
    ManagedCamerasTest::SetUp();
    ASSERT_TRUE(directory_.CreateUniqueTempDir());
    SetLogExportDirectoryForTesting(directory_.GetPath().value());
    // Any group but root's shows the file was given the one asked for.
    group* daemon = getgrnam("daemon");
    ASSERT_NE(daemon, nullptr);
    group_ = daemon->gr_gid;
    SetLogExportGroupForTesting("daemon");
  }

  // Clears the process-wide export settings so later tests do not keep this test's directory,
  // which ScopedTempDir deletes, or its group.
  void TearDown() override {
    ManagedCamerasTest::TearDown();
    SetLogExportDirectoryForTesting("");
    SetLogExportGroupForTesting("");
  }

  // Starts with the camera at kCamera and the tap at kTap and records every announced export and
  // the latest device report, under one mutex and condition variable.
  void StartWithCameraAndTap() {
    Start({{DeviceModel::Camera(), kCamera}, {DeviceModel::Tap(), kTap}});
    wrapper_->SetLogExportedCallback(
        LogExportedCallback([this](const std::string& path, uint8_t address) {
          std::lock_guard<std::mutex> lock(mutex_);
          exported_.emplace_back(path, address);
          changed_.notify_all();
        }));
    wrapper_->SetDeviceReportCallback(
        DeviceReportCallback([this](const std::string& payload, uint8_t) {
          std::lock_guard<std::mutex> lock(mutex_);
          last_report_ = payload;
          changed_.notify_all();
        }));
  }

  std::string Path(const char* name) { return directory_.GetPath().value() + "/" + name; }

  // Returns whatever was recorded when the 15 seconds run out, so callers check the size.
  std::vector<std::pair<std::string, uint8_t>> WaitForExports(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 15s, [&] { return exported_.size() >= count; });
    return exported_;
  }

  std::vector<std::pair<std::string, uint8_t>> exported() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exported_;
  }

  // Sends the packets from the camera, then an event of its own; once the event is reported,
  // every packet before it has been handled.
  void Push(uint8_t address, const std::vector<CameraBehaviour::Packet>& packets) {
    for (const auto& packet : packets) sim(address).SendPacket(packet);
    CameraBehaviour::Packet marker = CameraBehaviour::EventPacket(4);
    // The rising value_2 makes each marker distinct, so a report of an earlier marker cannot
    // satisfy this wait.
    marker.set_value_2(++markers_);
    const std::string expected = marker.SerializeAsString();
    sim(address).SendPacket(marker);
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 15s, [&] { return last_report_ == expected; }));
  }

  base::ScopedTempDir directory_;
  gid_t group_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, uint8_t>> exported_;
  std::string last_report_;
  int markers_ = 0;
};

// Begin, Piece and Done build log packets of kind 0, 1 and 3. Begin announces the total size, and
// a Piece's end is the running total after its data; for example 400, 800 and 1000 for pieces of
// 400, 400 and 200 bytes.
CameraBehaviour::Packet Begin(int size) { return CameraBehaviour::LogPacket(0, size); }
CameraBehaviour::Packet Piece(int end, const std::string& data) {
  return CameraBehaviour::LogPacket(1, 0, end, data);
}
CameraBehaviour::Packet Done() { return CameraBehaviour::LogPacket(3); }

TEST_F(LogExportTest, TheCamerasLogArrivesInPiecesAndIsAnnouncedOnce) {
  StartWithCameraAndTap();
  sim(kCamera).camera().UpdateSettings(
      [](camera_sim::CameraSettings& s) { s.log_chunk_size = 97; });
  // The camera answers by itself with its generated log, sent in 97-byte chunks.
  wrapper_->GetCameraLog(kCamera);
  auto exports = WaitForExports(1);
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0], std::make_pair(Path("rv1126_c1.log"), kCamera));
  // The request was device command 2, written without waiting for an answer.
  auto sent = sim(kCamera).ReceivedPackets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id(), 0u);
  EXPECT_EQ(sent[0].device_control().command(), 2);

  const std::string log = CameraBehaviour::GeneratedLog();
  EXPECT_EQ(ReadFile(Path("rv1126_c1.log")), log);
  struct stat info;
  ASSERT_EQ(stat(Path("rv1126_c1.log").c_str(), &info), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits too, so they must all be clear.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_gid, group_);
  EXPECT_TRUE(log_.Contains(
      LOGGING_INFO, "log file xfer START, expecting log file size: " + std::to_string(log.size())));
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "log file xfer DONE, successful!"));
  // A finished export frees the slot: -1 again.
  EXPECT_EQ(wrapper_->log_export_address(), -1);

  // The tap's log is a file of its own choosing, under the tap's name.
  const std::string tar = Path("source.tar");
  // A source file of 1503 bytes, which the tap sends in chunks of 300 bytes.
  std::ofstream(tar, std::ios::binary) << std::string(1500, '\x7f') << "end";
  sim(kTap).camera().UpdateSettings([&](camera_sim::CameraSettings& s) {
    s.log_file = tar;
    s.log_chunk_size = 300;
  });
  wrapper_->GetCameraLog(kTap);
  exports = WaitForExports(2);
  ASSERT_EQ(exports.size(), 2u);
  EXPECT_EQ(exports[1], std::make_pair(Path("rv1126_t1.tar"), kTap));
  EXPECT_EQ(ReadFile(Path("rv1126_t1.tar")), ReadFile(tar));
}

TEST_F(LogExportTest, OneExportRunsAtATime) {
  StartWithCameraAndTap();
  // Neither answers on its own, so each export stays running until the test ends it.
  sim(kCamera).camera().SetAnswerMode(AnswerMode::kSilent);
  sim(kTap).camera().SetAnswerMode(AnswerMode::kSilent);
  wrapper_->GetCameraLog(kCamera);
  // The export is recorded as running as soon as the request is written, before any answer.
  EXPECT_EQ(wrapper_->log_export_address(), kCamera);
  EXPECT_EQ(wrapper_->log_export_type(), static_cast<int>(DeviceType::Ai_Camera));
  for (uint8_t address : {kTap, kCamera}) {
    wrapper_->GetCameraLog(address);
  }
  // Both later requests, the tap's and the camera's own, are refused with the same line naming the
  // running export, hence a count of two.
  EXPECT_EQ(log_.Count(LOGGING_ERROR, "log exporting is in progress address=5 type=1"), 2u);
  EXPECT_TRUE(sim(kTap).ReceivedPackets().empty());
  // Only the first request reached the camera; the refused ones wrote nothing.
  EXPECT_EQ(sim(kCamera).ReceivedPackets().size(), 1u);

  // The camera answers in pieces of its own: 1000 bytes announced and delivered.
  // (A piece travels in one packet of at most 512 bytes.)
  std::string first(400, 'a'), second(400, 'b'), third(200, 'c');
  // The piece ends 400, 800 and 1000 match the 1000 bytes announced by Begin, so Done announces
  // the file.
  Push(kCamera, {Begin(1000), Piece(400, first), Piece(800, second), Piece(1000, third), Done()});
  ASSERT_EQ(WaitForExports(1).size(), 1u);
  EXPECT_EQ(ReadFile(Path("rv1126_c1.log")), first + second + third);
  // Over: the next export goes ahead.
  wrapper_->GetCameraLog(kTap);
  EXPECT_EQ(wrapper_->log_export_address(), kTap);
  ASSERT_TRUE(sim(kTap).WaitForPackets(1));
}

TEST_F(LogExportTest, ASizeMismatchAnnouncesNothingAndHoldsExportsUntilTheCameraLeaves) {
  StartWithCameraAndTap();
  sim(kCamera).camera().SetAnswerMode(AnswerMode::kSilent);
  wrapper_->GetCameraLog(kCamera);
  Push(kCamera,
       {Begin(1000), Piece(450, std::string(450, 'a')), Piece(900, std::string(450, 'b')), Done()});
  EXPECT_TRUE(log_.Contains(LOGGING_ERROR, "log file xfer DONE, size mismatch!900/1000"));
  EXPECT_TRUE(exported().empty());
  wrapper_->GetCameraLog(kTap);
  // The failed export still holds the slot, so the tap is refused.
  EXPECT_TRUE(log_.Contains(LOGGING_ERROR, "log exporting is in progress address=5 type=1"));
  EXPECT_TRUE(sim(kTap).ReceivedPackets().empty());

  // The camera of the failed export goes: the tap's export may run.
  ASSERT_TRUE(simulator_.Unplug(kCamera));
  ASSERT_TRUE(log_.WaitFor("UnMount Device Event", 15s));
  // Draining the runner makes sure the departure's tasks, including clearing the export address,
  // have run.
  ASSERT_TRUE(camerad_testing::DrainRunner(wrapper_->task_runner()));
  EXPECT_EQ(wrapper_->log_export_address(), -1);
  wrapper_->GetCameraLog(kTap);
  ASSERT_EQ(WaitForExports(1).size(), 1u);
  EXPECT_EQ(exported()[0].second, kTap);
}

TEST_F(LogExportTest, ASecondStartEmptiesTheFileAndPiecesWithoutAStartAreDropped) {
  StartWithCameraAndTap();
  sim(kCamera).camera().SetAnswerMode(AnswerMode::kSilent);
  // Before any start there is no file to write to.
  Push(kCamera, {Piece(4, "lost"), Done()});
  EXPECT_FALSE(base::PathExists(base::FilePath(Path("rv1126_c1.log"))));
  EXPECT_TRUE(exported().empty());

  wrapper_->GetCameraLog(kCamera);
  // The second Begin empties the file, discarding the four bytes already written.
  Push(kCamera, {Begin(1000), Piece(4, "AAAA"), Begin(8)});
  EXPECT_EQ(ReadFile(Path("rv1126_c1.log")), "");
  // Eight bytes match Begin(8), so this Done announces the file.
  Push(kCamera, {Piece(8, "BBBBBBBB"), Done()});
  EXPECT_EQ(ReadFile(Path("rv1126_c1.log")), "BBBBBBBB");
  ASSERT_EQ(WaitForExports(1).size(), 1u);
  // After the done, pieces have nowhere to go again, and a repeated done announces nothing.
  Push(kCamera, {Piece(12, "CCCC"), Done()});
  EXPECT_EQ(ReadFile(Path("rv1126_c1.log")), "BBBBBBBB");
  EXPECT_EQ(exported().size(), 1u);
}

TEST_F(LogExportTest, ExportsOfAnUnknownOrMissingDeviceAreRefused) {
  StartWithCameraAndTap();
  wrapper_->GetCameraLog(9);
  EXPECT_TRUE(log_.Contains(LOGGING_ERROR, "did not find the camera by address 9"));
  // A managed device whose type is Unknown is refused before any request is written.
  wrapper_->FindDevice(kTap)->set_type(DeviceType::Unknown);
  wrapper_->GetCameraLog(kTap);
  EXPECT_TRUE(log_.Contains(LOGGING_ERROR, "device type is unknow log export failed."));
  EXPECT_EQ(wrapper_->log_export_address(), -1);
  // A request that cannot be written leaves no export running.
  sim(kCamera).Stall(0x01);
  wrapper_->GetCameraLog(kCamera);
  EXPECT_TRUE(log_.Contains(LOGGING_ERROR, "GetCameraLog request failed"));
  EXPECT_EQ(wrapper_->log_export_address(), -1);
  // The failed write leaves both the export address and the export type reset.
  EXPECT_EQ(wrapper_->log_export_type(), 0);
  EXPECT_TRUE(sim(kTap).ReceivedPackets().empty());
}

// What a local user could leave at the fixed path before an export.
struct Planted {
  const char* name;
  // Creates something at path, the fixed export path; some cases point it at target.
  std::function<void(const std::string& path, const std::string& target)> plant;
};

class PlantedExportPathTest : public LogExportTest, public testing::WithParamInterface<Planted> {};

// Whatever was planted at the export path is left exactly as it was, the file it points at keeps
// its content, mode and group, and the failed write is logged and not announced.
TEST_P(PlantedExportPathTest, IsNotWrittenThroughAndNotAnnounced) {
  StartWithCameraAndTap();
  const std::string target = Path("precious");
  std::ofstream(target) << "keep me";
  // Mode 0600 and group 0 are the values the export would change if it wrote through the planted
  // entry.
  chmod(target.c_str(), 0600);
  const std::string path = Path("rv1126_c1.log");
  GetParam().plant(path, target);
  struct stat before;
  ASSERT_EQ(lstat(path.c_str(), &before), 0);

  wrapper_->GetCameraLog(kCamera);
  // No announcement will come, so the DONE line shows the camera's log has been handled.
  ASSERT_TRUE(log_.WaitFor("log file xfer DONE", 15s));
  EXPECT_EQ(ReadFile(target), "keep me");
  struct stat target_info;
  ASSERT_EQ(stat(target.c_str(), &target_info), 0);
  EXPECT_EQ(target_info.st_mode & 07777, 0600u);
  EXPECT_EQ(target_info.st_gid, 0u);
  struct stat after;
  ASSERT_EQ(lstat(path.c_str(), &after), 0);
  // Comparing lstat modes shows the entry at the path was neither replaced nor changed.
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_TRUE(log_.Contains(LOGGING_ERROR, "log file xfer DONE, file not written: " + path));
  EXPECT_TRUE(exported().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedExportPathTest,
    testing::Values(Planted{"symlink",
                            [](const std::string& path, const std::string& target) {
                              ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
                            }},
                    Planted{"hard_link",
                            [](const std::string& path, const std::string& target) {
                              ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
                            }},
                    Planted{"fifo",
                            [](const std::string& path, const std::string&) {
                              ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
                            }},
                    Planted{"file_of_another_user",
                            [](const std::string& path, const std::string&) {
                              std::ofstream(path) << "theirs";
                              // Changing the owner to user and group 1 needs the privilege to
                              // chown; the test fails here without it.
                              ASSERT_EQ(chown(path.c_str(), 1, 1), 0);
                            }}),
    [](const testing::TestParamInfo<Planted>& info) { return info.param.name; });

}  // namespace
