#include "td-spec/file/validate.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "td-spec/file/tree_fixtures.hpp"

namespace td::spec {
namespace {

namespace fs = std::filesystem;

const fs::path kTestdata = fs::path(__FILE__).parent_path() / "testdata";

// Every fixture tree of the frame and of the deployment-side rules gives
// exactly the findings its expected.txt lists, in order.
TEST(ValidateSpecTree, FixtureTrees) {
  std::vector<fs::path> dirs = testing::tree_fixture_dirs(kTestdata, "tree_frame_");
  for (const auto& dir : testing::tree_fixture_dirs(kTestdata, "tree_deploy_")) dirs.push_back(dir);
  ASSERT_FALSE(dirs.empty());
  for (const auto& dir : dirs) {
    SCOPED_TRACE(dir.filename().string());
    const auto fixture = testing::load_tree_fixture(dir);
    EXPECT_EQ(fixture.errors, std::vector<std::string>{});
    EXPECT_EQ(testing::run_tree_fixture(fixture), fixture.expected);
  }
}

TEST(ValidateSpecTree, EmptyTreeGivesNothing) {
  SpecTree tree;
  EXPECT_TRUE(validate_spec_tree(tree, nullptr).empty());
  TeamNames none;
  EXPECT_TRUE(validate_spec_tree(tree, &none).empty());
}

}  // namespace
}  // namespace td::spec
