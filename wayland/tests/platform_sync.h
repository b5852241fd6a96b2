#pragma once

// A round trip through a platform connected to the reference compositor, for the tests of the
// library: when it succeeds, the compositor has received every request the platform sent
// before, the platform's display thread has handled every event the compositor sent before, and
// the compositor has every request those events' handlers sent.

#include <gtest/gtest.h>
#include <log/log_testing.h>
#include <wayland-client.h>

#include <string>

#include "host_compositor.h"
#include "wayland_platform.h"

namespace kel::testing {

// The compositor has seen a wl_display.sync that the test sends on the platform's connection
// now, and so every request queued on the connection before it.
inline ::testing::AssertionResult SyncRequests(peloos::WaylandPlatform& platform,
                                               HostCompositor& compositor) {
  const uint64_t last = compositor.LastSequence();
  wl_callback* callback = wl_display_sync(platform.display.get());
  const uint32_t id = wl_proxy_get_id(reinterpret_cast<wl_proxy*>(callback));
  wl_display_flush(platform.display.get());
  // Ids are reused, so only a sync after the ones already seen counts.
  const bool synced = compositor
                          .WaitForAfter(last,
                                        [&](const Request& r) {
                                          return r.Is("wl_display", "sync") && r.args[0].Id() == id;
                                        })
                          .has_value();
  // The library drops the done event of a destroyed proxy.
  wl_callback_destroy(callback);
  if (!synced) return ::testing::AssertionFailure() << "the compositor did not see the sync";
  return ::testing::AssertionSuccess();
}

// marker: a counter the caller keeps, so every round trip waits for a line of its own.
inline ::testing::AssertionResult SyncPlatform(peloos::WaylandPlatform& platform,
                                               HostCompositor& compositor,
                                               const android::log_testing::LogCapture& log,
                                               uint32_t& marker) {
  if (auto synced = SyncRequests(platform, compositor); !synced) return synced;
  // Events are handled in order on the display thread: once a marker event sent now has been
  // handled, so have all before it. The marker is a port event of the platform's remote output.
  std::shared_ptr<peloos::Globals> globals = peloos::WaylandPlatform::GetSharedGlobals();
  if (!globals || !globals->remoteOutput) return ::testing::AssertionSuccess();
  const uint32_t output = wl_proxy_get_id(reinterpret_cast<wl_proxy*>(globals->remoteOutput.get()));
  const uint32_t port = 1000000 + ++marker;
  if (!compositor.SendEvent(output, "port", {WireArg::Uint(port)})) {
    return ::testing::AssertionFailure() << "the marker event could not be sent";
  }
  if (!log.WaitFor("wayland.kel", "[output_v2] port port=" + std::to_string(port))) {
    return ::testing::AssertionFailure() << "the display thread did not handle the marker";
  }
  // What the handlers of those events sent is queued before a sync sent now.
  return SyncRequests(platform, compositor);
}

}  // namespace kel::testing
