/*
 * Runs whole spec trees through validate_spec_tree and compares the findings it returns. Fixture
 * trees are loaded from disk and held against their expected list; the other tests pin down what
 * the owner argument changes and which codes count as warnings. A null owner set turns the owner
 * check off, while an empty set makes each owner unknown.
 */
#include "td-spec/file/validate.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "td-core/text.hpp"
#include "testing/spec_trees.hpp"

namespace td::spec {
namespace {

namespace fs = std::filesystem;

const fs::path kTestdata = testing::file_testdata();

// Every fixture tree, whichever rule family it shows, gives exactly the
// findings its expected.txt lists, in order, when the whole tree is
// validated.
TEST(ValidateSpecTree, FixtureTrees) {
  const auto dirs = testing::tree_fixture_dirs(kTestdata, "tree_");
  // Without this, a wrong testdata path or prefix would leave the loop with no directory, and the
  // test would pass having checked nothing.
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

TEST(ValidateSpecTree, OwnersAreCheckedOnlyAgainstAGivenSet) {
  const auto fixture = testing::load_tree_fixture(kTestdata / "tree_frame_clean");
  ASSERT_TRUE(fixture.errors.empty());
  EXPECT_TRUE(validate_spec_tree(fixture.tree, nullptr).empty());

  TeamNames none;
  const auto diagnostics = validate_spec_tree(fixture.tree, &none);
  // One finding per object, in the order of tree.objects. The loop below steps an iterator along
  // with the findings, so a count mismatch must stop the test before it runs past the end.
  ASSERT_EQ(diagnostics.size(), fixture.tree.objects.size());
  auto object = fixture.tree.objects.begin();
  for (const auto& d : diagnostics) {
    EXPECT_EQ(d.level, core::Level::spec);
    EXPECT_EQ(d.severity, core::Severity::error);
    EXPECT_EQ(d.code, "spec.unknown_owner");
    EXPECT_EQ(d.file, object->first);
    EXPECT_EQ(d.path, "metadata.owner");
    EXPECT_EQ(d.message, fmt::format("owner team {} does not exist",
                                     core::debug_quote(object->second->object.metadata.owner)));
    ++object;
  }
}

TEST(ValidateSpecTree, WarningCodes) {
  for (std::string_view code : {"monitor.desktop_os", "test.desktop_os", "test.unknown_environment",
                                "environment.unused_value", "usage.os", "settings.path"}) {
    EXPECT_TRUE(is_warning_code(code)) << code;
  }
  EXPECT_FALSE(is_warning_code("usage.several"));
  EXPECT_FALSE(is_warning_code("spec.unknown_secret"));
}

}  // namespace
}  // namespace td::spec
