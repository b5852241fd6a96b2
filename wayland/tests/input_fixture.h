#pragma once

// A platform with one window on the reference compositor, Android's input reader in a process
// of its own on the queue fetched before the window (and with it the input devices) came, and
// the host seat to type into.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display_fixture.h"
#include "input_reader.h"
#include "seat_input.h"

namespace peloos {

class InputFixture : public DisplayFixture {
 public:
  // The window's bounds (and geometry until the host changes it), on a 1920x1080 display.
  static constexpr int kLeft = 100;
  static constexpr int kTop = 100;

 protected:
  void SetUp() override;
  void TearDown() override;

  // The lines of everything the reader got up to a marker the host types after fn (a release of
  // F12, which no case presses), without the marker; fails the test when the marker does not
  // come.
  std::vector<std::string> Through(const std::function<void()>& fn);

  std::string App() const { return AppId(1); }

  // Set before SetUp: the reader fetches the queue itself, through the service across processes,
  // instead of being handed the descriptor this process fetched.
  bool readerFetchesTheQueue = false;

  // The first two records the reader got, sent when the window made the devices.
  std::vector<std::string> start;
  std::unique_ptr<kel::testing::ReaderProcess> reader;
  std::unique_ptr<kel::testing::SeatInput> seat;

 private:
  std::string socketDir_;  // where the service is served to other processes
};

}  // namespace peloos
