/*
 * Drives a window's LayerProcessor with hwc layers against the reference compositor and checks
 * what it sends: the Wayland requests in order and with their arguments, the buffers it caches per
 * sub-surface, its log lines and the picture the compositor renders. Each test marks the request
 * stream with Mark(), runs frames, then reads what followed the mark through Sent, SentNames and
 * CountSent. Tests that look inside the processor take its lock before reading subSurfaces or
 * buffers, because buffer releases are handled on the display thread. Restart tears down and
 * starts again with other compositor options, such as held buffers or missing globals.
 */
#include "layer_processor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "expected_pictures.h"
#include "image_compare.h"
#include "layer_fixture.h"

namespace peloos {
namespace {

using kel::testing::GraphicBuffer;
using kel::testing::HostCompositorOptions;
using kel::testing::Image;
using kel::testing::ImagesEqual;
using kel::testing::kAndroidNv12;
using kel::testing::kAndroidYv12;
using kel::testing::kBlack;
using kel::testing::kBlue;
using kel::testing::kGreen;
using kel::testing::kRed;
using kel::testing::kWhite;
using kel::testing::kXrgb8888;
using kel::testing::Request;
using kel::testing::Rgba;
using kel::testing::WireArg;

// Log levels passed to log.Find and log.Contains to pick out the processor's warning and error
// lines.
constexpr int kWarn = 5;
constexpr int kError = 6;

// Protocol object id of a proxy, the same number the compositor records in object_id and in Id()
// arguments.
uint32_t Id(void* proxy) { return wl_proxy_get_id(static_cast<wl_proxy*>(proxy)); }

// The six requests that show a sub-surface's content.
const std::vector<std::string> kShow = {
    "wl_subsurface.set_position", "wl_subsurface.set_desync", "wl_surface.set_buffer_transform",
    "wl_surface.attach",          "wl_surface.damage",        "wl_surface.commit"};
// A new sub-surface with its viewport.
const std::vector<std::string> kMake = {
    "wl_compositor.create_surface", "wl_subcompositor.get_subsurface", "wp_viewporter.get_viewport",
    "wp_viewport.set_source", "wp_viewport.set_destination"};

// Joins request-name lists in order, so an expected sequence can be built from kMake, kShow and
// single requests.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Reads a wire array argument as floats, dropping trailing bytes that do not fill a whole float;
// used for a solid colour buffer's colour array.
std::vector<float> Floats(const WireArg& array) {
  std::vector<float> f(array.array.size() / sizeof(float));
  memcpy(f.data(), array.array.data(), f.size() * sizeof(float));
  return f;
}

class LayerProcessorTest : public LayerFixture {
 protected:
  // TearDown drops this fixture's windows and runs the platform fixture's teardown, so Start
  // begins a fresh connection with the new options.
  void Restart(HostCompositorOptions options) {
    TearDown();
    Start(options);
  }
  // The ids the processor's first sub-surface caches, oldest first.
  static std::vector<uint32_t> CachedIds(LayerProcessor& processor, size_t sub = 0) {
    // The lock is held while the list is read, because releases handled on the display thread
    // change it.
    std::lock_guard<std::mutex> guard(processor.lock);
    std::vector<uint32_t> ids;
    // at() throws if the processor has no sub-surface at that index, which fails the test instead
    // of reading past the list.
    for (const auto& b : processor.subSurfaces.at(sub)->buffers) ids.push_back(b->id);
    return ids;
  }
};

TEST_F(LayerProcessorTest, ShowsAnOverlayAndABackgroundLayerWithTheirRequestsInOrder) {
  auto window = MakeWindow(12, "app", {100, 40, 400, 300});
  auto nv12 = GraphicBuffer::Create(
      {.id = 7, .width = 16, .height = 8, .format = kAndroidNv12, .first_offset = 64});
  ASSERT_TRUE(nv12);
  const uint64_t mark = Mark();
  Frame(window, {Overlay(*nv12, {2, 1, 14, 7}, {100, 50, 300, 250}),
                 Background({10, 20, 30, 40}, 128, {110, 60, 150, 80})});

  // The overlay comes first: a new sub-surface, then the dmabuf import with one add per plane
  // (NV12 has two), then the show. The background then gets its own sub-surface and a solid colour
  // buffer. The window's surface commits last.
  EXPECT_EQ(SentNames(mark),
            Concat({kMake,
                    {"zwp_linux_dmabuf_v1.create_params", "zwp_linux_buffer_params_v1.add",
                     "zwp_linux_buffer_params_v1.add", "zwp_linux_buffer_params_v1.create_immed",
                     "zwp_linux_buffer_params_v1.destroy"},
                    kShow,
                    kMake,
                    {"surface_augmenter.create_solid_color_buffer"},
                    kShow,
                    {"wl_surface.commit"}}));
  const std::vector<Request> sent = Sent(mark);
  // 5 + 5 (import) + 6 + 5 + 1 + 6 + 1 = 29 requests; the indexes below count through this
  // sequence, e.g. sent[3] is the overlay's set_source and sent[8] its create_immed.
  ASSERT_EQ(sent.size(), 29u);
  const uint32_t parent = Id(window->surface.get());
  // The overlay: its sub-surface under the window's surface, cropped and placed relative to
  // the window's bounds.
  const uint32_t surface = sent[0].args[0].Id();
  EXPECT_EQ(sent[1].args[1].Id(), surface);
  EXPECT_EQ(sent[1].args[2].Id(), parent);
  // The source is the crop as x, y, width, height: {2, 1, 14, 7} gives 14 - 2 = 12 by 7 - 1 = 6.
  EXPECT_EQ(sent[3].ToString().substr(sent[3].ToString().find('(')), "(2, 1, 12, 6)");
  // The destination is the frame's size: 300 - 100 = 200 by 250 - 50 = 200.
  EXPECT_EQ(sent[4].args[0].Int(), 200);
  EXPECT_EQ(sent[4].args[1].Int(), 200);
  // sent[6] and sent[7] are the two adds; each carries the plane index, the buffer's own offset
  // and stride for that plane, and zero in both modifier halves.
  for (int plane = 0; plane < 2; ++plane) {
    const Request& add = sent[6 + plane];
    EXPECT_EQ(add.args[1].Uint(), static_cast<uint32_t>(plane));
    EXPECT_EQ(add.args[2].Uint(), nv12->offset(plane));
    EXPECT_EQ(add.args[3].Uint(), nv12->stride(plane));
    EXPECT_EQ(add.args[4].Uint(), 0u);
    EXPECT_EQ(add.args[5].Uint(), 0u);
  }
  // Android's NV12 code is imported as DRM's.
  EXPECT_EQ(sent[8].args[1].Int(), 16);
  // create_immed carries the buffer's 16 x 8 size and zero flags.
  EXPECT_EQ(sent[8].args[2].Int(), 8);
  EXPECT_EQ(sent[8].args[3].Uint(), 0x3231564Eu);
  EXPECT_EQ(sent[8].args[4].Uint(), 0u);
  EXPECT_EQ(sent[10].args[0].Int(), 0);   // 100 - 100
  EXPECT_EQ(sent[10].args[1].Int(), 10);  // 50 - 40
  EXPECT_EQ(sent[12].args[0].Int(), 0);   // normal transform
  // The attach goes to the overlay's sub-surface and names the wl_buffer that create_immed made.
  EXPECT_EQ(sent[13].object_id, surface);
  EXPECT_EQ(sent[13].args[0].Id(), sent[8].args[0].Id());
  // Damage covers the whole 200 x 200 destination, not the crop.
  EXPECT_EQ(sent[14].ToString().substr(sent[14].ToString().find('(')), "(0, 0, 200, 200)");
  EXPECT_EQ(sent[15].object_id, surface);
  // The background: its frame is the crop, its colour the three bytes and the plane alpha.
  EXPECT_EQ(sent[19].ToString().substr(sent[19].ToString().find('(')), "(10, 20, 40, 20)");
  // The bytes 10, 20 and 30 are scaled by 1/255; the fourth float is the plane alpha 128, not the
  // colour's own alpha byte 40.
  EXPECT_EQ(Floats(sent[21].args[1]),
            (std::vector<float>{static_cast<float>(10 / 255.0), static_cast<float>(20 / 255.0),
                                static_cast<float>(30 / 255.0), static_cast<float>(128 / 255.0)}));
  // The solid colour buffer is made at the frame's size, 40 by 20, and its sub-surface is placed
  // at 110 - 100 = 10, 60 - 40 = 20.
  EXPECT_EQ(sent[21].args[2].Int(), 40);
  EXPECT_EQ(sent[21].args[3].Int(), 20);
  EXPECT_EQ(sent[22].args[0].Int(), 10);
  EXPECT_EQ(sent[22].args[1].Int(), 20);
  EXPECT_EQ(sent[25].args[0].Id(), sent[21].args[0].Id());
  // The last commit goes to the window's own surface, after both sub-surfaces have committed.
  EXPECT_EQ(sent[28].object_id, parent);
  EXPECT_TRUE(compositor->ProtocolErrors().empty());
}

TEST_F(LayerProcessorTest, AKeptLayerSendsOnlyItsContentAndAChangedSize) {
  auto window = MakeWindow(1, "kept", {0, 0, 160, 120});
  auto red = Picture(1, Image(8, 8, kRed));
  auto green = Picture(2, Image(8, 8, kGreen));
  const hwc_layer_1_t background = Background({0, 0, 255, 255}, 255, {100, 60, 160, 120});
  Frame(window, {Overlay(*red, {0, 0, 8, 8}, {10, 10, 50, 50}), background});
  Frame(window, {Overlay(*green, {0, 0, 8, 8}, {10, 10, 50, 50}), background});
  // The cache lists the oldest entry first, so at(0) is the red import; the third frame is
  // expected to attach it again rather than import red anew.
  const uint32_t red_buffer = Id(Processor(window).subSurfaces.at(0)->buffers.at(0)->buffer.get());

  // The compositor released the red buffer when the green one replaced it: it is shown again.
  uint64_t mark = Mark();
  Frame(window, {Overlay(*red, {0, 0, 8, 8}, {10, 10, 50, 50}), background});
  // Both layers keep their type and place, so each sub-surface only shows again: there is no kMake
  // and no import, and the background reuses its solid colour buffer.
  ASSERT_EQ(SentNames(mark), Concat({kShow, kShow, {"wl_surface.commit"}}));
  // Index 3 is the attach of the first show, after set_position, set_desync and
  // set_buffer_transform.
  EXPECT_EQ(Sent(mark)[3].args[0].Id(), red_buffer);

  // A new size: only the destination changes.
  mark = Mark();
  Frame(window, {Overlay(*green, {0, 0, 8, 8}, {10, 10, 90, 50}), background});
  ASSERT_EQ(SentNames(mark),
            Concat({{"wp_viewport.set_destination"}, kShow, kShow, {"wl_surface.commit"}}));
  const std::vector<Request> sent = Sent(mark);
  // The frame {10, 10, 90, 50} is 80 by 40; sent[5] is the damage in the show that follows
  // set_destination.
  EXPECT_EQ(sent[0].args[0].Int(), 80);
  EXPECT_EQ(sent[0].args[1].Int(), 40);
  EXPECT_EQ(sent[5].ToString().substr(sent[5].ToString().find('(')), "(0, 0, 80, 40)");

  // The window covers the whole 160 x 120 display, so frame coordinates are display pixels here:
  // green at 10,10 sized 80 x 40, and blue from 100,60 to the corner.
  Image expected(160, 120, kBlack);
  expected.FillRect(10, 10, 80, 40, kGreen);
  expected.FillRect(100, 60, 60, 60, kBlue);
  EXPECT_TRUE(ImagesEqual(compositor->Render(), expected, "kept_layer"));
}

TEST_F(LayerProcessorTest, ALayerOrderChangeRecreatesFromTheFirstMismatchAndTheRenderFollows) {
  auto window = MakeWindow(3, "order", {0, 0, 160, 120});
  auto green = Picture(1, Image(4, 4, kGreen));
  const hwc_layer_1_t a = Background({255, 0, 0, 255}, 255, {0, 0, 60, 60});
  const hwc_layer_1_t b = Overlay(*green, {0, 0, 4, 4}, {40, 40, 100, 100});
  const hwc_layer_1_t c = Background({0, 0, 255, 255}, 255, {80, 80, 140, 110});
  // The first frame makes three sub-surfaces, indexes 0 to 2, in the layer order a, b, c.
  Frame(window, {a, b, c});

  // A layer in front of the others: every sub-surface from its position on is made again.
  const hwc_layer_1_t x = Background({255, 255, 255, 255}, 255, {20, 20, 120, 70});
  // The log is cleared so that only the warnings of the next frame are compared.
  log.Clear();
  uint64_t mark = Mark();
  Frame(window, {x, a, b, c});
  std::vector<std::string> warnings;
  // Each warning names the window as name.taskId. Putting x at index 0 moves every old layer one
  // place later, so indexes 0, 1 and 2 all mismatch.
  for (const auto& e : log.Find(kProcessorTag, kWarn)) warnings.push_back(e.text);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "[order.3]\tLayer order changed, force set sub_surface index(0) dirty.",
                "[order.3]\tLayer order changed, force set sub_surface index(1) dirty.",
                "[order.3]\tLayer order changed, force set sub_surface index(2) dirty."}));
  // Three remade sub-surfaces plus one for the new fourth layer give four create_surface requests;
  // the three old ones are destroyed.
  EXPECT_EQ(CountSent(mark, "wl_compositor", "create_surface"), 4u);
  EXPECT_EQ(CountSent(mark, "wl_subsurface", "destroy"), 3u);
  EXPECT_EQ(CountSent(mark, "wl_surface", "destroy"), 3u);
  EXPECT_EQ(Processor(window).subSurfaces.size(), 4u);
  // Later layers are painted over earlier ones: white x first, then red a, green b and blue c
  // above it.
  Image expected(160, 120, kBlack);
  expected.FillRect(20, 20, 100, 50, kWhite);
  expected.FillRect(0, 0, 60, 60, kRed);
  expected.FillRect(40, 40, 60, 60, kGreen);
  expected.FillRect(80, 80, 60, 30, kBlue);
  EXPECT_TRUE(ImagesEqual(compositor->Render(), expected, "layer_inserted"));

  // Two overlapping layers swap places: the one now last is on top.
  Frame(window, {c, b});
  EXPECT_EQ(Processor(window).subSurfaces.size(), 2u);
  expected = Image(160, 120, kBlack);
  // Blue is painted before green, so green covers their overlap from 80,80 to 100,100.
  expected.FillRect(80, 80, 60, 30, kBlue);
  expected.FillRect(40, 40, 60, 60, kGreen);
  EXPECT_TRUE(ImagesEqual(compositor->Render(), expected, "layers_swapped"));
  EXPECT_TRUE(compositor->ProtocolErrors().empty());
}

TEST_F(LayerProcessorTest, ABufferHandedInWhileHeldGetsASecondWlBuffer) {
  HostCompositorOptions options = SmallDisplay();
  options.release_buffers = false;  // the compositor keeps what it is given until told
  Restart(options);
  auto window = MakeWindow(2, "held", {0, 0, 160, 120});
  auto picture = Picture(5, Image(8, 8, kRed));
  const hwc_layer_1_t layer = Overlay(*picture, {0, 0, 8, 8}, {0, 0, 8, 8});
  uint64_t mark = Mark();
  Frame(window, {layer});
  // The frame sends kMake (indexes 0 to 4), create_params, one add for the single XRGB plane, and
  // then create_immed at index 7.
  const uint32_t first = Sent(mark)[7].args[0].Id();  // create_immed

  mark = Mark();
  // The compositor still holds the first wl_buffer, so handing in the same graphic buffer again
  // imports it a second time instead of attaching the held one.
  Frame(window, {layer});
  const std::vector<Request> imports =
      compositor->Requests("zwp_linux_buffer_params_v1", "create_immed");
  ASSERT_EQ(CountSent(mark, "zwp_linux_buffer_params_v1", "create_immed"), 1u);
  const uint32_t second = imports.back().args[0].Id();
  EXPECT_NE(second, first);
  EXPECT_EQ(compositor->Requests("wl_surface", "attach").back().args[0].Id(), second);
  EXPECT_EQ(CountSent(mark, "wl_buffer", "destroy"), 0u);
  // Both cache entries are for graphic buffer id 5, oldest first, and no wl_buffer was destroyed
  // while both are held.
  EXPECT_EQ(CachedIds(Processor(window)), (std::vector<uint32_t>{5, 5}));

  // Released, the first goes for good; the second stays until it is released and shown again.
  mark = Mark();
  ASSERT_TRUE(compositor->ReleaseBuffer(first));
  Sync();
  Sync();  // the destroy the release handler queued goes out with this round trip's flush
  ASSERT_EQ(CountSent(mark, "wl_buffer", "destroy"), 1u);
  // The only request since the mark is the destroy of the first wl_buffer.
  EXPECT_EQ(Sent(mark)[0].object_id, first);
  EXPECT_EQ(CachedIds(Processor(window)), (std::vector<uint32_t>{5}));
  // The second import is released but stays cached, so the next frame attaches it without a new
  // import.
  ASSERT_TRUE(compositor->ReleaseBuffer(second));
  Sync();
  mark = Mark();
  Frame(window, {layer});
  EXPECT_EQ(CountSent(mark, "zwp_linux_buffer_params_v1", "create_immed"), 0u);
  EXPECT_EQ(compositor->Requests("wl_surface", "attach").back().args[0].Id(), second);
}

TEST_F(LayerProcessorTest, TheSameIdWithANewSizeIsImportedAgain) {
  auto window = MakeWindow(2, "resized", {0, 0, 160, 120});
  auto small = Picture(9, Image(8, 8, kRed));
  // It has the same id 9 as small but is twice as wide, so the id alone cannot match a cached
  // import.
  auto large = Picture(9, Image(16, 8, kGreen));
  auto other = Picture(10, Image(8, 8, kBlue));
  auto shown = [&](const GraphicBuffer& b) { return Overlay(b, {0, 0, 8, 8}, {0, 0, 8, 8}); };
  // While the compositor holds the old size: a new import, and the old one goes once released.
  uint64_t mark = Mark();
  Frame(window, {shown(*small)});
  // Index 7 is create_immed, as in a first frame with one plane.
  const uint32_t old_buffer = Sent(mark)[7].args[0].Id();
  mark = Mark();
  Frame(window, {shown(*large)});
  Sync();  // the release of the replaced buffer, and the destroy it causes
  ASSERT_EQ(CountSent(mark, "zwp_linux_buffer_params_v1", "create_immed"), 1u);
  // args[1] of create_immed is the width: 16 for the large picture.
  EXPECT_EQ(compositor->Requests("zwp_linux_buffer_params_v1", "create_immed").back().args[1].Int(),
            16);
  ASSERT_EQ(CountSent(mark, "wl_buffer", "destroy"), 1u);
  EXPECT_EQ(compositor->Requests("wl_buffer", "destroy").back().object_id, old_buffer);
  // Only the 16-wide import of id 9 is left once the 8-wide one is destroyed.
  EXPECT_EQ(CachedIds(Processor(window)), (std::vector<uint32_t>{9}));

  // Released and free, a buffer of the old size is not attached either.
  Frame(window, {shown(*other)});
  mark = Mark();
  Frame(window, {shown(*small)});
  ASSERT_EQ(CountSent(mark, "zwp_linux_buffer_params_v1", "create_immed"), 1u);
  EXPECT_EQ(compositor->Requests("zwp_linux_buffer_params_v1", "create_immed").back().args[1].Int(),
            8);
  // The attach uses the fresh 8-wide import, not the cached 16-wide one.
  EXPECT_EQ(compositor->Requests("wl_surface", "attach").back().args[0].Id(),
            compositor->Requests("zwp_linux_buffer_params_v1", "create_immed").back().args[0].Id());
  Image expected(160, 120, kBlack);
  expected.FillRect(0, 0, 8, 8, kRed);
  EXPECT_TRUE(ImagesEqual(compositor->Render(), expected, "resized"));
}

TEST_F(LayerProcessorTest, PruningKeepsFourAndNeverABusyBuffer) {
  struct Case {
    const char* name;
    std::vector<uint32_t> states;  // of buffers 1, 2, ... oldest first
    std::vector<uint32_t> kept;
  };
  constexpr uint32_t F = Buffer::kFree, S = Buffer::kStale, B = Buffer::kBusy;
  // Each case lists buffer states oldest first and the ids expected to survive. At most four are
  // kept, the oldest entries that are not busy go first, and busy entries stay even past four. For
  // example, {B, F, B, F, B, F} has six entries, so the two oldest that are not busy, 2 and 4, go,
  // leaving 1, 3, 5, 6.
  const Case cases[] = {
      {"six idle", {F, F, F, F, F, F}, {3, 4, 5, 6}},
      {"five, four busy", {B, F, B, B, B}, {1, 3, 4, 5}},
      {"five busy", {B, B, B, B, B}, {1, 2, 3, 4, 5}},
      {"idle between busy", {B, F, B, F, B, F}, {1, 3, 5, 6}},
      {"stale is not busy", {S, B, B, B, B}, {2, 3, 4, 5}},
      {"four", {F, F, F, F}, {1, 2, 3, 4}},
  };
  auto window = MakeWindow(1, "prune", {0, 0, 160, 120});
  LayerProcessor& processor = Processor(window);
  auto picture = Picture(100, Image(4, 4, kRed));
  for (const Case& c : cases) {
    // A real frame comes first, so sub-surface 0 exists before its buffer list is replaced with
    // planted entries.
    Frame(window, {Overlay(*picture, {0, 0, 4, 4}, {0, 0, 4, 4})});
    {
      // The list is rewritten under the processor's lock, because releases on the display thread
      // also change it.
      std::lock_guard<std::mutex> guard(processor.lock);
      SubSurface& sub = *processor.subSurfaces.at(0);
      sub.buffers.clear();
      for (size_t i = 0; i < c.states.size(); ++i) {
        auto b = std::make_shared<Buffer>();
        b->id = static_cast<uint32_t>(i + 1);
        b->state = c.states[i];
        sub.buffers.push_back(b);
      }
      // With the sub-surface marked used and the processor marked as having content, processDone
      // handles this as a frame with shown content and prunes the planted list.
      sub.state = SubSurface::kUsed;
      processor.hasContent = true;
    }
    processor.processDone();
    EXPECT_EQ(CachedIds(processor), c.kept) << c.name;
    Sync();
  }
}

TEST_F(LayerProcessorTest, CyclingThroughSixBuffersKeepsTheFourNewest) {
  auto window = MakeWindow(1, "cycle", {0, 0, 160, 120});
  std::vector<std::unique_ptr<GraphicBuffer>> buffers;
  for (uint32_t id = 1; id <= 6; ++id) buffers.push_back(Picture(id, Image(4, 4, kRed)));
  const uint64_t mark = Mark();
  // Six graphic buffers are shown in turn on one sub-surface, and each is released when the next
  // replaces it; once the cache passes four entries, the two oldest are pruned and their
  // wl_buffers destroyed.
  for (const auto& b : buffers) Frame(window, {Overlay(*b, {0, 0, 4, 4}, {0, 0, 4, 4})});
  EXPECT_EQ(CachedIds(Processor(window)), (std::vector<uint32_t>{3, 4, 5, 6}));
  EXPECT_EQ(CountSent(mark, "wl_buffer", "destroy"), 2u);
}

TEST_F(LayerProcessorTest, ASolidColourIsReplacedOnAnyChange) {
  struct Case {
    const char* name;
    hwc_color_t color;
    uint8_t alpha;
    bool replaced;
  };
  const hwc_color_t base = {10, 20, 30, 40};
  // Each case differs from base in exactly one colour byte or in the plane alpha, except "same".
  const Case cases[] = {
      {"same", base, 200, false},
      {"red", {11, 20, 30, 40}, 200, true},
      {"green", {10, 21, 30, 40}, 200, true},
      {"blue", {10, 20, 31, 40}, 200, true},
      {"alpha byte", {10, 20, 30, 41}, 200, true},
      {"plane alpha", base, 201, true},
  };
  auto window = MakeWindow(1, "colour", {0, 0, 160, 120});
  const hwc_rect_t frame = {0, 0, 20, 10};
  for (const Case& c : cases) {
    // Each case starts again from the base colour, so the change is always measured against the
    // base buffer.
    Frame(window, {Background(base, 200, frame)});
    const std::vector<Request> made =
        compositor->Requests("surface_augmenter", "create_solid_color_buffer");
    // before is the request that made the base buffer: args[0] is its new id, and args[1] its
    // colour array.
    const Request before = made.back();
    const uint64_t mark = Mark();
    Frame(window, {Background(c.color, c.alpha, frame)});
    if (!c.replaced) {
      // An unchanged colour reuses the buffer, so only a show and the window commit go out.
      EXPECT_EQ(SentNames(mark), Concat({kShow, {"wl_surface.commit"}})) << c.name;
      continue;
    }
    // The old buffer goes at once, before the new one is made and shown.
    ASSERT_EQ(SentNames(mark),
              Concat({{"wl_buffer.destroy", "surface_augmenter.create_solid_color_buffer"},
                      kShow,
                      {"wl_surface.commit"}}))
        << c.name;
    const std::vector<Request> sent = Sent(mark);
    // The destroyed buffer is the one made for base.
    EXPECT_EQ(sent[0].object_id, before.args[0].Id()) << c.name;
    // The colour's own alpha byte is only a cache key: the array does not change with it.
    EXPECT_EQ(Floats(sent[1].args[1]) == Floats(before.args[1]),
              std::string(c.name) == "alpha byte")
        << c.name;
    // sent[5] is the attach of the show (after set_position, set_desync and set_buffer_transform),
    // and it names the new buffer.
    EXPECT_EQ(sent[5].args[0].Id(), sent[1].args[0].Id()) << c.name;
  }
}

TEST_F(LayerProcessorTest, AReleaseForABufferInNoListIsReported) {
  auto window = MakeWindow(4, "gone", {0, 0, 160, 120});
  auto picture = Picture(1, Image(4, 4, kRed));
  Frame(window, {Overlay(*picture, {0, 0, 4, 4}, {0, 0, 4, 4})});
  // held keeps this Buffer entry, and with it its wl_buffer proxy, alive after the processor drops
  // it.
  std::shared_ptr<Buffer> held = Processor(window).subSurfaces.at(0)->buffers.at(0);
  // The layer goes (its sub-surface and buffer list with it); the wl_buffer lives on here.
  Frame(window, {Background({1, 2, 3, 4}, 255, {0, 0, 4, 4})});
  ASSERT_EQ(Processor(window).subSurfaces.size(), 1u);
  // The release for the overlay's wl_buffer now reaches a processor whose only sub-surface holds
  // no such buffer.
  ASSERT_TRUE(compositor->ReleaseBuffer(Id(held->buffer.get())));
  Sync();
  char text[128];
  // The warning prints the window as name.taskId and the address of the wl_buffer proxy.
  snprintf(text, sizeof(text), "[gone.4] wl_buffer_release buffer(%p), but not find.",
           static_cast<void*>(held->buffer.get()));
  EXPECT_TRUE(log.Contains(kProcessorTag, kWarn, text)) << text;
  // The background's sub-surface keeps an empty buffer list; the unknown release added nothing to
  // it.
  EXPECT_EQ(Processor(window).subSurfaces.at(0)->buffers.size(), 0u);
}

// A handle that does not hold what it claims is refused before anything is read past it or sent.
TEST_F(LayerProcessorTest, HandlesThatDoNotFitAreRefused) {
  struct Case {
    const char* name;
    GraphicBuffer::Options options;
    std::vector<std::pair<size_t, uint32_t>> words;  // byte offset, value
    const char* error;
  };
  // A descriptor number far above any this process opens, closed again.
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Duplicating the descriptor to 900 or above and then closing both leaves a number that is not
  // open in this process.
  const int closed = fcntl(null_fd, F_DUPFD_CLOEXEC, 900);
  close(null_fd);
  close(closed);
  // Memory that exists but holds nothing: its size is known, and no plane fits in it.
  const int empty = memfd_create("empty", MFD_CLOEXEC);
  ASSERT_GE(empty, 0);
  const GraphicBuffer::Options xr24 = {.id = 1, .width = 4, .height = 4};
  const GraphicBuffer::Options nv12 = {.id = 1, .width = 4, .height = 4, .format = kAndroidNv12};
  // Each case writes words into the native handle at the given byte offsets to break one field;
  // error is a part of the single line the processor must log. "descriptor not open" writes the
  // closed number, and "empty memory" writes the memfd.
  const std::vector<Case> cases = {
      {"no planes", xr24, {{128, 0}}, "plane count 0 does not fit its 1 descriptors"},
      {"five planes", xr24, {{128, 5}}, "plane count 5 does not fit"},
      {"more planes than descriptors", nv12, {{128, 3}}, "plane count 3 does not fit its 2"},
      {"too short for the plane count",
       {.id = 1, .width = 4, .height = 4, .handle_words = 29},
       {},
       "numFds=1 numInts=28 does not hold the buffer layout"},
      {"descriptors over the strides", xr24, {{4, 6}, {8, 24}}, "numFds=6 numInts=24"},
      {"wrong header", xr24, {{0, 16}}, "version=16"},
      {"plane without descriptor", nv12, {{16, 0xffffffffu}}, "plane 1 has no descriptor"},
      {"descriptor not open", xr24, {{12, static_cast<uint32_t>(closed)}}, "invalid descriptor"},
      // What the compositor would answer with a protocol error that ends the connection.
      {"offset past the memory",
       xr24,
       {{48, 1u << 20}},
       "plane 0 (offset 1048576, stride 64) lies outside"},
      {"rows past the memory",
       xr24,
       {{32, 1u << 16}},
       "plane 0 (offset 0, stride 65536) lies outside"},
      {"chroma past the memory",
       nv12,
       {{52, 1u << 12}},
       "plane 1 (offset 4096, stride 64) lies outside"},
      {"empty memory",
       xr24,
       {{12, static_cast<uint32_t>(empty)}},
       "plane 0 (offset 0, stride 64) lies outside its 0 bytes"},
      {"no width", xr24, {{84, 0}}, "invalid size 0x4 of buffer 1"},
      {"height beyond int", xr24, {{88, 0x80000000u}}, "invalid size 4x2147483648 of buffer 1"},
      {"planes the format has not",
       nv12,
       {{92, kXrgb8888}},
       "buffer 1: 2 planes for a format of 1"},
  };
  auto window = MakeWindow(1, "handles", {0, 0, 160, 120});
  for (const Case& c : cases) {
    auto buffer = GraphicBuffer::Create(c.options);
    ASSERT_TRUE(buffer) << c.name;
    for (const auto& [offset, value] : c.words) buffer->SetHandleWord(offset, value);
    log.Clear();
    const uint64_t mark = Mark();
    Frame(window, {Overlay(*buffer, {0, 0, 4, 4}, {0, 0, 4, 4})});
    // Exactly one line holds the case's text and exactly one error line is logged, so the handle
    // is refused once, with no further error for the same layer.
    EXPECT_EQ(log.CountContaining(kProcessorTag, c.error), 1u) << c.name;
    EXPECT_EQ(log.Find(kProcessorTag, kError).size(), 1u) << c.name;
    EXPECT_EQ(CountSent(mark, "zwp_linux_dmabuf_v1", "create_params"), 0u) << c.name;
    EXPECT_EQ(CountSent(mark, "wl_surface", "attach"), 0u) << c.name;
    // Nothing was shown, so the frame ends without a commit of the window.
    EXPECT_EQ(CountSent(mark, "wl_surface", "commit"), 0u) << c.name;
    // The processor records no shown content for the frame.
    EXPECT_FALSE(Processor(window).hasContent) << c.name;
  }
  close(empty);
  EXPECT_TRUE(compositor->ProtocolErrors().empty());
}

TEST_F(LayerProcessorTest, UnsupportedFormatsAndModifiersAreNotImported) {
  struct Case {
    uint32_t format;
    uint64_t modifier;
    const char* error;
  };
  // Two formats and two modifiers that the import refuses; the log names a known DRM format by its
  // macro and an unknown fourcc by its characters, and it prints a modifier in decimal.
  const Case cases[] = {
      {kel::testing::Fourcc('Y', 'U', 'Y', 'V'), 0, "unsupported format: DRM_FORMAT_YUYV"},
      {kel::testing::Fourcc('Q', '4', '0', '1'), 0, "unsupported format: Q401"},
      {kXrgb8888, 5, "unsupported modifier: 5"},
      {kXrgb8888, 0x0200000000000001ull, "unsupported modifier: 144115188075855873"},
  };
  auto window = MakeWindow(1, "formats", {0, 0, 160, 120});
  for (const Case& c : cases) {
    auto buffer = GraphicBuffer::Create(
        {.id = 3, .width = 4, .height = 4, .format = c.format, .modifier = c.modifier});
    log.Clear();
    const uint64_t mark = Mark();
    // For each refusal, the checks below require that no create_params and no commit were sent.
    Frame(window, {Overlay(*buffer, {0, 0, 4, 4}, {0, 0, 4, 4})});
    EXPECT_TRUE(log.Contains(kProcessorTag, kError, c.error)) << c.error;
    EXPECT_EQ(CountSent(mark, "zwp_linux_dmabuf_v1", "create_params"), 0u) << c.error;
    EXPECT_EQ(CountSent(mark, "wl_surface", "commit"), 0u) << c.error;
  }
}

TEST_F(LayerProcessorTest, OtherCompositionTypesAreSkipped) {
  auto window = MakeWindow(1, "types", {0, 0, 160, 120});
  auto picture = Picture(1, Image(4, 4, kRed));
  // Framebuffer, framebuffer target, sideband, cursor overlay and 42 are all rejected with the
  // same log line.
  for (int32_t type : std::vector<int32_t>{HWC_FRAMEBUFFER, HWC_FRAMEBUFFER_TARGET, HWC_SIDEBAND,
                                           HWC_CURSOR_OVERLAY, 42}) {
    hwc_layer_1_t layer = Overlay(*picture, {0, 0, 4, 4}, {0, 0, 4, 4});
    layer.compositionType = type;
    log.Clear();
    const uint64_t mark = Mark();
    Frame(window, {layer});
    EXPECT_TRUE(log.Contains(
        kProcessorTag, kError,
        "Skip process layer, unsupported composition type(" + std::to_string(type) + ")"));
    // A skipped layer sends nothing at all, not even the window commit.
    EXPECT_TRUE(SentNames(mark).empty()) << type;
    // layerIndex stays 0, so a skipped layer takes no sub-surface position.
    EXPECT_EQ(Processor(window).layerIndex, 0u);
  }
}

TEST_F(LayerProcessorTest, AMissingGlobalSkipsTheLayersThatNeedIt) {
  struct Case {
    const char* global;
    bool overlay;
    const char* error;
  };
  const Case cases[] = {
      {"wl_subcompositor", true, "subsurface=(nil)"},
      {"zwp_linux_dmabuf_v1", true, "no zwp_linux_dmabuf_v1 to import buffer 1"},
      {"surface_augmenter", false, "no surface_augmenter for a solid colour buffer"},
  };
  for (const Case& c : cases) {
    HostCompositorOptions options = SmallDisplay();
    // std::erase_if removes the named global from the compositor's options, and Restart connects
    // again without it.
    std::erase_if(options.globals, [&](const auto& g) { return g.interface == c.global; });
    Restart(options);
    auto window = MakeWindow(1, "missing", {0, 0, 160, 120});
    auto picture = Picture(1, Image(4, 4, kRed));
    const uint64_t mark = Mark();
    // Each case shows a layer that needs the removed global: an overlay for the sub-compositor and
    // the dmabuf import, and a background for the solid colour buffer.
    Frame(window, {c.overlay ? Overlay(*picture, {0, 0, 4, 4}, {0, 0, 4, 4})
                             : Background({1, 2, 3, 4}, 255, {0, 0, 4, 4})});
    // Exactly one line names what was missing.
    EXPECT_EQ(log.CountContaining(kProcessorTag, c.error), 1u) << c.global;
    EXPECT_EQ(CountSent(mark, "wl_surface", "attach"), 0u) << c.global;
    EXPECT_TRUE(compositor->ProtocolErrors().empty()) << c.global;
  }
}

TEST_F(LayerProcessorTest, SurplusSubSurfacesGoAndAnEmptyFrameChangesNothing) {
  auto window = MakeWindow(1, "surplus", {0, 0, 160, 120});
  const hwc_layer_1_t first = Background({4, 5, 6, 255}, 255, {0, 0, 4, 4});
  const hwc_layer_1_t second = Background({1, 2, 3, 255}, 255, {10, 10, 20, 20});
  Frame(window, {first, second});
  const uint32_t second_surface = Id(Processor(window).subSurfaces[1]->surface.get());

  uint64_t mark = Mark();
  Frame(window, {first});
  // first is unchanged and shows again. The second layer's sub-surface is then torn down:
  // wl_subsurface before wl_surface, then its solid colour buffer and viewport. The window commits
  // last.
  ASSERT_EQ(SentNames(mark),
            Concat({kShow,
                    {"wl_subsurface.destroy", "wl_surface.destroy", "wl_buffer.destroy",
                     "wp_viewport.destroy", "wl_surface.commit"}}));
  // Index 7 is the wl_surface.destroy, which comes after the six show requests and the
  // wl_subsurface.destroy.
  EXPECT_EQ(Sent(mark)[7].object_id, second_surface);
  EXPECT_EQ(Processor(window).subSurfaces.size(), 1u);

  // A frame in which nothing could be shown: no sub-surface goes, nothing is committed.
  hwc_layer_1_t skipped = first;
  // An HWC_FRAMEBUFFER layer is skipped, so this frame has no layer the processor can show.
  skipped.compositionType = HWC_FRAMEBUFFER;
  mark = Mark();
  Frame(window, {skipped});
  // An empty layer list makes no process() or processDone() call; only the round trip runs.
  Frame(window, {});
  EXPECT_TRUE(SentNames(mark).empty());
  EXPECT_EQ(Processor(window).subSurfaces.size(), 1u);
}

TEST_F(LayerProcessorTest, ANegativeCropNeverMatchesItsClampedKey) {
  auto window = MakeWindow(6, "negative", {0, 0, 160, 120});
  auto picture = Picture(1, Image(8, 8, kRed));
  const hwc_layer_1_t layer = Overlay(*picture, {-2, 0, 6, 8}, {0, 0, 8, 8});
  uint64_t mark = Mark();
  Frame(window, {layer});
  // The crop {-2, 0, 6, 8} is sent with x 0 and width 6 - (-2) = 8.
  EXPECT_EQ(Sent(mark)[3].ToString().substr(Sent(mark)[3].ToString().find('(')),
            "(0, 0, 8, 8)");  // clamped x, width as given
  // Each further frame with the same layer finds the stored crop (x clamped to 0) unequal to the
  // layer's x of -2, so sub-surface 0 counts as changed: one warning, one destroy and one new
  // sub-surface every time.
  for (int frame = 0; frame < 3; ++frame) {
    log.Clear();
    mark = Mark();
    Frame(window, {layer});
    EXPECT_EQ(CountSent(mark, "wl_compositor", "create_surface"), 1u);
    EXPECT_EQ(CountSent(mark, "wl_subsurface", "destroy"), 1u);
    EXPECT_TRUE(log.Contains(kProcessorTag, kWarn,
                             "[negative.6]\tLayer order changed, force set sub_surface index(0) "
                             "dirty."));
  }
}

// Geometry that Wayland cannot carry, or that a compositor answers by ending the connection (a
// viewport size that is not positive), skips the layer with a line; the next layer takes its
// place and the connection lives on.
TEST_F(LayerProcessorTest, GeometryThatCannotBeSentSkipsTheLayer) {
  constexpr int32_t kBig = 1 << 23;  // one past what 24.8 fixed point holds
  struct Case {
    const char* what;
    bool overlay;
    hwc_rect_t crop;
    hwc_rect_t frame;
  };
  // Crops and frames are left, top, right, bottom. Right equal to left gives a width of 0, right
  // below left gives a negative width, and the INT32_MIN to INT32_MAX cases give a width that
  // overflows int32.
  const Case cases[] = {
      {"empty crop", true, {2, 2, 2, 6}, {0, 0, 8, 8}},
      {"inverted crop", true, {4, 0, 0, 4}, {0, 0, 8, 8}},
      {"empty frame", true, {0, 0, 4, 4}, {5, 5, 9, 5}},
      {"inverted frame", true, {0, 0, 4, 4}, {9, 0, 5, 4}},
      {"crop beyond fixed point", true, {0, 0, kBig, 4}, {0, 0, 8, 8}},
      {"crop origin beyond fixed point", true, {kBig, 0, kBig + 4, 4}, {0, 0, 8, 8}},
      {"crop width overflowing", true, {INT32_MIN, 0, INT32_MAX, 4}, {0, 0, 8, 8}},
      {"frame width overflowing", true, {0, 0, 4, 4}, {INT32_MIN, 0, INT32_MAX, 8}},
      {"position overflowing", true, {0, 0, 4, 4}, {INT32_MIN, 0, INT32_MIN + 8, 8}},
      {"empty background", false, {}, {3, 3, 3, 9}},
      {"background beyond fixed point", false, {}, {0, 0, kBig, 8}},
      {"background overflowing", false, {}, {INT32_MIN, 0, INT32_MAX, 8}},
  };
  // The window origin is 10,10, so each position is frame.left - 10, and INT32_MIN - 10 does not
  // fit in an int32; that is the "position overflowing" case.
  auto window = MakeWindow(3, "geometry", {10, 10, 170, 130});
  auto picture = Picture(1, Image(4, 4, kRed));
  const hwc_layer_1_t good = Background({1, 2, 3, 255}, 255, {10, 10, 20, 20});
  for (const Case& c : cases) {
    log.Clear();
    const hwc_layer_1_t bad =
        c.overlay ? Overlay(*picture, c.crop, c.frame) : Background({9, 9, 9, 255}, 255, c.frame);
    // bad comes first so that, once it is skipped, good fills sub-surface index 0, which the
    // asserts check by its type.
    Frame(window, {bad, good});
    EXPECT_EQ(log.CountContaining(kProcessorTag, "Skip process layer, crop ["), 1u) << c.what;
    ASSERT_EQ(Processor(window).subSurfaces.size(), 1u) << c.what;
    EXPECT_EQ(Processor(window).subSurfaces[0]->type, HWC_BACKGROUND) << c.what;
    // gtest evaluates the streamed message, and the [0] inside it, only when the assertion fails,
    // that is, when the list is not empty.
    ASSERT_TRUE(compositor->ProtocolErrors().empty())
        << c.what << ": " << compositor->ProtocolErrors()[0];
  }
}

TEST_F(LayerProcessorTest, ADestroyedWindowLeavesNothingInTheCompositor) {
  auto window = MakeWindow(8, "closing", {0, 0, 160, 120});
  auto picture = Picture(1, Image(4, 4, kRed));
  Frame(window, {Overlay(*picture, {0, 0, 4, 4}, {0, 0, 4, 4}),
                 Background({1, 2, 3, 255}, 255, {10, 10, 20, 20})});
  // A copy of the shared_ptr keeps the processor alive after the window goes, so its state can
  // still be checked.
  std::shared_ptr<ILayerProcessor> processor = window->layerProcessor;
  const uint64_t mark = Mark();
  // Both references to the window, the fixture's list and this local, are dropped, so the window
  // is destroyed here.
  windows.clear();
  window.reset();
  Sync();
  // The sub-surfaces leave before any of their buffers, the parent surface last.
  EXPECT_EQ(
      SentNames(mark),
      (std::vector<std::string>{"zcr_remote_surface_v2.destroy", "wl_subsurface.destroy",
                                "wl_surface.destroy", "wl_subsurface.destroy", "wl_surface.destroy",
                                "wl_buffer.destroy", "wp_viewport.destroy", "wl_buffer.destroy",
                                "wp_viewport.destroy", "wl_surface.destroy"}));
  EXPECT_TRUE(compositor->GetScene().surfaces.empty());
  EXPECT_TRUE(compositor->GetScene().buffers.empty());
  EXPECT_TRUE(processor->subSurfaces.empty());
  // The processor's weak reference to its window has expired.
  EXPECT_TRUE(processor->window.expired());
  EXPECT_TRUE(compositor->ProtocolErrors().empty());
}

// Windows go on this thread while the display thread handles their buffers' releases: under the
// sanitizers, nothing of a processor is touched without its lock or after it is gone.
TEST_F(LayerProcessorTest, WindowsGoWhileTheirBuffersAreReleased) {
  auto a = Picture(1, Image(4, 4, kRed));
  auto b = Picture(2, Image(4, 4, kGreen));
  for (int i = 0; i < 200; ++i) {
    // Task id i gives each of the 200 windows its own id.
    auto window = MakeWindow(i, "racing", {0, 0, 160, 120});
    Frame(window, {Overlay(*a, {0, 0, 4, 4}, {0, 0, 4, 4})});
    Frame(window, {Overlay(*b, {0, 0, 4, 4}, {0, 0, 4, 4})});
    std::vector<uint32_t> ids;
    // After the second frame, the sub-surface caches both imports; their ids are read before the
    // window goes.
    for (const auto& buffer : Processor(window).subSurfaces.at(0)->buffers) {
      ids.push_back(Id(buffer->buffer.get()));
    }
    for (int round = 0; round < 5; ++round) {
      // Each id is released five times, including ids already released, and the return value is
      // ignored; the display thread handles these releases while the window is destroyed below.
      for (uint32_t id : ids) compositor->ReleaseBuffer(id);
    }
    windows.clear();
    window.reset();
  }
  // One final round trip lets the display thread handle any releases still queued.
  Sync();
  EXPECT_TRUE(compositor->ProtocolErrors().empty());
}

}  // namespace
}  // namespace peloos
