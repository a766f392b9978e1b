#include "td-core/toml_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace td::core {
namespace {

// "a.a.….a" with `segments` segments.
std::string deep_key(std::size_t segments) {
  std::string key = "a";
  for (std::size_t i = 1; i < segments; ++i) key += ".a";
  return key;
}

TEST(ReadToml, GuardsTheParserAgainstDeepNesting) {
  auto ok = read_toml(deep_key(256) + " = 1\n");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->at_path(deep_key(256)).is_integer());
  EXPECT_TRUE(read_toml("[" + deep_key(254) + "]\nx = [1]\n"));
  EXPECT_TRUE(read_toml("[" + deep_key(256) + "]\n"));
  const TomlReadError deep{"nesting deeper than 256", std::nullopt};
  EXPECT_EQ(read_toml(deep_key(257) + " = 1\n").error(), deep);
  EXPECT_EQ(read_toml("[" + deep_key(256) + "]\nx = 1\n").error(), deep);
  EXPECT_EQ(read_toml("[[" + deep_key(256) + "]]\n").error(), deep);
  EXPECT_EQ(read_toml("[" + deep_key(255) + "]\nx = [[1]]\n").error(), deep);
  EXPECT_EQ(read_toml("a = 1\nb = ?\n").error().line, 2u);
}

TEST(ReadToml, NamesTheCallersDepthButLeavesItsLimitToTheCaller) {
  const TomlReadError deep{"nesting deeper than 32", std::nullopt};
  EXPECT_EQ(read_toml_guarded(deep_key(257) + " = 1\n", 32).error(), deep);
  EXPECT_EQ(read_toml_guarded("x = " + std::string(100'000, '[') + "\n", 32).error(), deep);
  EXPECT_TRUE(read_toml_guarded(deep_key(40) + " = 1\n", 32));
}

}  // namespace
}  // namespace td::core
