#include "taldrin/config.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace td::taldrin {
namespace {

class ConfigLoad : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("taldrin-config-test-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigLoad, MissingOrBlankFileGivesTheDefaults) {
  EXPECT_EQ(load_config(dir_ / "absent.toml"), Config{});
  EXPECT_EQ(load_config(write("empty.toml", "")), Config{});
  EXPECT_EQ(load_config(write("blank.toml", " \n\t\n")), Config{});
}

TEST_F(ConfigLoad, UnreadableFileFailsWithThePathAndTheSystemReason) {
  auto result = load_config(dir_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Failure("reading " + dir_.string(), {"Is a directory"}));
}

TEST_F(ConfigLoad, SettingsAreRefusedRatherThanIgnored) {
  auto path = write("x.toml", "[server]\nmanagement_tls = false\n");
  auto result = load_config(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "reading " + path.string());
}

}  // namespace
}  // namespace td::taldrin
