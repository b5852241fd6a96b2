/*
 * Implements the platform fixture. Start creates the reference compositor, exports its client
 * socket and then connects a platform, ending with a round trip. Sync delegates to SyncPlatform
 * and passes markers_, so each round trip waits for its own marker line. Sent reads the
 * compositor's record after a mark and drops wl_display requests; SentNames, CountSent and Wire
 * all build on Sent.
 */
#include "platform_fixture.h"

#include <stdlib.h>

#include "platform_sync.h"

namespace peloos {

using kel::testing::HostCompositor;
using kel::testing::HostCompositorOptions;
using kel::testing::Request;
using kel::testing::WireArg;

// The socket is exported before the platform is built, because the platform's connection is
// checked as soon as it is constructed.
void PlatformFixture::Start(HostCompositorOptions options) {
  compositor = std::make_unique<HostCompositor>(options);
  ASSERT_GE(compositor->ExportClientSocket(), 0);
  platform = std::make_unique<WaylandPlatform>();
  ASSERT_TRUE(platform->IsConnected());
  Sync();
}

// The platform is destroyed before the compositor it is connected to, and WAYLAND_SOCKET is unset
// so the next test starts without it.
void PlatformFixture::TearDown() {
  platform.reset();
  compositor.reset();
  unsetenv("WAYLAND_SOCKET");
}

void PlatformFixture::Sync() {
  ASSERT_TRUE(kel::testing::SyncPlatform(*platform, *compositor, log, markers_));
}

std::vector<Request> PlatformFixture::Sent(uint64_t after) const {
  std::vector<Request> sent;
  // Dropping wl_display requests removes the syncs that round trips send, so a Sync between marks
  // adds nothing to the result.
  for (Request& r : compositor->RequestsAfter(after)) {
    if (r.interface != "wl_display") sent.push_back(std::move(r));
  }
  return sent;
}

std::vector<std::string> PlatformFixture::SentNames(uint64_t after) const {
  std::vector<std::string> names;
  for (const Request& r : Sent(after)) names.push_back(r.interface + "." + r.name);
  return names;
}

size_t PlatformFixture::CountSent(uint64_t after, const std::string& interface,
                                  const std::string& name) const {
  size_t n = 0;
  // Is returns a bool, so each matching request adds exactly one.
  for (const Request& r : Sent(after)) n += r.Is(interface, name);
  return n;
}

std::vector<std::string> PlatformFixture::Wire(uint64_t after) const {
  std::vector<std::string> wire;
  for (const Request& r : Sent(after)) {
    std::string text = r.interface + "." + r.name + "(";
    for (size_t i = 0; i < r.args.size(); ++i) {
      const WireArg& a = r.args[i];
      if (i) text += ", ";
      if (a.type == 'n') {
        text += "new";
      } else if (a.type == 'o') {
        // An object id of 0 prints as "nil"; any other object prints as its interface, so the text
        // never depends on ids.
        text += a.number == 0 ? "nil" : a.interface;
      } else {
        text += a.ToString();
      }
    }
    wire.push_back(text + ")");
  }
  return wire;
}

}  // namespace peloos
