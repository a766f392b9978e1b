#include "td-spec/objects/placement.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "td-core/record/toml.hpp"

namespace td::spec {
namespace {

template <class T>
std::expected<T, core::ReadError> read_toml(std::string_view text) {
  return core::from_json<T>(core::toml_to_json(toml::parse(text)));
}

template <class T>
std::string refusal(std::string_view text) {
  auto r = read_toml<T>(text);
  return r ? std::string() : r.error().spec_detail();
}

TEST(UsableByRecord, TeamsInTheirOrder) {
  auto u = read_toml<UsableBy>("teams = ['ops', 'dev']");
  ASSERT_TRUE(u.has_value()) << u.error().spec_detail();
  EXPECT_EQ(u->teams, (std::vector<std::string>{"ops", "dev"}));
  EXPECT_EQ(core::to_json(*u), R"({"teams":["ops","dev"]})");
  auto none = read_toml<UsableBy>("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(core::to_json(*none), R"({"teams":[]})");
  EXPECT_EQ(refusal<UsableBy>("team = []"), "unknown field `team`, expected `teams`");
  EXPECT_EQ(refusal<UsableBy>("teams = [1]"), "teams.0: invalid type: integer `1`, expected a string");
  EXPECT_EQ(core::from_json<UsableBy>(boost::json::value{boost::json::array{"a"}})->teams,
            std::vector<std::string>{"a"});
  EXPECT_TRUE(core::from_json<UsableBy>(boost::json::array{}).has_value());
}

}  // namespace
}  // namespace td::spec
