// The reference compositor draws what it is shown: formats, crops, scales, stacking, positions,
// solid colours and alpha, compared pixel by pixel with pictures computed here from the rules in
// scene_render.h. It also checks dmabuf parameters as a real compositor does, releases buffers
// on request and renders from its program on SIGUSR1.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "expected_pictures.h"
#include "graphic_buffer.h"
#include "host_compositor.h"
#include "image_compare.h"
#include "linux-dmabuf-unstable-v1-client-protocol.h"
#include "remote-shell-unstable-v2-client-protocol.h"
#include "surface-augmenter-client-protocol.h"
#include "test_client.h"
#include "viewporter-client-protocol.h"

namespace kel::testing {
namespace {

struct Plane {
  uint32_t stride;
  // Holds the plane's bytes for all rows, stride bytes per row.
  std::vector<uint8_t> bytes;  // every row
};

// How a sub-surface's viewport crops and scales; -1: unset.
struct View {
  // A negative source[0] leaves the source unset and a non-positive dst_w leaves the destination
  // unset.
  std::array<double, 4> source = {-1, -1, -1, -1};
  int dst_w = -1, dst_h = -1;
};

// Builds windows, sub-surfaces and buffers over a client connection.
class SceneBuilder {
 public:
  // The globals are kept like any other proxy so the destructor frees them last.
  explicit SceneBuilder(TestClient& client) : client_(client) {
    wlc_ = Keep(client_.Bind<wl_compositor>(&wl_compositor_interface, 3));
    subc_ = Keep(client_.Bind<wl_subcompositor>(&wl_subcompositor_interface, 1));
    porter_ = Keep(client_.Bind<wp_viewporter>(&wp_viewporter_interface, 1));
    augmenter_ = Keep(client_.Bind<surface_augmenter>(&surface_augmenter_interface, 3));
    dmabuf_ = Keep(client_.Bind<zwp_linux_dmabuf_v1>(&zwp_linux_dmabuf_v1_interface, 2));
    shell_ = Keep(client_.Bind<zcr_remote_shell_v2>(&zcr_remote_shell_v2_interface, 3));
  }
  ~SceneBuilder() {
    // The connection goes next; only the client's memory is left to free.
    for (auto it = proxies_.rbegin(); it != proxies_.rend(); ++it) wl_proxy_destroy(*it);
    for (int fd : fds_) close(fd);
  }
  SceneBuilder(const SceneBuilder&) = delete;
  SceneBuilder& operator=(const SceneBuilder&) = delete;

  template <typename T>
  T* Keep(T* proxy) {
    proxies_.push_back(reinterpret_cast<wl_proxy*>(proxy));
    return proxy;
  }

  wl_surface* Window(int x, int y, int w, int h) {
    // The remote surface places the window at (x, y) with size w x h in the output; the null
    // output names none.
    wl_surface* surface = Keep(wl_compositor_create_surface(wlc_));
    auto* remote = Keep(zcr_remote_shell_v2_get_remote_surface(shell_, surface, 1));
    zcr_remote_surface_v2_set_bounds_in_output(remote, nullptr, x, y, w, h);
    wl_surface_commit(surface);
    return surface;
  }

  // A sub-surface of parent at (x, y) showing buffer; the parent's commit places it.
  wl_surface* Sub(wl_surface* parent, int x, int y, wl_buffer* buffer, View view = {}) {
    wl_surface* surface = Keep(wl_compositor_create_surface(wlc_));
    wl_subsurface* sub = Keep(wl_subcompositor_get_subsurface(subc_, surface, parent));
    wl_subsurface_set_position(sub, x, y);
    // Desynchronized, so the attach and commit below show the buffer without waiting for a parent
    // commit.
    wl_subsurface_set_desync(sub);
    // A viewport is created only when a source or a destination was given; each of the two is set
    // only when given.
    if (view.source[0] >= 0 || view.dst_w > 0) {
      wp_viewport* viewport = Keep(wp_viewporter_get_viewport(porter_, surface));
      if (view.source[0] >= 0) {
        wp_viewport_set_source(
            viewport, wl_fixed_from_double(view.source[0]), wl_fixed_from_double(view.source[1]),
            wl_fixed_from_double(view.source[2]), wl_fixed_from_double(view.source[3]));
      }
      if (view.dst_w > 0) wp_viewport_set_destination(viewport, view.dst_w, view.dst_h);
    }
    wl_surface_attach(surface, buffer, 0, 0);
    wl_surface_commit(surface);
    return surface;
  }

  wl_buffer* Solid(float r, float g, float b, float a, int w, int h) {
    float rgba[4] = {r, g, b, a};
    // The array points at the stack floats; the request copies them when it is sent, within this
    // call.
    wl_array array = {.size = sizeof(rgba), .alloc = sizeof(rgba), .data = rgba};
    return Keep(surface_augmenter_create_solid_color_buffer(augmenter_, &array, w, h));
  }

  // All planes share the GraphicBuffer's one descriptor with their own offset and stride, and
  // modifier 0.
  wl_buffer* Import(const GraphicBuffer& buffer, uint32_t format) {
    auto* params = zwp_linux_dmabuf_v1_create_params(dmabuf_);
    for (int i = 0; i < buffer.plane_count(); ++i) {
      zwp_linux_buffer_params_v1_add(params, buffer.fd(), i, buffer.offset(i), buffer.stride(i), 0,
                                     0);
    }
    wl_buffer* b =
        zwp_linux_buffer_params_v1_create_immed(params, buffer.width(), buffer.height(), format, 0);
    zwp_linux_buffer_params_v1_destroy(params);
    return Keep(b);
  }

  // A buffer whose planes hold exactly these bytes, one after the other in one memfd.
  wl_buffer* Raw(uint32_t format, int w, int h, const std::vector<Plane>& planes) {
    size_t size = 0;
    for (const Plane& p : planes) size += p.bytes.size();
    const int fd = memfd_create("raw", MFD_CLOEXEC);
    // The memfd stays open until the builder is destroyed.
    fds_.push_back(fd);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    auto* params = zwp_linux_dmabuf_v1_create_params(dmabuf_);
    uint32_t offset = 0;
    for (size_t i = 0; i < planes.size(); ++i) {
      EXPECT_EQ(pwrite(fd, planes[i].bytes.data(), planes[i].bytes.size(), offset),
                static_cast<ssize_t>(planes[i].bytes.size()));
      zwp_linux_buffer_params_v1_add(params, fd, static_cast<uint32_t>(i), offset, planes[i].stride,
                                     0, 0);
      offset += static_cast<uint32_t>(planes[i].bytes.size());
    }
    wl_buffer* b = zwp_linux_buffer_params_v1_create_immed(params, w, h, format, 0);
    zwp_linux_buffer_params_v1_destroy(params);
    return Keep(b);
  }

 private:
  TestClient& client_;
  wl_compositor* wlc_;
  wl_subcompositor* subc_;
  wp_viewporter* porter_;
  surface_augmenter* augmenter_;
  zwp_linux_dmabuf_v1* dmabuf_;
  zcr_remote_shell_v2* shell_;
  std::vector<wl_proxy*> proxies_;
  std::vector<int> fds_;
};

class RenderTest : public ::testing::Test {
 protected:
  static HostCompositorOptions Options() {
    HostCompositorOptions options;
    options.display_width = 64;
    options.display_height = 48;
    return options;
  }

  // The members are declared in the order they are built here, since client_ connects to
  // compositor_ and scene_ uses client_; they are destroyed in reverse.
  RenderTest() : compositor_(Options()), client_(compositor_.ConnectClient()), scene_(client_) {}

  Image Render() {
    // The round trip makes the compositor handle every request first, so Render draws the latest
    // committed state.
    EXPECT_TRUE(client_.Roundtrip());
    EXPECT_TRUE(compositor_.ProtocolErrors().empty());
    return compositor_.Render();
  }
  wl_surface* Window(int x, int y, int w, int h) { return scene_.Window(x, y, w, h); }
  wl_surface* Sub(wl_surface* parent, int x, int y, wl_buffer* buffer, View view = {}) {
    return scene_.Sub(parent, x, y, buffer, view);
  }
  wl_buffer* Solid(float r, float g, float b, float a, int w, int h) {
    return scene_.Solid(r, g, b, a, w, h);
  }
  wl_buffer* Import(const GraphicBuffer& buffer, uint32_t format) {
    return scene_.Import(buffer, format);
  }
  wl_buffer* Raw(uint32_t format, int w, int h, const std::vector<Plane>& planes) {
    return scene_.Raw(format, w, h, planes);
  }

  HostCompositor compositor_;
  TestClient client_;
  SceneBuilder scene_;
};

TEST_F(RenderTest, EachFormatReadsItsBytesTheWayItsFourccSays) {
  struct Case {
    const char* name;
    uint32_t format;
    std::vector<Plane> planes;  // of a 2 x 2 buffer
    Rgba expected;              // at the top left
  };
  // The 8-byte formats read their four bytes low address first: for XR24 the bytes 11 22 33 44
  // give blue 0x11, green 0x22 and red 0x33, and the fourth byte is ignored, giving alpha 255;
  // XB24 and AB24 read red first.
  const std::vector<Case> cases = {
      {"XR24",
       kXrgb8888,
       {{8, {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
       {0x33, 0x22, 0x11, 255}},
      {"AR24",
       kArgb8888,
       {{8, {0x11, 0x22, 0x33, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
       {0x33, 0x22, 0x11, 255}},
      {"XB24",
       kXbgr8888,
       {{8, {0x11, 0x22, 0x33, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
       {0x11, 0x22, 0x33, 255}},
      {"AB24",
       kAbgr8888,
       {{8, {0x11, 0x22, 0x33, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
       {0x11, 0x22, 0x33, 255}},
      // 0x8410: 10000 100000 10000, widened by repeating the top bits
      {"RG16", kRgb565, {{4, {0x10, 0x84, 0, 0, 0, 0, 0, 0}}}, {132, 130, 132, 255}},
      // alpha 3, blue 3, green 1023, red 512: rounded to 8 bits, not cut
      {"AB30",
       kAbgr2101010,
       {{8, {0x00, 0xFE, 0x3F, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
       {128, 255, 1, 255}},
      // red 1.0, green 0.5, blue 0, alpha 1.0 in half floats
      {"AB4H",
       kAbgr16161616f,
       {{16, std::vector<uint8_t>{0x00, 0x3C, 0x00, 0x38, 0x00, 0x00, 0x00, 0x3C, 0, 0, 0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0, 0}}},
       {255, 128, 0, 255}},
      // luma, then one U, V pair for the 2 x 2 block
      {"NV12", kNv12, {{2, {81, 81, 81, 81}}, {2, {90, 240}}}, kRed},
      // luma, then V, then U
      {"YV12", kYvu420, {{2, {41, 41, 41, 41}}, {1, {110}}, {1, {240}}}, kBlue},
  };
  wl_surface* window = Window(0, 0, 2, 2);
  // Created with no buffer; each loop pass attaches a new buffer to this same surface.
  wl_surface* surface = Sub(window, 0, 0, nullptr);
  // The window's commit places the sub-surface.
  wl_surface_commit(window);
  for (const Case& c : cases) {
    // Each pass makes a new memfd through Raw, kept open by the builder until the test ends.
    wl_surface_attach(surface, Raw(c.format, 2, 2, c.planes), 0, 0);
    wl_surface_commit(surface);
    EXPECT_EQ(Render().At(0, 0), c.expected) << c.name;
  }
}

TEST_F(RenderTest, WindowsAndTheirSubSurfacesInStackingOrderCroppedAndScaled) {
  // Window A at (4, 2); B at (30, 12), made later, so on top of A.
  wl_surface* a = Window(4, 2, 40, 30);
  wl_surface* b = Window(30, 12, 30, 20);

  // A1: a red solid colour 20 x 10 at A's origin.
  Sub(a, 0, 0, Solid(1, 0, 0, 1, 20, 10));
  // A2: columns of two pixels green, blue, white, yellow; the middle two shown twice as large.
  auto columns = GraphicBuffer::Create({.width = 8, .height = 4, .format = kXrgb8888});
  Image picture(8, 4, kGreen);
  picture.FillRect(2, 0, 2, 4, kBlue);
  picture.FillRect(4, 0, 2, 4, kWhite);
  picture.FillRect(6, 0, 2, 4, kYellow);
  ASSERT_TRUE(columns->Fill(picture));
  // Source x 2 to 6 takes the blue and white columns, 4 x 4 pixels, scaled to 8 x 8 at A's (10,
  // 5), screen (14, 7).
  Sub(a, 10, 5, Import(*columns, kXrgb8888), {.source = {2, 0, 4, 4}, .dst_w = 8, .dst_h = 8});
  // A3: YV12, red left and blue right, shrunk to half, over A1's right end.
  auto yv12 = GraphicBuffer::Create({.width = 4, .height = 4, .format = kYvu420});
  std::vector<uint8_t> y(16), u(4), v(4);
  for (int i = 0; i < 16; ++i) y[i] = (i % 4) < 2 ? kYuvRed.y : kYuvBlue.y;
  for (int i = 0; i < 4; ++i) {
    u[i] = i % 2 == 0 ? kYuvRed.u : kYuvBlue.u;
    v[i] = i % 2 == 0 ? kYuvRed.v : kYuvBlue.v;
  }
  ASSERT_TRUE(yv12->FillYuv(y, u, v));
  // 4 x 4 shrunk to 2 x 2 at screen (22, 10): one column from the red half and one from the blue.
  Sub(a, 18, 8, Import(*yv12, kYvu420), {.dst_w = 2, .dst_h = 2});
  // A4: NV12 grey over white rows, its source starting at row 1 and shown at its source size.
  auto nv12 = GraphicBuffer::Create({.width = 4, .height = 4, .format = kNv12});
  std::vector<uint8_t> ny(16), nu(4, 128), nv(4, 128);
  for (int i = 0; i < 16; ++i) ny[i] = i < 8 ? kYuvGrey.y : kYuvWhite.y;
  ASSERT_TRUE(nv12->FillYuv(ny, nu, nv));
  // No destination, so the 4 x 3 source shows at that size from screen (4, 22): row 1 of the
  // buffer is grey, rows 2 and 3 are white.
  Sub(a, 0, 20, Import(*nv12, kNv12), {.source = {0, 1, 4, 3}});
  // A5: half-transparent blue across A1's lower half and beyond.
  Sub(a, 2, 6, Solid(0, 0, 1, 0.5f, 30, 6));
  wl_surface_commit(a);
  // B1: green, partly over A.
  Sub(b, 0, 0, Solid(0, 1, 0, 1, 30, 20));
  wl_surface_commit(b);

  Image expected(64, 48, kBlack);
  expected.FillRect(4, 2, 20, 10, kRed);   // A1
  expected.FillRect(14, 7, 4, 8, kBlue);   // A2: blue columns doubled
  expected.FillRect(18, 7, 4, 8, kWhite);  // A2: white columns doubled
  expected.Set(22, 10, kRed);              // A3: one pixel from each half
  expected.Set(22, 11, kRed);
  expected.Set(23, 10, kBlue);
  expected.Set(23, 11, kBlue);
  expected.FillRect(4, 22, 4, 1, kGrey);   // A4: source row 1 is grey
  expected.FillRect(4, 23, 4, 2, kWhite);  // rows 2 and 3 white
  for (int yy = 8; yy < 14; ++yy) {        // A5 over whatever lies below
    // A5 covers screen x 6 to 35 and y 8 to 13, blended with half alpha over what the earlier
    // steps put there.
    for (int xx = 6; xx < 36; ++xx) expected.Set(xx, yy, Over(expected.At(xx, yy), kBlue, 128));
  }
  // B was made after A, so B1 covers A5 where they overlap at x 30 to 35, y 12 and 13.
  expected.FillRect(30, 12, 30, 20, kGreen);  // B1, over A5
  EXPECT_TRUE(ImagesEqual(Render(), expected, "windows_and_sub_surfaces"));
}

TEST_F(RenderTest, BufferPixelsArePremultipliedAndSolidColoursStraight) {
  wl_surface* window = Window(0, 0, 4, 1);
  Sub(window, 0, 0, Solid(1, 1, 1, 1, 4, 1));
  // Half-opaque red, premultiplied: (128, 0, 0, 128).
  Sub(window, 0, 0, Raw(kArgb8888, 1, 1, {{4, {0x00, 0x00, 0x80, 0x80}}}));
  // Straight alpha: red at alpha 0.5 over white, and fully transparent.
  Sub(window, 1, 0, Solid(1, 0, 0, 0.5f, 1, 1));
  // Alpha 0 leaves the white below unchanged.
  Sub(window, 2, 0, Solid(0, 0, 1, 0, 1, 1));
  wl_surface_commit(window);
  Image expected(64, 48, kBlack);
  expected.Set(0, 0, {255, 127, 127, 255});  // 128 + (255 * 127 + 127) / 255 = 255
  expected.Set(1, 0, Over(kWhite, kRed, 128));
  expected.Set(2, 0, kWhite);
  // Only the white solid covers column 3.
  expected.Set(3, 0, kWhite);
  EXPECT_TRUE(ImagesEqual(Render(), expected, "alpha"));
}

TEST_F(RenderTest, RenderPngWritesTheRender) {
  wl_surface* window = Window(10, 10, 5, 5);
  Sub(window, 0, 0, Solid(0, 0, 1, 1, 5, 5));
  wl_surface_commit(window);
  const Image render = Render();
  char path[] = "/tmp/kel-render-XXXXXX.png";
  // The suffix length 4 keeps the .png ending while the six X are replaced; the empty file is then
  // overwritten by RenderPng.
  const int fd = mkstemps(path, 4);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(compositor_.RenderPng(path));
  std::optional<Image> png = ReadPng(path);
  unlink(path);
  ASSERT_TRUE(png);
  // The PNG must hold exactly the in-memory render; the window at (10, 10) makes (12, 12) blue.
  EXPECT_EQ(*png, render);
  EXPECT_EQ(png->At(12, 12), kBlue);
}

void CountRelease(void* data, wl_buffer*) { ++*static_cast<int*>(data); }
const wl_buffer_listener kCountingListener = {.release = CountRelease};

TEST_F(RenderTest, ReleasesOnReplacementAndOnRequest) {
  wl_surface* window = Window(0, 0, 4, 4);
  wl_buffer* first = Solid(1, 0, 0, 1, 4, 4);
  wl_buffer* second = Solid(0, 1, 0, 1, 4, 4);
  int first_releases = 0, second_releases = 0;
  wl_buffer_add_listener(first, &kCountingListener, &first_releases);
  wl_buffer_add_listener(second, &kCountingListener, &second_releases);
  wl_surface* surface = Sub(window, 0, 0, first);
  wl_surface_commit(window);
  ASSERT_TRUE(client_.Roundtrip());
  EXPECT_EQ(first_releases, 0);
  wl_surface_attach(surface, second, 0, 0);
  wl_surface_commit(surface);
  ASSERT_TRUE(client_.Roundtrip());
  // Replacing the shown buffer releases the first, while the second, now shown, is not released.
  EXPECT_EQ(first_releases, 1);
  EXPECT_EQ(second_releases, 0);

  EXPECT_TRUE(compositor_.ReleaseBuffer(wl_proxy_get_id(reinterpret_cast<wl_proxy*>(second))));
  // ReleaseBuffer refuses an id that is not a buffer, here a surface, and an id with no object.
  EXPECT_FALSE(compositor_.ReleaseBuffer(wl_proxy_get_id(reinterpret_cast<wl_proxy*>(window))));
  EXPECT_FALSE(compositor_.ReleaseBuffer(9999));
  ASSERT_TRUE(client_.Roundtrip());
  EXPECT_EQ(second_releases, 1);
}

// Each case gets a client of its own: the error ends its connection.
TEST(DmabufParamsTest, RefusesWhatARealCompositorRefuses) {
  struct Case {
    const char* name;
    uint32_t error;
    int width;
    int height;
    uint32_t format;
    std::vector<std::array<uint32_t, 3>> planes;  // index, offset, stride
  };
  // "rows beyond the end" needs 5 rows of stride 16 = 80 bytes of a 64-byte memfd; "offset at the
  // end" starts at byte 64 with nothing left for one pixel; "gap" gives YV12 planes 0 and 2
  // without plane 1.
  const std::vector<Case> cases = {
      {"no planes", ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INCOMPLETE, 4, 4, kXrgb8888, {}},
      {"NV12 without chroma",
       ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INCOMPLETE,
       4,
       4,
       kNv12,
       {{0, 0, 4}}},
      {"gap", ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INCOMPLETE, 4, 4, kYvu420, {{0, 0, 4}, {2, 0, 2}}},
      {"index 4", ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_PLANE_IDX, 4, 4, kXrgb8888, {{4, 0, 16}}},
      {"same plane twice",
       ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_PLANE_SET,
       4,
       4,
       kXrgb8888,
       {{0, 0, 16}, {0, 0, 16}}},
      {"not announced",
       ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INVALID_FORMAT,
       4,
       4,
       Fourcc('Y', 'U', 'Y', 'V'),
       {{0, 0, 16}}},
      {"no width",
       ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INVALID_DIMENSIONS,
       0,
       4,
       kXrgb8888,
       {{0, 0, 16}}},
      {"rows beyond the end",
       ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_OUT_OF_BOUNDS,
       4,
       5,
       kXrgb8888,
       {{0, 0, 16}}},
      {"offset at the end",
       ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_OUT_OF_BOUNDS,
       1,
       1,
       kXrgb8888,
       {{0, 64, 4}}},
  };
  HostCompositor compositor;
  const int fd = memfd_create("plane", MFD_CLOEXEC);
  ASSERT_EQ(ftruncate(fd, 64), 0);  // 4 rows of 4 XR24 pixels
  for (const Case& c : cases) {
    TestClient client(compositor.ConnectClient());
    auto* dmabuf = client.Bind<zwp_linux_dmabuf_v1>(&zwp_linux_dmabuf_v1_interface, 2);
    auto* params = zwp_linux_dmabuf_v1_create_params(dmabuf);
    for (const auto& p : c.planes)
      zwp_linux_buffer_params_v1_add(params, fd, p[0], p[1], p[2], 0, 0);
    wl_buffer* buffer =
        zwp_linux_buffer_params_v1_create_immed(params, c.width, c.height, c.format, 0);
    // The error ends this client's connection, so the round trip fails; the compositor keeps
    // serving new clients.
    EXPECT_FALSE(client.Roundtrip()) << c.name;
    const std::vector<std::string> errors = compositor.ProtocolErrors();
    ASSERT_FALSE(errors.empty()) << c.name;
    // Errors accumulate on the one compositor, so only the newest one belongs to this case.
    EXPECT_NE(errors.back().find("zwp_linux_buffer_params_v1@"), std::string::npos)
        << errors.back();
    // The numeric error code sits between ": " separators in the recorded error.
    EXPECT_NE(errors.back().find(": " + std::to_string(c.error) + ": "), std::string::npos)
        << c.name << ": " << errors.back();
    wl_buffer_destroy(buffer);
    zwp_linux_buffer_params_v1_destroy(params);
    zwp_linux_dmabuf_v1_destroy(dmabuf);
  }
  // The same parameters, right: a buffer and no error.
  const size_t errors_before = compositor.ProtocolErrors().size();
  TestClient client(compositor.ConnectClient());
  auto* dmabuf = client.Bind<zwp_linux_dmabuf_v1>(&zwp_linux_dmabuf_v1_interface, 2);
  auto* params = zwp_linux_dmabuf_v1_create_params(dmabuf);
  zwp_linux_buffer_params_v1_add(params, fd, 0, 0, 16, 0, 0);
  wl_buffer* buffer = zwp_linux_buffer_params_v1_create_immed(params, 4, 4, kXrgb8888, 0);
  zwp_linux_buffer_params_v1_destroy(params);
  EXPECT_TRUE(client.Roundtrip());
  EXPECT_EQ(compositor.ProtocolErrors().size(), errors_before);
  wl_buffer_destroy(buffer);
  zwp_linux_dmabuf_v1_destroy(dmabuf);
  close(fd);
}

// Reads the program's standard error until a line contains text.
bool ReadUntil(int fd, const std::string& text, std::string& seen) {
  char chunk[256];
  // seen keeps everything read so far, so a later call also finds text that arrived during an
  // earlier one and returns without reading.
  while (seen.find(text) == std::string::npos) {
    pollfd p = {fd, POLLIN, 0};
    // Waits up to 10 seconds for output; a timeout, a poll error, end of file or a read error all
    // give false.
    if (poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) return false;
    seen.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

int ConnectTo(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is copied with its terminating null.
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(HostCompositorProgramTest, WritesWhatItShowsToTheScreenshotOnSigusr1) {
  char dir[] = "/tmp/kel-compositor-program-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string socket_path = std::string(dir) + "/wayland-0";
  const std::string png = std::string(dir) + "/shot.png";
  int err[2];
  // Both ends are close-on-exec; dup2 in the child gives fd 2 a copy without that flag, so only
  // standard error reaches the program.
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    execl(KEL_HOST_COMPOSITOR_PROGRAM, KEL_HOST_COMPOSITOR_PROGRAM, "--socket", socket_path.c_str(),
          "--width", "32", "--height", "24", "--screenshot", png.c_str(), nullptr);
    // Reached only if execl fails; 127 marks that to the parent.
    _exit(127);
  }
  // Closing the parent's write end lets ReadUntil see end of file once the program exits.
  close(err[1]);
  std::string seen;
  // The program prints this once its socket exists, so connecting after it cannot race the listen.
  ASSERT_TRUE(ReadUntil(err[0], "listening on", seen)) << seen;
  {
    TestClient client(ConnectTo(socket_path));
    SceneBuilder scene(client);
    wl_surface* window = scene.Window(2, 3, 4, 4);
    scene.Sub(window, 0, 0, scene.Solid(1, 0, 0, 1, 4, 4));
    wl_surface_commit(window);
    ASSERT_TRUE(client.Roundtrip());

    kill(pid, SIGUSR1);
    // SIGUSR1 makes the program write the screenshot and print its path and size.
    EXPECT_TRUE(ReadUntil(err[0], "wrote " + png + " (32x24)", seen)) << seen;
  }
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // SIGTERM must end the program normally with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(err[0]);

  Image expected(32, 24, kBlack);
  // The 4 x 4 red window at (2, 3) on the 32 x 24 black screen.
  expected.FillRect(2, 3, 4, 4, kRed);
  std::optional<Image> shot = ReadPng(png);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(ImagesEqual(*shot, expected, "program_screenshot"));
  unlink(png.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace kel::testing
