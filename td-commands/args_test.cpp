/*
 * Checks the argument readers against real files in a temporary directory and against literal
 * texts. The fixture gives the file tests a directory of their own; the other tests need no state.
 * Error texts are compared in full where this code words them, and by prefix or fragment where a
 * parser supplies part of the wording. Usage errors are also checked for exit code 2.
 */
#include "td-commands/args.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/files.hpp"

namespace td::commands {
namespace {

namespace fs = std::filesystem;

// Gives a test an empty directory named after the process id and the test, so that parallel runs
// do not meet in the same files.
class ArgFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("td-commands-args-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended before TearDown may have left a directory of
    // this name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ArgFiles, TextAndJsonFiles) {
  td::testing::spit(dir_ / "a.json", R"({"a":1})");
  td::testing::spit(dir_ / "bad.json", "{\n  \"a\": }");
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, but "t" follows it, so the text is
  // invalid.
  td::testing::spit(dir_ / "latin1.txt", "\xe9t\xe9");
  EXPECT_EQ(read_json_file_arg(dir_ / "a.json")->at("a"), 1);
  const std::string bad = (dir_ / "bad.json").string();
  EXPECT_THAT(read_json_file_arg(bad).error().text(), ::testing::StartsWith(bad + ": "));
  // The stray brace stands after the first newline, so the reader's message has to count lines to
  // say 2.
  EXPECT_THAT(read_json_file_arg(bad).error().text(), ::testing::HasSubstr("line 2"));
  const std::string missing = (dir_ / "missing.txt").string();
  EXPECT_EQ(read_text_file_arg(missing).error().text(), missing + ": No such file or directory");
  EXPECT_FALSE(read_text_file_arg(dir_ / "latin1.txt"));
  // A directory can't be read as text and has to give an error, not an empty string.
  EXPECT_FALSE(read_text_file_arg(dir_));
}

TEST(JsonTable, RowsOrNothing) {
  auto rows = collect_json_table_rows(boost::json::parse(R"([{"a":1},{"b":2}])").as_array());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE((*rows)[1].contains("b"));
  // An empty array is a valid table without rows, not an error.
  EXPECT_TRUE(collect_json_table_rows(boost::json::array())->empty());
  // The first text has a good row before the bad element, which shows that no partial table comes
  // back.
  for (const char* bad : {R"([{"a":1},3])", "[[1]]", "[null]"}) {
    auto refused = collect_json_table_rows(boost::json::parse(bad).as_array());
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "a JSON table is an array of objects");
  }
}

TEST(KeyValuePairs, OrderedByKeyLaterWins) {
  // Five texts give four entries: b appears twice and keeps 3, and "k=" is accepted with an empty
  // value.
  auto pairs = parse_key_value_pairs({"b=2", "a=1", "b=3", "k=", "x=y=z"});
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*pairs,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}, {"k", ""}, {"x", "y=z"}}));
  for (const char* bad : {"=v", "novalue"}) {
    auto refused = parse_key_value_pairs({bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), std::string("expected KEY=VALUE, got ") + bad);
    EXPECT_EQ(exit_code_for_error(refused.error()), 2);
  }
}

TEST(SelectorArg, ParserMessageBecomesAUsageError) {
  EXPECT_TRUE(parse_selector_arg("env=prod"));
  // The list is opened and never closed, so the parser has to refuse it.
  auto refused = parse_selector_arg("env in (");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), ::testing::StartsWith("invalid selector: "));
  EXPECT_EQ(exit_code_for_error(refused.error()), 2);
  EXPECT_EQ(viewport_usage_error("12").text(), "--viewport 12: expected WIDTHxHEIGHT");
}

TEST_F(ArgFiles, TestModulesInNameOrderDepthFirst) {
  td::testing::spit(dir_ / "test-modules" / "b.toml", "b");
  td::testing::spit(dir_ / "test-modules" / "a" / "x.toml", "x");
  td::testing::spit(dir_ / "test-modules" / "README", "r");
  td::testing::spit(dir_ / "test-modules" / "c.TOML", "c");
  std::vector<std::pair<std::string, std::string>> files;
  ASSERT_TRUE(collect_test_module_files(dir_ / "test-modules", dir_ / "test-modules", files));
  // The directory "a" sorts before "b.toml", so its file comes first. README and c.TOML are left
  // out by the extension test.
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{
                       {"test-modules/a/x.toml", "x"}, {"test-modules/b.toml", "b"}}));
  // A directory that does not exist is reported through the result, not by an exception.
  EXPECT_FALSE(collect_test_module_files(dir_, dir_ / "none", files));

  // A module that is not UTF-8 ends the walk with the reader's error, the
  // pairs before it kept.
  td::testing::spit(dir_ / "test-modules" / "c.toml", "\xff");
  // The walk appends, so pairs from the first call would otherwise be counted below.
  files.clear();
  auto refused = collect_test_module_files(dir_ / "test-modules", dir_ / "test-modules", files);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "stream did not contain valid UTF-8");
  // a/x.toml and b.toml sort before c.toml, so both were stored when the invalid byte was met.
  EXPECT_EQ(files.size(), 2u);
}

}  // namespace
}  // namespace td::commands
