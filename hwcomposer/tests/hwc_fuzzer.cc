// prepare and set of the composer device over arbitrary layer lists: names (task names, system
// overlays, raw bytes filling all 128), composition types, flags, and buffer handles that are
// missing, valid, or malformed (wrong plane counts, too few words, descriptors that are closed
// or -1), on a platform connected to the reference compositor in this process. The device must
// neither crash nor read past a record, and nothing it sends may make the compositor end the
// connection with a protocol error (that would end the whole Android desktop): such an input
// stops the run.
//
// Built with libFuzzer in the KEL_FUZZ build (hwc_fuzzer); otherwise the test suite runs it over
// KEL_HWC_FUZZ_RUNS pseudo-random inputs (2000 unless set).

#include <cutils/native_handle.h>
#include <fcntl.h>
#include <hardware/hwcomposer.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vendor/kel/display/1.0/IKelDisplay.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "graphic_buffer.h"
#include "host_compositor.h"
#include "hwcomposer.h"
#include "platform_sync.h"
#include "wayland_platform.h"

namespace {

using kel::testing::GraphicBuffer;
using kel::testing::HostCompositor;

// Reads the input as a stream of small numbers; zeros once it runs out.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  int32_t Int(int32_t lo, int32_t hi) {
    uint32_t v = Byte() | (Byte() << 8) | (Byte() << 16);
    return lo + static_cast<int32_t>(v % static_cast<uint32_t>(hi - lo + 1));
  }
  bool Empty() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class Session {
 public:
  Session() {
    kel::testing::HostCompositorOptions options;
    options.display_width = 640;
    options.display_height = 400;
    compositor_ = std::make_unique<HostCompositor>(options);
    for (int i = 0; i < 3; ++i) {
      pool_.push_back(GraphicBuffer::Create(
          {.id = static_cast<uint32_t>(500 + i),
           .width = 32 + 16 * i,
           .height = 24,
           .format = i == 2 ? kel::testing::kAndroidNv12 : kel::testing::kXrgb8888}));
    }
    // A number that names nothing and that no other thread is handed meanwhile: open() gives the
    // lowest free number, and this one lies far above what the process holds.
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    closedFd_ = fcntl(null_fd, F_DUPFD_CLOEXEC, 900);
    close(null_fd);
    close(closedFd_);
    Open();
  }

  void Open() {
    compositor_->ExportClientSocket();
    hw_device_t* common = nullptr;
    if (peloos::hwc_device_open(&HAL_MODULE_INFO_SYM.common, HWC_HARDWARE_COMPOSER, &common) != 0) {
      abort();
    }
    device_ = reinterpret_cast<hwc_composer_device_1_t*>(common);
    auto display = vendor::kel::display::V1_0::IKelDisplay::getService("default");
    for (int task = 1; task <= 4; ++task) {
      display->updateWindowState(task, 0, "t" + std::to_string(task), "T", 40 * task, 30 * task,
                                 40 * task + 300, 30 * task + 200, false, 1);
    }
    display->updateWindowStateDone();
  }

  void Frame(Input& in) {
    const size_t count = in.Byte() % 12;
    std::vector<uint64_t> storage(
        (sizeof(hwc_display_contents_1_t) + (count + 1) * sizeof(hwc_layer_1_t) + 7) / 8, 0);
    auto* list = reinterpret_cast<hwc_display_contents_1_t*>(storage.data());
    list->retireFenceFd = -1;
    list->numHwLayers = count + 1;
    std::vector<native_handle_t*> handles;
    for (size_t i = 0; i <= count; ++i) {
      hwc_layer_1_t& layer = list->hwLayers[i];
      Name(in, layer.name);
      const uint8_t type = in.Byte();
      layer.compositionType = type < 240 ? type % 6 : static_cast<int32_t>(type) - 250;
      layer.flags = in.Byte() % 4 == 0 ? in.Byte() & 3 : 0;
      if (layer.compositionType == HWC_BACKGROUND && in.Byte() % 2) {
        layer.backgroundColor = {in.Byte(), in.Byte(), in.Byte(), in.Byte()};
      } else {
        layer.handle = Handle(in, handles);
      }
      layer.transform = in.Byte() % 8;
      layer.blending = in.Byte() % 2 ? HWC_BLENDING_PREMULT : HWC_BLENDING_NONE;
      layer.sourceCropi = {Coord(in, -64, 640), Coord(in, -64, 640), Coord(in, -64, 640),
                           Coord(in, -64, 640)};
      layer.displayFrame = {Coord(in, -2048, 2048), Coord(in, -2048, 2048), Coord(in, -2048, 2048),
                            Coord(in, -2048, 2048)};
      layer.planeAlpha = in.Byte();
      layer.acquireFenceFd = in.Byte() % 3 == 0 ? dup(pool_[0]->fd()) : -1;
      layer.releaseFenceFd = -1;
    }
    hwc_display_contents_1_t* displays[] = {list};
    device_->prepare(device_, 1, displays);
    device_->set(device_, 1, displays);
    for (size_t i = 0; i <= count; ++i) {
      if (list->hwLayers[i].acquireFenceFd != -1) abort();  // every fence is the device's to close
      if (list->hwLayers[i].releaseFenceFd >= 0) close(list->hwLayers[i].releaseFenceFd);
    }
    for (native_handle_t* h : handles) native_handle_delete(h);

    // Keep the compositor's record short and the connection drained.
    if (++frames_ % 32 == 0) {
      peloos::WaylandPlatform* platform = peloos::WaylandPlatform::GetGlobals()->platform;
      const bool synced = kel::testing::SyncRequests(*platform, *compositor_);
      if (!synced || !compositor_->ProtocolErrors().empty()) {
        for (const std::string& error : compositor_->ProtocolErrors())
          fprintf(stderr, "hwc_fuzzer: protocol error: %s\n", error.c_str());
        // An error the Wayland library itself posted (an unknown object, arguments it could
        // not read) is seen only by the client.
        wl_display* display = platform->display.get();
        const wl_interface* interface = nullptr;
        uint32_t id = 0;
        const uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
        fprintf(stderr, "hwc_fuzzer: %s; connection error %d, protocol error %u on %s@%u\n",
                synced ? "synced" : "the compositor did not see the sync",
                wl_display_get_error(display), code, interface ? interface->name : "-", id);
        abort();
      }
      compositor_->ClearRequests();
    }
  }

 private:
  // Mostly a coordinate near the display, sometimes one at the edges of what an int or Wayland's
  // 24.8 fixed point holds.
  static int32_t Coord(Input& in, int32_t lo, int32_t hi) {
    static const int32_t kEdges[] = {
        INT32_MIN, INT32_MAX,  INT32_MIN + 1, INT32_MAX - 1, (1 << 23) - 1,
        1 << 23,   -(1 << 23), (1 << 22) + 7, (1 << 24) + 3, -(1 << 24),
        0,         1};
    const uint8_t pick = in.Byte();
    if (pick >= 224) return kEdges[pick % (sizeof(kEdges) / sizeof(kEdges[0]))];
    return in.Int(lo, hi);
  }

  void Name(Input& in, char (&name)[128]) {
    static const char* const kOverlays[] = {"PointerLocation", "RefreshRateOverlay", "Sprite"};
    std::string text;
    switch (in.Byte() % 5) {
      case 0:
      case 1:
        text = "KelLayer-" + std::to_string(in.Int(-2, 5)) + "#app" +
               (in.Byte() % 4 ? "#" + std::to_string(in.Byte()) : "");
        break;
      case 2:
        text = kOverlays[in.Byte() % 3];
        break;
      case 3:  // raw bytes, possibly filling the field without a NUL
        for (size_t n = in.Byte() % 129, i = 0; i < n; ++i) text += static_cast<char>(in.Byte());
        break;
      default:
        text = "KelLayer-" + std::to_string(in.Int(-100000, 100000));
        for (size_t n = in.Byte() % 120, i = 0; i < n; ++i) text += "#a"[in.Byte() % 2];
        break;
    }
    memset(name, 0, sizeof(name));
    memcpy(name, text.data(), std::min(text.size(), sizeof(name)));
  }

  buffer_handle_t Handle(Input& in, std::vector<native_handle_t*>& handles) {
    const uint8_t kind = in.Byte() % 4;
    if (kind == 0) return nullptr;
    const GraphicBuffer& buffer = *pool_[in.Byte() % pool_.size()];
    if (kind == 1) return buffer.handle();
    // A copy of a valid handle with some of its words changed, or a handle of other counts.
    const native_handle_t* valid = buffer.handle();
    const int numFds = kind == 2 ? valid->numFds : in.Byte() % 7;
    const int numInts = kind == 2 ? valid->numInts : in.Byte() % 40;
    native_handle_t* h = native_handle_create(numFds, numInts);
    if (h == nullptr) return nullptr;
    handles.push_back(h);
    for (int i = 0; i < numFds + numInts; ++i) {
      h->data[i] = i < valid->numFds + valid->numInts ? valid->data[i] : 0;
    }
    for (int changes = in.Byte() % 4; changes > 0 && numFds + numInts > 0; --changes) {
      const int at = in.Byte() % (numFds + numInts);
      switch (in.Byte() % 4) {
        case 0:
          h->data[at] = -1;
          break;
        case 1:
          h->data[at] = closedFd_;
          break;
        case 2:
          h->data[at] = in.Int(0, 8);  // a small plane count, offset or size
          break;
        default:
          h->data[at] = in.Int(-1000000, 1000000);
          break;
      }
    }
    // Descriptors may only name the pool's memfds, -1 or a closed number.
    for (int i = 0; i < numFds; ++i) {
      bool known = h->data[i] == -1 || h->data[i] == closedFd_;
      for (const auto& b : pool_) known = known || h->data[i] == b->fd();
      if (!known) h->data[i] = buffer.fd();
    }
    return h;
  }

  std::unique_ptr<HostCompositor> compositor_;
  std::vector<std::unique_ptr<GraphicBuffer>> pool_;
  hwc_composer_device_1_t* device_ = nullptr;
  int closedFd_ = -1;
  uint64_t frames_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Session* session = new Session();  // lives for the process, as the composer does
  Input in(data, size);
  do {
    session->Frame(in);
  } while (!in.Empty());
  return 0;
}

#ifndef KEL_LIBFUZZER
int main() {
  const char* runs = getenv("KEL_HWC_FUZZ_RUNS");
  const int count = runs != nullptr && atoi(runs) > 0 ? atoi(runs) : 2000;
  std::mt19937 random(12);
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> input(random() % 1024);
    for (uint8_t& b : input) b = static_cast<uint8_t>(random());
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  printf("hwc_fuzzer: %d inputs\n", count);
  return 0;
}
#endif
