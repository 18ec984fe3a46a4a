#include "core/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "support/temp_env.h"

namespace kovra {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, ReplacesContentAndNarrowsMode) {
  testing::TempDir dir;
  std::string path = dir / "secret";
  ASSERT_TRUE(WriteFileAtomic(path, "first, longer content", 0644));
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0600));
  EXPECT_EQ(ReadFile(path).value(), "second");
  EXPECT_EQ(ModeOf(path), 0600u);
  // Nothing but the file itself is left in the directory.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WriteFileAtomic, FailureLeavesOldFile) {
  testing::TempDir dir;
  std::string path = dir / "target";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
  // A directory in the way of the rename makes the write fail after the
  // temporary file was filled.
  std::string blocked = dir / "sub";
  std::filesystem::create_directory(blocked);
  std::filesystem::create_directory(blocked + "/x");
  EXPECT_FALSE(WriteFileAtomic(blocked, "new", 0600));
  EXPECT_EQ(ReadFile(path).value(), "old");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);  // target and sub: no temporary file left
}

TEST(ReadFile, MissingFileKeepsErrno) {
  testing::TempDir dir;
  auto result = ReadFile(dir / "absent");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().sys_errno(), ENOENT);
}

}  // namespace
}  // namespace kovra
