/*
 * Checks the shared key and path helpers on short literal inputs, feeding the parts from
 * split_dotted straight into is_component_type_path.
 */
#include "td-spec/check/rules_common.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace td::spec {
namespace {

TEST(RulesCommon, RouteOutputHelpers) {
  EXPECT_FALSE(has_key_besides_plugin_and_options(
      boost::json::parse(R"({"plugin":"p","options":{}})").as_object()));
  EXPECT_TRUE(has_key_besides_plugin_and_options(
      boost::json::parse(R"({"plugin":"p","url":"u"})").as_object()));
  EXPECT_EQ(split_dotted("a..b"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(split_dotted(""), (std::vector<std::string_view>{""}));
  EXPECT_TRUE(is_component_type_path(split_dotted("prometheus.remote_write")));
  // Each refused path breaks one rule: a single part, an empty middle part, then a capital letter.
  EXPECT_FALSE(is_component_type_path(split_dotted("prometheus")));
  EXPECT_FALSE(is_component_type_path(split_dotted("a..b")));
  EXPECT_FALSE(is_component_type_path(split_dotted("Prometheus.x")));
}

}  // namespace
}  // namespace td::spec
