/*
 * These tests check the base file-path, file-utility and MD5 behaviour the code depends on. Path
 * splitting covers trailing slashes, the root path, dotfiles and dots in directory names, and
 * Append never doubles a separator. Symbolic links are moved and deleted as links. Writing needs
 * an existing parent directory, and reads stop at end of file. Hashing in chunks must give the
 * same digest as hashing in one pass.
 */
#include <base/files/file.h>
#include <base/files/file_path.h>
#include <base/files/file_util.h>
#include <base/files/scoped_temp_dir.h>
#include <base/md5.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FilePathTest, Manipulations) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
    const char* ext;
    const char* without_ext;
  };
  // Only the final extension is removed, so "/tmp/fw.img.gz" becomes "/tmp/fw.img". A trailing
  // slash is ignored by DirName and BaseName, "/" is its own directory and base, and a leading dot
  // or a dot in a directory name does not count as an extension.
  const Case kCases[] = {
      {"/tmp/fw.img.gz", "/tmp", "fw.img.gz", ".gz", "/tmp/fw.img"},
      {"/tmp/fw", "/tmp", "fw", "", "/tmp/fw"},
      {"fw.img", ".", "fw.img", ".img", "fw"},
      {"/var/log/pelo/", "/var/log", "pelo", "", "/var/log/pelo/"},
      {"/", "/", "/", "", "/"},
      {"/a/.hidden", "/a", ".hidden", "", "/a/.hidden"},
      {"/a.b/c", "/a.b", "c", "", "/a.b/c"},
  };
  for (const Case& c : kCases) {
    base::FilePath p(c.path);
    EXPECT_EQ(p.DirName().value(), c.dir) << c.path;
    EXPECT_EQ(p.BaseName().value(), c.base) << c.path;
    EXPECT_EQ(p.FinalExtension(), c.ext) << c.path;
    EXPECT_EQ(p.RemoveFinalExtension().value(), c.without_ext) << c.path;
  }
  EXPECT_EQ(base::FilePath("/var/log").Append("x").value(), "/var/log/x");
  EXPECT_EQ(base::FilePath("/var/log/").Append("x").value(), "/var/log/x");
  EXPECT_EQ(base::FilePath("/").Append("x").value(), "/x");
}

TEST(FileUtilTest, LinksAreDeletedAndMovedAsLinks) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  base::FilePath target = dir.GetPath().Append("target");
  base::FilePath link = dir.GetPath().Append("link");
  base::FilePath moved = dir.GetPath().Append("moved");
  ASSERT_TRUE(base::WriteFile(target, "data"));
  ASSERT_TRUE(base::CreateSymbolicLink(target, link));
  EXPECT_TRUE(base::IsLink(link));
  EXPECT_FALSE(base::IsLink(target));
  // Move relocates the link itself, and reading it back still gives the original target path.
  ASSERT_TRUE(base::Move(link, moved));
  EXPECT_TRUE(base::IsLink(moved));
  base::FilePath read;
  ASSERT_TRUE(base::ReadSymbolicLink(moved, &read));
  EXPECT_EQ(read, target);
  ASSERT_TRUE(base::DeleteFile(moved));
  EXPECT_TRUE(base::PathExists(target));
  // Deleting a path that no longer exists still reports success.
  EXPECT_TRUE(base::DeleteFile(moved));  // already gone: fine

  // A dangling link exists for IsLink but not for PathExists.
  ASSERT_TRUE(base::CreateSymbolicLink(dir.GetPath().Append("missing"), link));
  EXPECT_TRUE(base::IsLink(link));
  EXPECT_FALSE(base::PathExists(link));
}

TEST(FileUtilTest, ReadWriteAppendAndSizes) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  base::FilePath f = dir.GetPath().Append("sub/dir/f");
  // WriteFile does not create missing parent directories, so this write fails until
  // CreateDirectory runs.
  EXPECT_FALSE(base::WriteFile(f, "x"));
  ASSERT_TRUE(base::CreateDirectory(f.DirName()));
  ASSERT_TRUE(base::WriteFile(f, "abc"));
  ASSERT_TRUE(base::AppendToFile(f, "def"));
  std::string s;
  ASSERT_TRUE(base::ReadFileToString(f, &s));
  EXPECT_EQ(s, "abcdef");
  int64_t size = 0;
  ASSERT_TRUE(base::GetFileSize(f, &size));
  EXPECT_EQ(size, 6);
  base::File file(f, base::File::FLAG_OPEN | base::File::FLAG_READ);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.GetLength(), 6);
  char buf[4];
  // Six bytes read in chunks of four come back as 4, then 2, then 0 at end of file.
  EXPECT_EQ(file.ReadAtCurrentPos(buf, 4), 4);
  EXPECT_EQ(file.ReadAtCurrentPos(buf, 4), 2);
  EXPECT_EQ(file.ReadAtCurrentPos(buf, 4), 0);
  // FLAG_OPEN without a create flag fails on a missing file.
  EXPECT_FALSE(base::File(dir.GetPath().Append("none"), base::File::FLAG_OPEN).IsValid());
  base::FilePath dir_path = dir.GetPath();
  // Delete removes the whole tree, including sub/dir/f.
  ASSERT_TRUE(dir.Delete());
  EXPECT_FALSE(base::PathExists(dir_path));
}

TEST(MD5Test, KnownDigestsAndIncrementalUpdates) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The long input has no fixed digest; it only checks that chunked hashing matches one-pass
  // hashing.
  const Case kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string(10000, 'x'), nullptr},
  };
  for (const Case& c : kCases) {
    std::string whole = base::MD5String(c.input);
    if (c.digest) {
      EXPECT_EQ(whole, c.digest);
    }
    base::MD5Context ctx;
    base::MD5Init(&ctx);
    // 10000 bytes are fed as 4070, 4070 and 1860, since substr clamps at the end; empty input
    // skips the loop, so Final runs on a fresh context.
    for (size_t i = 0; i < c.input.size(); i += 4070) {
      base::MD5Update(&ctx, std::string_view(c.input).substr(i, 4070));
    }
    base::MD5Digest digest;
    base::MD5Final(&digest, &ctx);
    EXPECT_EQ(base::MD5DigestToBase16(digest), whole);
  }
}

}  // namespace
