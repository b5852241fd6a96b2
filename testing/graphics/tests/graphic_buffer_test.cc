/*
 * Tests GraphicBuffer: the words of its native handle at fixed byte offsets, the bytes Fill lays
 * down for each RGB format, the plane layout FillYuv produces for NV12 and YV12, and that
 * destroying a buffer closes its descriptors even after its handle is altered. The helpers read
 * one handle word by byte offset and map the memfd to copy out everything it holds.
 */
#include "graphic_buffer.h"

#include <gtest/gtest.h>
#include <kel/testing/fd_count.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>

namespace kel::testing {
namespace {

uint32_t Word(buffer_handle_t handle, size_t byte_offset) {
  uint32_t v;
  // memcpy reads the word without assuming alignment or type-punning the handle memory.
  memcpy(&v, reinterpret_cast<const uint8_t*>(handle) + byte_offset, sizeof(v));
  return v;
}

// The bytes the memfd holds.
std::vector<uint8_t> Contents(const GraphicBuffer& buffer) {
  struct stat st;
  EXPECT_EQ(fstat(buffer.fd(), &st), 0);
  std::vector<uint8_t> bytes(st.st_size);
  // Maps the whole file, so the returned vector covers every plane and plane offsets can be used
  // as indices into it.
  void* map = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, buffer.fd(), 0);
  memcpy(bytes.data(), map, bytes.size());
  munmap(map, bytes.size());
  return bytes;
}

TEST(GraphicBufferTest, HandleCarriesTheLayoutAtItsByteOffsets) {
  auto buffer = GraphicBuffer::Create({.id = 77,
                                       .width = 3,
                                       .height = 2,
                                       .format = kAndroidYv12,
                                       .modifier = 0x0100000000000002ull,
                                       .first_offset = 128});
  ASSERT_TRUE(buffer);
  buffer_handle_t h = buffer->handle();
  EXPECT_EQ(Word(h, 0), 12u);  // version: the header size
  EXPECT_EQ(Word(h, 4), 3u);   // one descriptor per plane
  // Word 8 counts the int words after the 3 descriptors: 3 + 27 = 30 words after the 12-byte
  // header, so the last one sits at byte 12 + 29 * 4 = 128.
  EXPECT_EQ(Word(h, 8), 27u);
  for (int plane = 0; plane < 3; ++plane) {
    // Each plane's descriptor must open the same file as the buffer's memfd; the inodes are
    // compared because the descriptor numbers themselves can differ.
    const int fd = static_cast<int>(Word(h, 12 + 4 * plane));
    struct stat a, b;
    ASSERT_EQ(fstat(fd, &a), 0);
    ASSERT_EQ(fstat(buffer->fd(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << "plane " << plane;
    EXPECT_EQ(Word(h, 32 + 4 * plane), buffer->stride(plane));
    EXPECT_EQ(Word(h, 48 + 4 * plane), buffer->offset(plane));
  }
  EXPECT_EQ(static_cast<int>(Word(h, 24)), -1);  // unused descriptor slots
  EXPECT_EQ(Word(h, 80), 77u);
  EXPECT_EQ(Word(h, 84), 3u);
  EXPECT_EQ(Word(h, 88), 2u);
  EXPECT_EQ(Word(h, 92), 0x37393939u);
  EXPECT_EQ(Word(h, 96), 2u);
  EXPECT_EQ(Word(h, 100), 0x01000000u);
  EXPECT_EQ(Word(h, 128), 3u);
  // first_offset=128 puts plane 0 there; two rows of stride 64 then place plane 1 at 128 + 2 * 64
  // = 256.
  EXPECT_EQ(buffer->offset(0), 128u);
  EXPECT_EQ(buffer->stride(0), 64u);
  EXPECT_EQ(buffer->offset(1), 256u);
}

TEST(GraphicBufferTest, PacksPixelsInTheFormatsByteOrder) {
  struct Case {
    uint32_t format;
    std::vector<uint8_t> first_pixel;  // of the colour (0x10, 0x80, 0xF0, 0x40)
  };
  // Each expectation is the colour (0x10, 0x80, 0xF0, 0x40) in memory order; the X formats store
  // 0xFF in their unused byte.
  const Case cases[] = {
      {kXrgb8888, {0xF0, 0x80, 0x10, 0xFF}},
      {kArgb8888, {0xF0, 0x80, 0x10, 0x40}},
      {kXbgr8888, {0x10, 0x80, 0xF0, 0xFF}},
      {kAbgr8888, {0x10, 0x80, 0xF0, 0x40}},
      // 00010 100000 11110
      {kRgb565, {0x1E, 0x14}},
      // a=1 (0x40*3/255 rounds to 1), b=0x3C3 (0xF0), g=0x202 (0x80), r=0x040 (0x10)
      {kAbgr2101010, {0x40, 0x08, 0x38, 0x7C}},
      // half floats of 16/255, 128/255, 240/255, 64/255
      {kAbgr16161616f, {0x04, 0x2C, 0x04, 0x38, 0x88, 0x3B, 0x04, 0x34}},
  };
  for (const Case& c : cases) {
    auto buffer = GraphicBuffer::Create({.width = 2, .height = 2, .format = c.format});
    ASSERT_TRUE(buffer);
    ASSERT_TRUE(buffer->Fill(Image(2, 2, {0x10, 0x80, 0xF0, 0x40})));
    const std::vector<uint8_t> bytes = Contents(*buffer);
    // The format is printed in hex so a failure names the case.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.first_pixel.size()),
              c.first_pixel)
        << std::hex << c.format;
    // The second row starts one stride in.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + buffer->stride(0),
                                   bytes.begin() + buffer->stride(0) + c.first_pixel.size()),
              c.first_pixel);
  }
}

TEST(GraphicBufferTest, YuvPlanesFollowTheirFormats) {
  const std::vector<uint8_t> y = {1, 2, 3, 4, 5, 6, 7, 8}, u = {20, 21}, v = {30, 31};
  auto nv12 = GraphicBuffer::Create({.width = 4, .height = 2, .format = kNv12});
  auto yv12 = GraphicBuffer::Create({.width = 4, .height = 2, .format = kAndroidYv12});
  ASSERT_TRUE(nv12 && yv12);
  ASSERT_TRUE(nv12->FillYuv(y, u, v));
  ASSERT_TRUE(yv12->FillYuv(y, u, v));
  // Fill is expected to refuse a picture for a YUV buffer.
  EXPECT_FALSE(nv12->Fill(Image(4, 2)));
  const std::vector<uint8_t> a = Contents(*nv12), b = Contents(*yv12);
  // Row 1 of the luma plane starts one stride in, so its fourth sample is y[7] = 8.
  EXPECT_EQ(a[nv12->stride(0) + 3], 8);
  // NV12 keeps U and V interleaved in a single plane after the luma.
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + nv12->offset(1), a.begin() + nv12->offset(1) + 4),
            (std::vector<uint8_t>{20, 30, 21, 31}));
  EXPECT_EQ(b[yv12->offset(1)], 30);  // V first
  // In YV12 the third plane holds U, so its second sample is u[1] = 21.
  EXPECT_EQ(b[yv12->offset(2) + 1], 21);
}

TEST(GraphicBufferTest, ShortHandlesAndTheDescriptorsGoWithTheBuffer) {
  const int fds_before = CountOpenFds();
  {
    // handle_words=20 asks for a shorter handle: numFds and numInts together must total 20.
    auto buffer = GraphicBuffer::Create({.width = 2, .height = 2, .handle_words = 20});
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->handle()->numFds + buffer->handle()->numInts, 20);
    buffer->SetHandleWord(4, 0);  // the handle no longer admits its descriptor
  }
  // Whatever the handle now says, every descriptor the buffer opened must be closed once it goes
  // out of scope.
  EXPECT_EQ(CountOpenFds(), fds_before);
}

}  // namespace
}  // namespace kel::testing
