#define LOG_TAG "wayland.kel"

#include "wayland_platform.h"

#include <errno.h>
#include <hidl/HidlTransportSupport.h>
#include <log/log.h>
#include <peloos/DrmHelper.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "display_info.h"
#include "gaming-input-unstable-v2-client-protocol.h"
#include "kel_display.h"
#include "kel_input_manager.h"
#include "linux-dmabuf-unstable-v1-client-protocol.h"
#include "linux-explicit-synchronization-unstable-v1-client-protocol.h"
#include "presentation-time-client-protocol.h"
#include "remote-shell-unstable-v1-client-protocol.h"
#include "surface-augmenter-client-protocol.h"
#include "text-input-unstable-v1-client-protocol.h"
#include "viewporter-client-protocol.h"
#include "vsync-feedback-unstable-v1-client-protocol.h"
#include "wayland_gamepad.h"
#include "wayland_keyboard.h"
#include "wayland_pointer.h"
#include "wayland_touch.h"

namespace peloos {

using ::android::sp;
using ::android::hardware::configureRpcThreadpool;
using ::android::hardware::joinRpcThreadpool;

namespace {

// The owner of the current Globals record. It is never destroyed: a platform may still be alive
// at exit (the composer service never destroys its own), and its display thread goes on handling
// events, which reach the record, while static destructors run.
struct GlobalsOwner {
  std::mutex lock;
  std::shared_ptr<Globals> current;
};

GlobalsOwner& Owner() {
  static auto* owner = new GlobalsOwner;
  return *owner;
}

template <typename T>
T* Bind(wl_registry* registry, uint32_t name, const wl_interface* interface, uint32_t version) {
  return static_cast<T*>(wl_registry_bind(registry, name, interface, version));
}

}  // namespace

static const wl_registry_listener registry_listener = {
    .global = WaylandPlatform::registry_global,
    .global_remove = WaylandPlatform::registry_global_remove,
};

static const zwp_linux_dmabuf_v1_listener linux_dmabuf_listener = {
    .format = WaylandPlatform::linux_dmabuf_format,
    .modifier = WaylandPlatform::linux_dmabuf_modifier,
};

static const wl_seat_listener seat_listener = {
    .capabilities = WaylandPlatform::seat_capabilities,
    .name = WaylandPlatform::seat_name,
};

WaylandPlatform::WaylandPlatform() {
  auto globals = std::make_shared<Globals>();
  globals->platform = this;
  std::shared_ptr<Globals> previous;
  {
    std::lock_guard<std::mutex> lock(Owner().lock);
    previous = std::exchange(Owner().current, globals);
  }
  previous.reset();  // outside the lock: its release reaches GetGlobals()

  wl_display* connection = wl_display_connect(kSocketPath);
  if (connection == nullptr) {
    ALOGE("WaylandPlatform: cannot connect to the compositor at %s: %s", kSocketPath,
          strerror(errno));
  } else {
    display = std::shared_ptr<wl_display>(connection, WaylandDeleter());
    registry.reset(wl_display_get_registry(connection));
    wl_registry_add_listener(registry.get(), &registry_listener, globals.get());
    if (wl_display_roundtrip(connection) < 0) {
      ALOGE("WaylandPlatform: the first round trip with the compositor failed: %s",
            strerror(wl_display_get_error(connection)));
    } else {
      connected = true;
    }
  }

  stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  try {
    if (display) {
      dispatching = true;
      waylandDisplayThread = std::thread(&WaylandPlatform::InitWaylandDisplayThread, this);
    }
    androidDisplayThread = std::thread(&WaylandPlatform::InitAndroidDisplayThread, this);
    androidInputThread = std::thread(&WaylandPlatform::InitAndroidInputThread, this);
  } catch (const std::system_error& e) {
    // Threads already running would outlive a platform that never finished constructing.
    dispatching = waylandDisplayThread.joinable();
    StopThreads();
    globals->Release();
    registry.reset();
    display.reset();
    if (stopFd >= 0) close(stopFd);
    throw std::system_error(e.code(), "thread constructor failed");
  }

  ALOGD("WaylandPlatform inited.");
}

WaylandPlatform::~WaylandPlatform() {
  StopThreads();
  {
    std::lock_guard<std::mutex> lock(observersLock);
    observers.clear();
  }
  {
    std::lock_guard<std::mutex> lock(windowsLock);
    windows.clear();
  }
  // Everything made from the connection goes before the connection itself.
  std::shared_ptr<Globals> globals = GetSharedGlobals();
  if (globals && globals->platform == this) globals->Release();
  registry.reset();
  if (display) wl_display_flush(display.get());
  display.reset();
  if (stopFd >= 0) close(stopFd);
}

void WaylandPlatform::StopThreads() {
  // A batch waiting for a reader that is not reading would hold up the display thread.
  std::shared_ptr<Globals> globals = GetSharedGlobals();
  if (globals && globals->platform == this) {
    if (::android::sp<KelInputManager> input = globals->GetInputManager()) input->Close();
  }
  if (waylandDisplayThread.joinable()) {
    uint64_t one = 1;
    if (stopFd < 0 || write(stopFd, &one, sizeof(one)) < 0) {
      // Without the wake-up descriptor, ending the connection ends the dispatch.
      shutdown(wl_display_get_fd(display.get()), SHUT_RDWR);
    }
    waylandDisplayThread.join();
  }
#ifdef KEL_HIDL_ORDERLY_STOP
  if (androidDisplayThread.joinable() || androidInputThread.joinable()) {
    // The pool stays stopped until both threads are out, so a thread that has not joined yet
    // returns at once when it does.
    ::android::hardware::stopRpcThreadpool();
    if (androidDisplayThread.joinable()) androidDisplayThread.join();
    if (androidInputThread.joinable()) androidInputThread.join();
    ::android::hardware::resumeRpcThreadpool();
  }
#else
  // The platform's pool has no stop (only the stand-ins' has): there the two threads serve for
  // the life of the process, as the platform itself does.
  if (androidDisplayThread.joinable()) androidDisplayThread.detach();
  if (androidInputThread.joinable()) androidInputThread.detach();
#endif
}

Globals* WaylandPlatform::GetGlobals() { return GetSharedGlobals().get(); }

std::shared_ptr<Globals> WaylandPlatform::GetSharedGlobals() {
  std::lock_guard<std::mutex> lock(Owner().lock);
  return Owner().current;
}

KelInputManager* WaylandPlatform::GetAndroidInput() {
  Globals* globals = GetGlobals();
  // Globals keeps the manager for the life of the platform.
  return globals ? globals->GetInputManager().get() : nullptr;
}

float WaylandPlatform::GetScaleFactor() {
  Globals* globals = GetGlobals();
  if (globals == nullptr) return 1.0f;
  std::optional<DisplayInfo> info = globals->GetDisplayInfo();
  return info ? info->scale : 1.0f;
}

bool WaylandPlatform::IsReady() const { return displayInfoReady.load() && vsyncTimingReady.load(); }

// The blocking dispatch of the default queue, written out so that the platform's destruction
// can end the wait: the thread leaves when dispatching fails (connection lost, protocol error)
// or when stopFd is signalled.
void WaylandPlatform::InitWaylandDisplayThread() {
  ALOGD("%s", "void peloos::WaylandPlatform::InitWaylandDisplayThread()");
  wl_display* d = display.get();
  const int fd = wl_display_get_fd(d);
  bool stopped = false;
  std::vector<pollfd> fds;
  while (true) {
    if (wl_display_dispatch_pending(d) < 0) break;
    if (wl_display_prepare_read(d) != 0) continue;  // events queued meanwhile: dispatch first
    // A compositor that closed the connection may have sent a protocol error first: a write
    // that finds the connection closed goes on to read it.
    bool unsent = false;
    if (wl_display_flush(d) < 0) {
      if (errno == EAGAIN) {
        unsent = true;
      } else if (errno != EPIPE) {
        wl_display_cancel_read(d);
        break;
      }
    }
    // While the socket is full, room for the rest of the requests also ends the wait; so does a
    // watched fence that signals.
    fds.assign({{fd, static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0}, {stopFd, POLLIN, 0}});
    fenceWatcher->AddPollFds(fds);
    int ready = poll(fds.data(), fds.size(), -1);
    if (ready < 0 && errno == EINTR) {
      wl_display_cancel_read(d);
      continue;
    }
    if (ready < 0 || (fds[1].revents & POLLIN)) {
      wl_display_cancel_read(d);
      stopped = ready >= 0;
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (wl_display_read_events(d) < 0) break;
    } else {
      wl_display_cancel_read(d);  // only room to write, or a fence
    }
    fenceWatcher->Dispatch(fds.data() + 2, fds.size() - 2);
  }
  if (!stopped) LogDisplayError(d);
  dispatching = false;
  ALOGI("wl display thread exited.");
}

bool WaylandPlatform::FlushDisplay(wl_display* d) {
  if (d == nullptr) return false;
  constexpr int kRoomWaitMs = 1000;
  while (wl_display_flush(d) < 0) {
    if (errno != EAGAIN) return false;
    pollfd room = {wl_display_get_fd(d), POLLOUT, 0};
    int ready;
    do {
      ready = poll(&room, 1, kRoomWaitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (room.revents & (POLLERR | POLLHUP))) return false;
  }
  return true;
}

// Why the connection ended: the compositor's protocol error, or the system error.
void WaylandPlatform::LogDisplayError(wl_display* d) {
  const int error = wl_display_get_error(d);
  if (error == EPROTO) {
    const wl_interface* interface = nullptr;
    uint32_t id = 0;
    const uint32_t code = wl_display_get_protocol_error(d, &interface, &id);
    ALOGE("wl display protocol error: interface=%s object=%u code=%u",
          interface ? interface->name : "unknown", id, code);
  } else if (error != 0) {
    ALOGE("wl display error: %s", strerror(error));
  }
}

void WaylandPlatform::InitAndroidDisplayThread() {
  ALOGD("%s", "void peloos::WaylandPlatform::InitAndroidDisplayThread()");
  sp<KelDisplay> kelDisplay = new KelDisplay(this);
  configureRpcThreadpool(1, true /* callerWillJoin */);
  ::android::status_t status = kelDisplay->registerAsService("default");
  if (status != ::android::OK) {
    ALOGE("register display service failed: %d", status);
  }
  ALOGI("android display thread is ready.");
  joinRpcThreadpool();
  ALOGI("android display thread exited.");
  kelDisplay->Detach();
}

void WaylandPlatform::InitAndroidInputThread() {
  ALOGD("%s", "void peloos::WaylandPlatform::InitAndroidInputThread()");
  sp<KelInputManager> inputManager = new KelInputManager();
  if (std::shared_ptr<Globals> globals = GetSharedGlobals()) {
    globals->SetInputManager(inputManager);
  }
  configureRpcThreadpool(1, true /* callerWillJoin */);
  ::android::status_t status = inputManager->registerAsService("default");
  if (status != ::android::OK) {
    ALOGE("register input service failed: %d", status);
  }
  ALOGI("android input thread is ready.");
  joinRpcThreadpool();
  ALOGI("android input thread exited.");
}

void WaylandPlatform::registry_global(void* data, wl_registry* registry, uint32_t name,
                                      const char* interface, uint32_t version) {
  auto* globals = static_cast<Globals*>(data);
  WaylandPlatform* platform = globals->platform;
  ALOGI("[registry] global %d\t version=%d\t '%s'", name, version, interface);
  const std::string_view iface(interface);

  if (iface == wl_compositor_interface.name) {
    globals->compositor.reset(Bind<wl_compositor>(registry, name, &wl_compositor_interface, 3));
  } else if (iface == zwp_linux_dmabuf_v1_interface.name) {
    globals->linuxDmabuf = MakeSharedWayland(
        Bind<zwp_linux_dmabuf_v1>(registry, name, &zwp_linux_dmabuf_v1_interface, 2));
    zwp_linux_dmabuf_v1_add_listener(globals->linuxDmabuf.get(), &linux_dmabuf_listener, globals);
  } else if (iface == wl_subcompositor_interface.name) {
    globals->subcompositor.reset(
        Bind<wl_subcompositor>(registry, name, &wl_subcompositor_interface, 1));
  } else if (iface == wl_output_interface.name) {
    // The first output is the one windows are placed on; later outputs are ignored.
    if (!globals->output) {
      globals->output.reset(Bind<wl_output>(registry, name, &wl_output_interface, 1));
      RequestShellOutputs(globals);
    }
  } else if (iface == zcr_vsync_feedback_v1_interface.name) {
    globals->vsyncFeedback.reset(
        Bind<zcr_vsync_feedback_v1>(registry, name, &zcr_vsync_feedback_v1_interface, 1));
    // Without an output yet, the compositor's default output is asked for.
    globals->vsyncTiming.reset(zcr_vsync_feedback_v1_get_vsync_timing(globals->vsyncFeedback.get(),
                                                                      globals->output.get()));
    if (platform) platform->vsyncTimingReady = globals->vsyncTiming != nullptr;
  } else if (iface == surface_augmenter_interface.name) {
    globals->surfaceAugmenter.reset(
        Bind<surface_augmenter>(registry, name, &surface_augmenter_interface, 3));
  } else if (iface == wp_viewporter_interface.name) {
    globals->viewporter.reset(Bind<wp_viewporter>(registry, name, &wp_viewporter_interface, 1));
  } else if (iface == wp_presentation_interface.name) {
    globals->presentation.reset(
        Bind<wp_presentation>(registry, name, &wp_presentation_interface, 1));
  } else if (iface == wl_seat_interface.name) {
    globals->seat.reset(
        Bind<wl_seat>(registry, name, &wl_seat_interface, std::min<uint32_t>(version, 4)));
    wl_seat_add_listener(globals->seat.get(), &seat_listener, platform);
  } else if (iface == zwp_linux_explicit_synchronization_v1_interface.name) {
    globals->explicitSync.reset(Bind<zwp_linux_explicit_synchronization_v1>(
        registry, name, &zwp_linux_explicit_synchronization_v1_interface, 1));
  } else if (iface == zaura_shell_interface.name) {
    globals->auraOutput.reset();
    globals->auraShell.reset(Bind<zaura_shell>(registry, name, &zaura_shell_interface, 34));
    zaura_shell_add_listener(globals->auraShell.get(), &aura_shell_listener, platform);
    RequestShellOutputs(globals);
  } else if (iface == wl_shell_interface.name) {
    globals->shell.reset(Bind<wl_shell>(registry, name, &wl_shell_interface, 1));
  } else if (iface == zcr_gaming_input_v2_interface.name) {
    WaylandPtr<zcr_gaming_input_v2> gamingInput(
        Bind<zcr_gaming_input_v2>(registry, name, &zcr_gaming_input_v2_interface, 2));
    std::lock_guard<std::mutex> lock(globals->inputsLock);
    std::swap(globals->gamingInput, gamingInput);
  } else if (iface == zcr_remote_shell_v1_interface.name) {
    globals->remoteShellV1.reset(
        Bind<zcr_remote_shell_v1>(registry, name, &zcr_remote_shell_v1_interface, 33));
  } else if (iface == zcr_remote_shell_v2_interface.name) {
    globals->remoteOutput.reset();
    globals->remoteShell.reset(
        Bind<zcr_remote_shell_v2>(registry, name, &zcr_remote_shell_v2_interface, 3));
    zcr_remote_shell_v2_add_listener(globals->remoteShell.get(), &remote_shell_listener, platform);
    RequestShellOutputs(globals);
  } else if (iface == zwp_text_input_manager_v1_interface.name) {
    globals->textInputManager.reset(
        Bind<zwp_text_input_manager_v1>(registry, name, &zwp_text_input_manager_v1_interface, 1));
  }
}

// A shell bound before any wl_output gets its output object as soon as the first output is
// bound, instead of a request that names no output.
void WaylandPlatform::RequestShellOutputs(Globals* globals) {
  if (!globals->output) return;
  if (globals->auraShell && !globals->auraOutput) {
    globals->auraOutput.reset(
        zaura_shell_get_aura_output(globals->auraShell.get(), globals->output.get()));
    zaura_output_add_listener(globals->auraOutput.get(), &aura_output_listener, globals->platform);
  }
  if (globals->remoteShell && !globals->remoteOutput) {
    globals->remoteOutput.reset(
        zcr_remote_shell_v2_get_remote_output(globals->remoteShell.get(), globals->output.get()));
    zcr_remote_output_v2_add_listener(globals->remoteOutput.get(), &remote_output_listener,
                                      globals->platform);
  }
}

void WaylandPlatform::registry_global_remove(void*, wl_registry*, uint32_t name) {
  ALOGI("[registry] global remove name=%d", name);
}

void WaylandPlatform::linux_dmabuf_format(void*, zwp_linux_dmabuf_v1*, uint32_t format) {
  ALOGD("[linux_dmabuf] [%s] %s", DrmHelper::is_drm_format_supported(format) ? "\u2713" : "\u2715",
        DrmHelper::convert_drm_format_to_string(format).c_str());
}

void WaylandPlatform::linux_dmabuf_modifier(void*, zwp_linux_dmabuf_v1*, uint32_t format,
                                            uint32_t modifier_hi, uint32_t modifier_lo) {
  ALOGD("[linux_dmabuf] modifier format=%s modifier_hi=%d modifier_lo=%d",
        DrmHelper::convert_drm_format_to_string(format).c_str(), modifier_hi, modifier_lo);
}

void WaylandPlatform::seat_capabilities(void*, wl_seat* seat, unsigned int capabilities) {
  ALOGI("seat capabilities: %08X", capabilities);
  Globals* globals = GetGlobals();
  if (globals == nullptr) return;
  // A capability that goes away changes nothing; one announced again replaces the object held
  // here, not the one a device object already listens to.
  std::shared_ptr<wl_pointer> pointer, oldPointer;
  std::shared_ptr<wl_keyboard> keyboard, oldKeyboard;
  std::shared_ptr<wl_touch> touch, oldTouch;
  if (capabilities & WL_SEAT_CAPABILITY_POINTER) {
    pointer = MakeSharedWayland(wl_seat_get_pointer(seat));
  }
  if (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) {
    keyboard = MakeSharedWayland(wl_seat_get_keyboard(seat));
  }
  if (capabilities & WL_SEAT_CAPABILITY_TOUCH) {
    touch = MakeSharedWayland(wl_seat_get_touch(seat));
  }
  std::lock_guard<std::mutex> lock(globals->inputsLock);
  if (pointer) oldPointer = std::exchange(globals->pointer, pointer);
  if (keyboard) oldKeyboard = std::exchange(globals->keyboard, keyboard);
  if (touch) oldTouch = std::exchange(globals->touch, touch);
}

void WaylandPlatform::InitInputs() {
  std::shared_ptr<Globals> globals = GetSharedGlobals();
  if (!globals) return;
  std::lock_guard<std::mutex> lock(globals->inputsLock);
  if (!globals->waylandPointer && globals->pointer) {
    globals->waylandPointer = std::make_shared<WaylandPointer>(globals->pointer);
  }
  if (!globals->waylandKeyboard && globals->keyboard) {
    globals->waylandKeyboard = std::make_shared<WaylandKeyboard>(globals->keyboard);
  }
  if (!globals->waylandTouch && globals->touch) {
    globals->waylandTouch = std::make_shared<WaylandTouch>(globals->touch);
  }
  if (!globals->waylandGamepad && globals->gamingInput) {
    // The gamepad object takes the gaming input over.
    std::shared_ptr<zcr_gaming_input_v2> gamingInput(globals->gamingInput.release(),
                                                     WaylandDeleter());
    globals->waylandGamepad = std::make_shared<WaylandGamepad>(gamingInput);
  }
}

void WaylandPlatform::seat_name(void*, wl_seat*, const char* name) { ALOGI("seat name: %s", name); }

}  // namespace peloos
