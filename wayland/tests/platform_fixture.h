#pragma once

// A platform connected to the reference compositor, with the round trip and the record of what
// the platform sent that the library's tests drive it with.

#include <gtest/gtest.h>
#include <log/log_testing.h>

#include <memory>
#include <string>
#include <vector>

#include "host_compositor.h"
#include "wayland_platform.h"

namespace peloos {

class PlatformFixture : public ::testing::Test {
 protected:
  void TearDown() override;
  void Start(kel::testing::HostCompositorOptions options = {});
  // A round trip: the compositor has every request sent before, and the events it sent before
  // have been handled.
  void Sync();

  // The requests the platform sent after this mark, without the round trips' own.
  uint64_t Mark() const { return compositor->LastSequence(); }
  std::vector<kel::testing::Request> Sent(uint64_t after) const;
  std::vector<std::string> SentNames(uint64_t after) const;
  size_t CountSent(uint64_t after, const std::string& interface, const std::string& name) const;
  // The same requests written without object ids: "interface.request(arguments)", objects by
  // their interface and new objects as "new".
  std::vector<std::string> Wire(uint64_t after) const;

  android::log_testing::LogCapture log;
  std::unique_ptr<kel::testing::HostCompositor> compositor;
  std::unique_ptr<WaylandPlatform> platform;

 private:
  uint32_t markers_ = 0;
};

}  // namespace peloos
