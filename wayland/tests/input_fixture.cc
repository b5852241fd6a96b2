/*
 * Sets up an input test. When readerFetchesTheQueue is set, a temporary directory is made and
 * exported before the base fixture starts the platform, and the reader process fetches the queue
 * itself. Otherwise this process fetches the queue and hands its descriptor to the reader. The
 * reader starts only after the platform logs that its input thread is ready, and the window and
 * seat come after the reader. Through brackets a step with a typed marker and returns what the
 * reader printed before it.
 */
#include "input_fixture.h"

#include <hidl/hidl_testing.h>
#include <stdlib.h>
#include <vendor/kel/input/1.0/IKelInputManager.h>

#include <filesystem>

namespace peloos {

using ::vendor::kel::input::V1_0::IKelInputManager;

namespace {
constexpr const char* kMarker = "EV_KEY 88 0 dev=-5";
}  // namespace

void InputFixture::SetUp() {
  // The lookup below must find this platform's service, not an earlier one's.
  ::android::hardware::testing::UnregisterService(IKelInputManager::descriptor, "default");
  if (readerFetchesTheQueue) {
    // mkdtemp rewrites the XXXXXX in place, so dir holds the created path afterwards; a null
    // return fails the setup.
    char dir[] = "/tmp/kel_input_hidl_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    socketDir_ = dir;
    // Read when the platform registers its service, and by the reader, who inherits it.
    setenv("KEL_HIDL_SOCKET_DIR", dir, 1);
  }
  DisplayFixture::SetUp();
  ASSERT_TRUE(log.WaitFor("wayland.kel", "android input thread is ready."));
  if (readerFetchesTheQueue) {
    reader = std::make_unique<kel::testing::ReaderProcess>(KEL_INPUT_READER_PROGRAM,
                                                           kel::testing::ReaderProcess::Options());
  } else {
    std::optional<kel::testing::InputQueueDescriptor> queue = kel::testing::FetchInputQueue();
    ASSERT_TRUE(queue);
    reader = std::make_unique<kel::testing::ReaderProcess>(KEL_INPUT_READER_PROGRAM, *queue);
  }
  ASSERT_TRUE(reader->running());
  ASSERT_TRUE(reader->WaitReady());
  Batch({{.id = 1, .name = "input", .bounds = {kLeft, kTop, kLeft + 400, kTop + 300}}});
  seat = std::make_unique<kel::testing::SeatInput>(*compositor);
  // The keyboard's Num Lock pulse, sent when the devices were made.
  start = reader->ReadEvents(2);
}

void InputFixture::TearDown() {
  // The seat was built on the compositor, so it is released before the base teardown.
  seat.reset();
  DisplayFixture::TearDown();
  reader.reset();
  // socketDir_ stays empty unless readerFetchesTheQueue made a directory, so only that path
  // unregisters, unsets and removes.
  if (!socketDir_.empty()) {
    ::android::hardware::testing::UnregisterService(IKelInputManager::descriptor, "default");
    unsetenv("KEL_HIDL_SOCKET_DIR");
    std::filesystem::remove_all(socketDir_);
  }
}

std::vector<std::string> InputFixture::Through(const std::function<void()>& fn) {
  fn();
  EXPECT_TRUE(seat->Key(88, 0));
  std::vector<std::string> lines;
  while (true) {
    std::optional<std::string> line = reader->ReadLine();
    if (!line) {
      ADD_FAILURE() << "the marker never came; got " << lines.size() << " lines";
      return lines;
    }
    // Timestamps are stripped so a line compares as plain text with kMarker and with the tests'
    // expected strings.
    std::string event = kel::testing::WithoutTime(*line);
    if (event == kMarker) return lines;
    lines.push_back(std::move(event));
  }
}

}  // namespace peloos
