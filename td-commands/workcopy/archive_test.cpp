/*
 * Feeds gzip-compressed tar streams built in memory to unpack_revision_archive and checks both
 * outcomes: the resulting path-to-content map for usable input, and a refusal for bad paths, other
 * formats and truncated data.
 */
#include "td-commands/workcopy/archive.hpp"

#include <gtest/gtest.h>

#include "testing/tar_archive.hpp"

namespace td::commands {
namespace {

using testing::tar_gz;

TEST(RevisionArchive, RegularFilesOnlyAtTheirPaths) {
  // The path is 132 characters long, more than the 100 bytes of a tar header's name field, so the
  // reader must also handle the longer encoding.
  const std::string long_path = "layers/" + std::string(120, 'x') + ".toml";
  auto files = unpack_revision_archive(tar_gz({
      {"layers/", "", '5'},
      {"layers/web.toml", "a = 1\n"},
      {"layers/link.toml", "", '2'},
      {long_path, "long\n"},
      {"routes/r.toml", "first\n"},
      {"routes/r.toml", "second\n"},
  }));
  ASSERT_TRUE(files.has_value()) << files.error().text();
  EXPECT_EQ(*files, (FileMap{{"layers/web.toml", "a = 1\n"},
                             {long_path, "long\n"},
                             {"routes/r.toml", "second\n"}}));
}

TEST(RevisionArchive, EmptyArchiveHasNoFiles) {
  auto files = unpack_revision_archive(tar_gz({}));
  ASSERT_TRUE(files.has_value());
  EXPECT_TRUE(files->empty());
}

TEST(RevisionArchive, BadInputIsRefused) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // A usable archive, halved below so that the gzip stream ends early. The last case is different:
  // the gzip layer is whole, but the tar header announces 2000 bytes that do not follow.
  const std::string good = tar_gz({{"layers/a.toml", "x\n"}});
  const std::vector<Case> cases = {
      {"leading ./", tar_gz({{"./layers/a.toml", "x"}}),
       "archive contains an invalid path ./layers/a.toml"},
      {"not toml", tar_gz({{"layers/a.yaml", "x"}}),
       "archive contains an invalid path layers/a.yaml"},
      {"absolute", tar_gz({{"/etc/a.toml", "x"}}), "archive contains an invalid path /etc/a.toml"},
      {"not gzip", "plain text", ""},
      {"cut short", good.substr(0, good.size() / 2), ""},
      {"tar cut short", testing::gzip_bytes(testing::tar_header("layers/a.toml", 2000, '0')), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = unpack_revision_archive(c.bytes);
    ASSERT_FALSE(files.has_value());
    // An empty message means that the refusal alone is checked, not its wording.
    if (!c.message.empty()) {
      EXPECT_EQ(files.error().text(), c.message);
    }
  }
}

}  // namespace
}  // namespace td::commands
