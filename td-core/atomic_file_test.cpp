#include "td-core/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace td::core {
namespace {

namespace fs = std::filesystem;

TEST(WriteFileAtomically, ReplacesTheWholeFileWithExactlyTheMode) {
  const fs::path dir = fs::temp_directory_path() / ("td-atomic-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path path = dir / "nested" / "key";
  const mode_t old_mask = ::umask(0077);
  ASSERT_TRUE(write_file_atomically(path, "first", 0644));
  ASSERT_TRUE(write_file_atomically(path, "second", 0640));
  ::umask(old_mask);
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing but the file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // A path whose parent is a file: the step and the path say what failed.
  auto failed = write_file_atomically(path / "below", "x", 0600);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, "creating");
  EXPECT_EQ(failed.error().path, path);
  EXPECT_NE(failed.error().error, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace td::core
