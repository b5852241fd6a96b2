// Camera firmware updates through the real libusb against an emulated camera that plays the device
// side: the hand-shake, the chunks and their offsets, the digest the camera checks, the statuses
// and progress reported, the version gate on a hand-moved clock, the camera's failure events,
// skipping, unplugging, gzip images, and the files a caller may and may not have the daemon use.
#include <base/files/scoped_temp_dir.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <fstream>
#include <random>
#include <sstream>

#include "firmware_update.h"
#include "managed_cameras.h"

namespace {

using camera_sim::CameraBehaviour;
using camera_sim::OtaProgress;
using camerad_testing::ManagedCamerasTest;
using logging::LOGGING_ERROR;
using logging::LOGGING_INFO;
using pelo_usb::pb::UsbEventPacket;
using namespace std::chrono_literals;

// Status codes as the update-status callback reports them and as ota_status() holds them; the
// tests compare recorded reports against these values.
constexpr int kReady = 2, kStartTransfer = 3, kInProgress = 4, kCheckMd5 = 5, kVerifying = 6,
              kSucceeded = 7, kImageInvalid = 8, kMd5Failed = 9, kUsbIOError = 10, kBusy = 11;
// The uid the rights test uses as an unprivileged caller and as the owner of its files.
constexpr uid_t kNobody = 65534;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Uses lstat, so a symbolic link counts as existing even when dangling, and its target is never
// consulted; the link tests rely on this.
bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Deterministic for a given seed, so each test gets its own repeatable image; only the low byte of
// each generator output is kept.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The temporary stream truncates any existing file and is flushed and closed at the end of the
// statement.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The ASSERTs only leave this helper, recording a fatal failure; gzwrite returns the number of
// uncompressed bytes taken, so anything short of the full size fails.
void WriteGzip(const std::string& path, const std::string& data) {
  gzFile out = gzopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(gzwrite(out, data.data(), static_cast<unsigned>(data.size())),
            static_cast<int>(data.size()));
  ASSERT_EQ(gzclose(out), Z_OK);
}

// One call of the update-status callback; progress runs from 0.0 to 1.0, as the expected values in
// the first test show.
struct Report {
  int status;
  uint8_t address;
  double progress;
};

// Drives one emulated camera through the wrapper and records every status report under mutex_, so
// the test thread can wait on changed_ while the callback appends.
class FirmwareUpdateTest : public ManagedCamerasTest {
 protected:
  void SetUp() override {
    ManagedCamerasTest::SetUp();
    ASSERT_TRUE(directory_.CreateUniqueTempDir());
    dir_ = directory_.GetPath().value();
    // Searchable by everyone, as the caller of the rights tests must reach its files.
    chmod(dir_.c_str(), 0777);
  }

  // The before-decompress hook may capture a test's locals, as the outrun test does, so it is
  // cleared before the fixture goes.
  void TearDown() override {
    SetBeforeDecompressForTesting(nullptr);
    ManagedCamerasTest::TearDown();
  }

  // One camera, with the update reports recorded.
  void StartCamera(const std::string& firmware = "v0.2.5") {
    // The firmware version is set after the camera starts; the version gate reads it later, during
    // verification.
    StartWithCamera();
    sim(kCamera).camera().UpdateSettings(
        [&](camera_sim::CameraSettings& s) { s.firmware_version = firmware; });
    // The lock guards reports_ against readers on the test thread; notify_all wakes any
    // WaitForStatus waiting for a new status.
    wrapper_->SetUpdateStatusCallback(
        UpdateStatusCallback([this](int status, uint8_t address, double progress) {
          std::lock_guard<std::mutex> lock(mutex_);
          reports_.push_back({status, address, progress});
          changed_.notify_all();
        }));
  }

  // With "silent" the emulated camera sends no verdict of its own, so the test decides when and
  // which event ends verification.
  void Verdict(const std::string& verdict) {
    sim(kCamera).camera().UpdateSettings(
        [&](camera_sim::CameraSettings& s) { s.ota_verdict = verdict; });
  }

  // Acceptance only means the camera was found: an unusable image is still accepted here and
  // reported afterwards as kImageInvalid.
  void Update(const std::string& path, uid_t caller = 0) {
    ASSERT_TRUE(wrapper_->UpdateCameraFirmware(kCamera, path, caller));
  }

  // Waits until `status` has been reported.
  bool WaitForStatus(int status, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const Report& report : reports_) {
        if (report.status == status) return true;
      }
      return false;
    });
  }

  // Returns a copy taken under the lock, so callers can inspect it while the callback keeps
  // appending.
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

  std::vector<int> Statuses() {
    std::vector<int> statuses;
    for (const Report& report : Reports()) statuses.push_back(report.status);
    return statuses;
  }

  // The update packets the camera received, in order.
  std::vector<pelo_usb::pb::OTA> OtaPackets() {
    // Only device-control packets carrying an OTA message are kept; other traffic the camera
    // receives is skipped.
    std::vector<pelo_usb::pb::OTA> packets;
    for (const UsbEventPacket& packet : sim(kCamera).ReceivedPackets()) {
      if (packet.has_device_control() && packet.device_control().has_ota()) {
        packets.push_back(packet.device_control().ota());
      }
    }
    return packets;
  }

  // Everything queued on the camera's runner and the wrapper's has run.
  void Settle() {
    // The device's runner is drained before and after the wrapper's, since steps on either may
    // queue more work on the other; libusb_interrupt_event_handler is passed so libusb event
    // handling on the wrapper's side can be woken while its runner is drained.
    auto device = wrapper_->FindDevice(kCamera);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(camerad_testing::DrainRunner(device->task_runner()));
    libusb_context* context = wrapper_->context();
    ASSERT_TRUE(camerad_testing::DrainRunner(
        wrapper_->task_runner(), [context] { libusb_interrupt_event_handler(context); }));
    ASSERT_TRUE(camerad_testing::DrainRunner(device->task_runner()));
  }

  // Reads the device's current status directly, which can run ahead of the last report: in the
  // version gate an older camera is already kSucceeded while kVerifying is still the last report.
  int Status() { return wrapper_->FindDevice(kCamera)->ota_status(); }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }

  base::ScopedTempDir directory_;
  std::string dir_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

// Example: 10000 bytes go as chunks of 4070, 4070 and 1860 at offsets 0, 4070 and 8140, so
// progress reads 0.0, 0.407 (4070/10000), 0.814 (8140/10000) and then 1.0.
TEST_F(FirmwareUpdateTest, AnImageGoesAsChunksWithItsDigestAndTheStatusesInOrder) {
  StartCamera();
  Verdict("silent");  // the test sends the verdict once verification has been reported
  const std::string image = RandomBytes(10000, 1);
  WriteFile(Path("fw.img"), image);
  Update(Path("fw.img"));
  ASSERT_TRUE(WaitForStatus(kVerifying));
  sim(kCamera).SendPacket(CameraBehaviour::OtaEventPacket(5));
  ASSERT_TRUE(WaitForStatus(kSucceeded));

  // The camera saw the start, the header, three chunks at their offsets and the right digest.
  std::vector<pelo_usb::pb::OTA> packets = OtaPackets();
  // Start request, header, three chunks and the digest command, in that order.
  ASSERT_EQ(packets.size(), 6u);
  EXPECT_EQ(packets[0].ByteSizeLong(), 0u);  // the start request: every field default
  EXPECT_EQ(packets[1].command(), 1);
  EXPECT_EQ(packets[1].file().stage(), 0);
  EXPECT_EQ(packets[1].file().size(), 10000);
  const int sizes[] = {4070, 4070, 1860};
  const int offsets[] = {0, 4070, 8140};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[2 + i].command(), 1);
    EXPECT_EQ(packets[2 + i].file().stage(), 1);
    EXPECT_EQ(packets[2 + i].file().chunk().offset(), offsets[i]);
    EXPECT_EQ(static_cast<int>(packets[2 + i].file().chunk().data().size()), sizes[i]);
  }
  EXPECT_EQ(packets[5].command(), 2);
  // The digest is sent as the 32-character hex form of the image's MD5, and the emulated camera
  // confirms it matched what it received.
  EXPECT_EQ(packets[5].md5_sum(), base::MD5String(image));
  EXPECT_EQ(packets[5].md5_sum().size(), 32u);
  OtaProgress ota = sim(kCamera).camera().ota();
  EXPECT_TRUE(ota.digest_ok);
  EXPECT_EQ(ota.image, image);

  // First chunk always reported; the image is deleted after success.
  std::vector<Report> reports = Reports();
  std::vector<int> statuses = Statuses();
  EXPECT_EQ(statuses, (std::vector<int>{kReady, kStartTransfer, kInProgress, kInProgress,
                                        kInProgress, kCheckMd5, kVerifying, kSucceeded}));
  const double expected[] = {0.0, 0.0, 0.407, 0.814, 1.0, 1.0, 1.0, 1.0};
  for (size_t i = 0; i < reports.size() && i < std::size(expected); ++i) {
    EXPECT_DOUBLE_EQ(reports[i].progress, expected[i]) << i;
    EXPECT_EQ(reports[i].address, kCamera);
  }
  // Success deletes the image the caller supplied.
  EXPECT_FALSE(Exists(Path("fw.img")));
  // The version gate asked the camera about itself during verification.
  ASSERT_TRUE(log_.WaitFor("found and triggerd."));
  EXPECT_FALSE(wrapper_->FindDevice(kCamera)->cached_info().empty());
  const std::vector<std::string> lines = {"Firmware path " + Path("fw.img") + " size 10000",
                                          "OTA start",
                                          "OTA transfer start",
                                          "OTA transfer done",
                                          "md5 sum " + base::MD5String(image),
                                          "OTA Verifing",
                                          "OTA Succeeded",
                                          "DispatchOtaEvent SUCCESS"};
  for (const std::string& line : lines) {
    EXPECT_TRUE(log_.Contains(LOGGING_INFO, line)) << line;
  }
}

// 150 full chunks and 17 bytes make 151 chunks, each below one percent of the image, so reports
// must be thinned rather than sent per chunk.
TEST_F(FirmwareUpdateTest, ProgressIsReportedAtMostOncePerPercent) {
  StartCamera();
  // More chunks than percent: not every chunk is reported.
  const std::string image = RandomBytes(150 * kOtaChunkSize + 17, 2);
  WriteFile(Path("big.img"), image);
  Update(Path("big.img"));
  ASSERT_TRUE(WaitForStatus(kSucceeded, 60s));
  EXPECT_TRUE(sim(kCamera).camera().ota().digest_ok);
  std::vector<double> progress;
  for (const Report& report : Reports()) {
    if (report.status == kInProgress) progress.push_back(report.progress);
  }
  ASSERT_FALSE(progress.empty());
  // The first chunk is always reported, so the first progress equals one chunk's share of the
  // image.
  const double chunk = static_cast<double>(kOtaChunkSize) / image.size();
  EXPECT_DOUBLE_EQ(progress.front(), chunk);
  // Each report is more than 1 % on, and none later than the first chunk past that.
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GT(progress[i] - progress[i - 1], 0.01) << i;
    EXPECT_LE(progress[i] - progress[i - 1], 0.01 + chunk + 1e-9) << i;
  }
  // The last report falls within one chunk of 99 %, since a report is only due after more than 1 %
  // has gone since the previous one.
  EXPECT_GT(progress.back(), 0.99 - chunk);
}

// The image is decompressed to the name without ".gz" in the same directory, and that copy, not
// the archive, is deleted after success.
TEST_F(FirmwareUpdateTest, AGzipImageIsDecompressedBesideItAndOnlyTheCopyIsDeleted) {
  StartCamera();
  const std::string image = RandomBytes(9000, 3);
  WriteGzip(Path("fw.img.gz"), image);
  // An existing output is replaced, and a link there is replaced rather than written through.
  WriteFile(Path("victim"), "keep me");
  // fw.img is a link to victim; decompressing must replace the link, leaving victim's contents
  // intact, which the last check confirms.
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("fw.img").c_str()), 0);
  Update(Path("fw.img.gz"));
  ASSERT_TRUE(WaitForStatus(kSucceeded));
  EXPECT_EQ(sim(kCamera).camera().ota().image, image);
  EXPECT_TRUE(sim(kCamera).camera().ota().digest_ok);
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "Firmware path " + Path("fw.img") + " size 9000"));
  EXPECT_FALSE(Exists(Path("fw.img")));
  EXPECT_TRUE(Exists(Path("fw.img.gz")));
  EXPECT_EQ(ReadFile(Path("victim")), "keep me");
}

// Every unusable path ends with a single kImageInvalid report at progress 0 and no OTA packet at
// all; only the two gzip cases also log the decompression error.
TEST_F(FirmwareUpdateTest, ImagesThatCannotBeUsedAreInvalidAndNothingIsSent) {
  StartCamera();
  WriteFile(Path("corrupt.img.gz"), "this is not gzip data at all");
  std::string truncated;
  {
    WriteGzip(Path("whole.gz"), RandomBytes(5000, 4));
    // The first 2000 bytes of a valid gzip stream: a correct header whose data ends early.
    truncated = ReadFile(Path("whole.gz")).substr(0, 2000);
  }
  WriteFile(Path("truncated.img.gz"), truncated);
  WriteFile(Path("real.img"), "firmware");
  // A symbolic link is refused even though its target is a readable regular file, and neither the
  // link nor the target is touched.
  ASSERT_EQ(symlink(Path("real.img").c_str(), Path("link.img").c_str()), 0);
  ASSERT_EQ(mkdir(Path("dir.img").c_str(), 0755), 0);
  struct Case {
    std::string path;
    bool decompress_error;
  } cases[] = {
      {Path("missing.img"), false},   {Path("link.img"), false},
      {Path("dir.img"), false},       {"", false},
      {Path("corrupt.img.gz"), true}, {Path("truncated.img.gz"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.clear();
    }
    log_.Clear();
    Update(c.path);
    ASSERT_TRUE(WaitForStatus(kImageInvalid));
    // Settle lets any late report arrive before the count is checked, so a second report would be
    // seen.
    Settle();
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].progress, 0.0);
    EXPECT_TRUE(log_.Contains(LOGGING_ERROR, "Firmware is not a valid file"));
    EXPECT_EQ(log_.Contains(LOGGING_ERROR,
                            "ota gz file decompress error, set an invalid path for ota image, "
                            "error 1"),
              c.decompress_error);
    // A gzip image that does not decompress is deleted, as the tool would leave it.
    if (c.decompress_error) {
      EXPECT_FALSE(Exists(c.path));
    }
  }
  EXPECT_TRUE(OtaPackets().empty());
  EXPECT_EQ(ReadFile(Path("real.img")), "firmware");
  EXPECT_TRUE(Exists(Path("link.img")));
}

// CompareVersion returns 1 when current is below minimum, 0 when it is not, and -1 when either
// side is malformed. A "v" or "V", three numbers below 100 and an optional "_" with letters and
// digits are accepted; for example "v0.2.3_rc1" equals "v0.2.3", while "v100.0.0", "v0.2.3-beta"
// and " v0.2.3" are refused.
TEST(CompareVersionTest, NumbersDecideSuffixesDoNotAndMalformedVersionsAreRefused) {
  logging::testing::LogCapture log;
  struct Case {
    const char* current;
    const char* minimum;
    int result;
  } cases[] = {
      {"v0.2.2", "v0.2.3", 1},       {"V0.1.9_beta", "v0.2.3", 1}, {"v0.2.3", "v0.2.3", 0},
      {"v0.10.0", "v0.2.3", 0},      {"v1.0.0", "v0.2.3", 0},      {"v0.2.3_rc1", "v0.2.3", 0},
      {"v0.2.2_", "v0.2.3", 1},      {"v0.2.99", "v0.3.0", 1},     {"v99.99.99", "v0.2.3", 0},
      {"0.2.1", "v0.2.3", -1},       {"v0.2", "v0.2.3", -1},       {"v100.0.0", "v0.2.3", -1},
      {"v0.2.3-beta", "v0.2.3", -1}, {"v0.2.3_b.1", "v0.2.3", -1}, {" v0.2.3", "v0.2.3", -1},
      {"v0.2.3", "0.2.3", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersion(c.current, c.minimum), c.result) << c.current << " " << c.minimum;
  }
  EXPECT_TRUE(log.Contains(logging::LOGGING_ERROR, "illegal current version expression: 0.2.1"));
  EXPECT_TRUE(log.Contains(logging::LOGGING_ERROR, "illegal minmum version expression: 0.2.3"));
}

// The camera's firmware decides whether the host declares success 5 seconds after verification
// starts or waits for the camera's own event.
class VersionGateTest : public FirmwareUpdateTest,
                        public testing::WithParamInterface<std::pair<const char*, bool>> {};

// A malformed version such as "0.2.1" yields -1, which the instantiation below treats like a
// camera that is not older.
TEST_P(VersionGateTest, OlderCamerasSucceedFiveSecondsAfterVerificationOthersWaitForTheCamera) {
  const auto [version, older] = GetParam();
  StartCamera(version);
  Verdict("silent");
  WriteFile(Path("fw.img"), RandomBytes(5000, 5));
  Update(Path("fw.img"));
  ASSERT_TRUE(WaitForStatus(kVerifying));
  // The camera's answer about itself has reached the version gate.
  ASSERT_TRUE(log_.WaitFor("found and triggerd."));
  Settle();
  EXPECT_FALSE(wrapper_->FindDevice(kCamera)->cached_info().empty());
  // An older camera's success is decided now and reported 5 seconds later.
  EXPECT_EQ(Status(), older ? kSucceeded : kVerifying);
  // One microsecond before the 5 seconds are up the report is still due, so the last report stays
  // kVerifying.
  clock_.Advance(base::Seconds(5) - base::Microseconds(1));
  Settle();
  EXPECT_EQ(Statuses().back(), kVerifying);
  clock_.Advance(base::Microseconds(1));
  Settle();
  if (older) {
    ASSERT_TRUE(WaitForStatus(kSucceeded));
    EXPECT_TRUE(log_.Contains(LOGGING_INFO, "Low camera version delay OTA succcess signale"));
  } else {
    // Without a camera verdict a newer camera waits indefinitely; 60 more seconds change nothing
    // until the camera's event 5 arrives.
    clock_.Advance(base::Seconds(60));
    Settle();
    EXPECT_EQ(Status(), kVerifying);
    EXPECT_EQ(Statuses().back(), kVerifying);
    EXPECT_FALSE(log_.Contains(LOGGING_INFO, "Low camera version delay OTA succcess signale"));
    sim(kCamera).SendPacket(CameraBehaviour::OtaEventPacket(5));
    ASSERT_TRUE(WaitForStatus(kSucceeded));
  }
  EXPECT_EQ(Statuses().back(), kSucceeded);
  EXPECT_FALSE(Exists(Path("fw.img")));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionGateTest,
    testing::Values(std::make_pair("v0.2.2", true), std::make_pair("V0.1.9_beta", true),
                    std::make_pair("v0.2.3", false), std::make_pair("v0.10.0", false),
                    std::make_pair("v1.0.0", false), std::make_pair("0.2.1", false)));

// Each case resets the camera's settings to defaults before its script runs, so one case's
// behaviour does not leak into the next.
TEST_F(FirmwareUpdateTest, TheCamerasFailuresEndTheUpdateInTheirPhase) {
  // What the camera is told to do, and the outcome reported.
  struct Case {
    const char* name;
    std::function<void(camera_sim::CameraSettings&)> script;
    // Sent by the test once verification is reported (0: nothing).
    int at_verifying;
    int outcome;
    bool data_sent;
  } cases[] = {
      {"busy at the start", [](auto& s) { s.ota_start = "busy"; }, 0, kBusy, false},
      {"transfer error during the data",
       [](auto& s) {
         s.ota_verdict = "silent";
         s.ota_event_chunk = 1;
         s.ota_event = 2;
       },
       0, kUsbIOError, true},
      {"wrong digest by event", [](auto& s) { s.ota_verdict = "silent"; }, 3, kMd5Failed, true},
      {"wrong digest by error 1004", [](auto& s) { s.ota_verdict = "silent"; }, 1004, kMd5Failed,
       true},
      {"transfer error while verifying", [](auto& s) { s.ota_verdict = "silent"; }, 2, kUsbIOError,
       true},
  };
  StartCamera();
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim(kCamera).camera().UpdateSettings([&](camera_sim::CameraSettings& s) {
      s = camera_sim::CameraSettings();
      c.script(s);
    });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.clear();
    }
    // A fresh file per case, with the run number as seed, so each case's deletion check concerns
    // only its own image.
    const std::string path = Path("fw" + std::to_string(++run) + ".img");
    WriteFile(path, RandomBytes(3 * kOtaChunkSize, run));
    // The camera's packet log spans all cases, so only packets after this count belong to the
    // current update.
    const size_t packets_before = OtaPackets().size();
    Update(path);
    if (c.at_verifying) {
      ASSERT_TRUE(WaitForStatus(kVerifying));
      sim(kCamera).SendPacket(CameraBehaviour::OtaEventPacket(c.at_verifying));
    }
    ASSERT_TRUE(WaitForStatus(c.outcome));
    Settle();
    std::vector<int> statuses = Statuses();
    // Reported once, as the last word; the image is gone.
    EXPECT_EQ(statuses.back(), c.outcome);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), c.outcome), 1);
    EXPECT_TRUE(log_.Contains(LOGGING_ERROR, "OTA get error " + std::to_string(c.outcome)));
    EXPECT_FALSE(Exists(path));
    // More than one new packet means data followed the start request; a camera busy at the start
    // receives only that request.
    EXPECT_EQ(OtaPackets().size() - packets_before > 1, c.data_sent);
  }
}

// With the start unanswered the update stays at kReady: events 1004 and 0 change nothing there,
// while event 2 still ends the update and deletes the image.
TEST_F(FirmwareUpdateTest, TheDigestErrorCountsOnlyWhileTheDigestIsChecked) {
  StartCamera();
  sim(kCamera).camera().UpdateSettings(
      [](camera_sim::CameraSettings& s) { s.ota_start = "silent"; });
  WriteFile(Path("fw.img"), RandomBytes(1000, 6));
  Update(Path("fw.img"));
  ASSERT_TRUE(WaitForStatus(kReady));
  // The start request must have reached the camera before its events are sent, so they arrive
  // during the waiting phase.
  ASSERT_TRUE(sim(kCamera).WaitForPackets(1));
  sim(kCamera).SendPacket(CameraBehaviour::OtaEventPacket(1004));
  sim(kCamera).SendPacket(CameraBehaviour::OtaEventPacket(0));
  ASSERT_TRUE(log_.WaitFor("OTA event 0"));
  Settle();
  EXPECT_EQ(Status(), kReady);
  EXPECT_EQ(Statuses(), std::vector<int>{kReady});
  // A failure while the camera has not accepted yet is still reported.
  sim(kCamera).SendPacket(CameraBehaviour::OtaEventPacket(2));
  ASSERT_TRUE(WaitForStatus(kUsbIOError));
  EXPECT_FALSE(Exists(Path("fw.img")));
}

// The file renamed into place after acceptance survives the failure, so the clean-up removes only
// the file that was accepted, not whatever now bears its name.
TEST_F(FirmwareUpdateTest, AFilePutInTheImagesPlaceMeanwhileIsNotDeleted) {
  StartCamera();
  sim(kCamera).camera().UpdateSettings(
      [](camera_sim::CameraSettings& s) { s.ota_start = "silent"; });
  WriteFile(Path("fw.img"), "the image");
  Update(Path("fw.img"));
  ASSERT_TRUE(WaitForStatus(kReady));
  WriteFile(Path("other"), "someone else's");
  ASSERT_EQ(rename(Path("other").c_str(), Path("fw.img").c_str()), 0);
  sim(kCamera).SendPacket(CameraBehaviour::OtaEventPacket(2));
  ASSERT_TRUE(WaitForStatus(kUsbIOError));
  EXPECT_EQ(ReadFile(Path("fw.img")), "someone else's");
}

// 200 chunks keep the transfer long enough to be skipped in the middle.
TEST_F(FirmwareUpdateTest, ASkipDuringTheDataSendsTheSkipAndStops) {
  StartCamera();
  WriteFile(Path("fw.img"), RandomBytes(200 * kOtaChunkSize, 7));
  Update(Path("fw.img"));
  ASSERT_TRUE(WaitForStatus(kInProgress));
  wrapper_->SkipUpgrade(kCamera);
  ASSERT_TRUE(log_.WaitFor("OTA Skipped, directly return"));
  Settle();
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "SkipUpgrade request recv"));
  EXPECT_TRUE(log_.Contains(LOGGING_INFO, "SetOtaStatus 12"));
  ASSERT_TRUE(sim(kCamera).WaitUntil(
      [this](const camera_sim::SimDevice&) { return sim(kCamera).camera().ota().skips == 1; }));
  std::vector<pelo_usb::pb::OTA> packets = OtaPackets();
  // The skip goes to the camera as command 3, the last packet sent, before the 200 chunks are all
  // out.
  EXPECT_EQ(packets.back().command(), 3);
  EXPECT_LT(packets.size(), 200u);
  // No further report; the image stays until the next update.
  EXPECT_EQ(Statuses().back(), kInProgress);
  EXPECT_TRUE(Exists(Path("fw.img")));
  EXPECT_EQ(wrapper_->FindDevice(kCamera)->image_path(), Path("fw.img"));
}

TEST_F(FirmwareUpdateTest, UnpluggingMidTransferEndsTheUpdate) {
  StartCamera();
  WriteFile(Path("fw.img"), RandomBytes(200 * kOtaChunkSize, 8));
  Update(Path("fw.img"));
  ASSERT_TRUE(WaitForStatus(kInProgress));
  ASSERT_TRUE(sim(kCamera).WaitUntil(
      [](const camera_sim::SimDevice& d) { return d.ReceivedPayloads().size() >= 5; }));
  // At least five payloads have arrived by then, so the unplug interrupts a running transfer.
  ASSERT_TRUE(simulator_.Unplug(kCamera));
  libusb_context* context = wrapper_->context();
  ASSERT_TRUE(log_.WaitFor("UnMount Device Event"));
  ASSERT_TRUE(camerad_testing::DrainRunner(wrapper_->task_runner(),
                                           [context] { libusb_interrupt_event_handler(context); }));
  // The wrapper waits for the camera's deletion, which follows the steps queued before it.
  wrapper_.reset();
  // The update never reaches success and the image is left in place.
  EXPECT_NE(Statuses().back(), kSucceeded);
  EXPECT_TRUE(Exists(Path("fw.img")));
}

// The hook holds the first update's decompression until a second, plain update has finished; its
// late result is then discarded rather than sent.
TEST_F(FirmwareUpdateTest, ADecompressionOutrunByANewerUpdateIsDiscarded) {
  StartCamera();
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool entered = false, released = false;
  SetBeforeDecompressForTesting([&] {
    std::unique_lock<std::mutex> lock(gate_mutex);
    entered = true;
    gate.notify_all();
    gate.wait(lock, [&] { return released; });
  });
  const std::string newer = RandomBytes(6000, 9);
  WriteGzip(Path("old.img.gz"), RandomBytes(7000, 10));
  WriteFile(Path("new.img"), newer);
  Update(Path("old.img.gz"));
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    // Waiting until the hook is entered ensures the older decompression is underway before the
    // newer update is filed.
    ASSERT_TRUE(gate.wait_for(lock, 10s, [&] { return entered; }));
  }
  Update(Path("new.img"));
  ASSERT_TRUE(WaitForStatus(kSucceeded));
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    released = true;
    gate.notify_all();
  }
  ASSERT_TRUE(log_.WaitFor("result discarded"));
  Settle();
  EXPECT_EQ(sim(kCamera).camera().ota().image, newer);
  // The camera saw a single start and holds only the newer image, and kReady was reported once, so
  // the discarded decompression started nothing.
  EXPECT_EQ(sim(kCamera).camera().ota().starts, 1);
  std::vector<int> statuses = Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kReady), 1);
  // The discarded decompression leaves no copy behind, and the archive itself is kept.
  EXPECT_FALSE(Exists(Path("old.img")));
  EXPECT_TRUE(Exists(Path("old.img.gz")));
  EXPECT_FALSE(Exists(Path("new.img")));
}

// mine is a private directory owned by nobody, closed is root's and only readable by others; an
// image is used only when the caller can both read it and delete it from its directory.
TEST_F(FirmwareUpdateTest, ACallerMayOnlyUseFilesItCouldReadAndDelete) {
  StartCamera();
  ASSERT_EQ(geteuid(), 0u) << "the rights of another user need root to set up";
  const std::string mine = Path("mine");
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(chown(mine.c_str(), kNobody, kNobody), 0);
  const std::string closed = Path("closed");
  ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
  WriteFile(mine + "/secret.img", "root's");
  WriteFile(mine + "/ok.img", RandomBytes(3000, 11));
  // The empty write is immediately replaced by the gzip data; the file ends up as a valid archive.
  WriteFile(mine + "/ok.img.gz", "");
  WriteGzip(mine + "/ok.img.gz", RandomBytes(2000, 12));
  WriteFile(closed + "/public.img", "readable");
  ASSERT_EQ(chmod((mine + "/secret.img").c_str(), 0600), 0);
  ASSERT_EQ(chmod((closed + "/public.img").c_str(), 0644), 0);
  for (const char* name : {"/ok.img", "/ok.img.gz"}) {
    ASSERT_EQ(chown((mine + name).c_str(), kNobody, kNobody), 0);
  }
  struct Case {
    std::string path;
    uid_t caller;
    int outcome;
  } cases[] = {
      {mine + "/secret.img", kNobody, kImageInvalid},    // not readable by the caller
      {closed + "/public.img", kNobody, kImageInvalid},  // not deletable by the caller
      {mine + "/ok.img", FirmwareImage::kUnknownCaller, kImageInvalid},
      {mine + "/ok.img", 1, kImageInvalid},  // cannot reach the directory
      {mine + "/ok.img", kNobody, kSucceeded},
      {mine + "/ok.img.gz", kNobody, kSucceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " by " + std::to_string(c.caller));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.clear();
    }
    Update(c.path, c.caller);
    ASSERT_TRUE(WaitForStatus(c.outcome));
    Settle();
  }
  EXPECT_EQ(ReadFile(mine + "/secret.img"), "root's");
  EXPECT_EQ(ReadFile(closed + "/public.img"), "readable");
  // The plain image used by nobody was deleted after success, while from the gzip case only its
  // decompressed copy was.
  EXPECT_FALSE(Exists(mine + "/ok.img"));
  EXPECT_TRUE(Exists(mine + "/ok.img.gz"));
}

// A relative name beginning with a dash resolves against the working directory and is handled as a
// file name throughout decompression and deletion.
TEST_F(FirmwareUpdateTest, APathStartingWithADashIsAFileName) {
  StartCamera();
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  const std::string image = RandomBytes(4500, 13);
  WriteGzip(Path("-dfk.img.gz"), image);
  Update("-dfk.img.gz");
  const bool succeeded = WaitForStatus(kSucceeded);
  // The old directory is restored before asserting, so a failed wait does not leave later tests in
  // dir_.
  ASSERT_EQ(chdir(previous), 0);
  ASSERT_TRUE(succeeded);
  EXPECT_EQ(sim(kCamera).camera().ota().image, image);
  EXPECT_TRUE(Exists(Path("-dfk.img.gz")));
  EXPECT_FALSE(Exists(Path("-dfk.img")));
}

// Address 77 is not managed: the update is refused and the skip ignored, each logging once, the
// file stays and no status is reported.
TEST_F(FirmwareUpdateTest, AnUpdateForACameraThatIsNotManagedIsRefused) {
  StartCamera();
  WriteFile(Path("fw.img"), "x");
  EXPECT_FALSE(wrapper_->UpdateCameraFirmware(77, Path("fw.img"), 0));
  wrapper_->SkipUpgrade(77);
  EXPECT_EQ(log_.Count(LOGGING_ERROR, "did not find the camera by address 77"), 2u);
  EXPECT_TRUE(Exists(Path("fw.img")));
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
