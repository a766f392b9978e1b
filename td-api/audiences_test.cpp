/*
 * Checks that an audience matches only an entry with exactly the same bytes.
 */
#include "td-api/audiences.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace td::api {
namespace {

TEST(TrustedAudiences, ExactBytesOnly) {
  // The list is a named local because TrustedAudiences keeps only a span of it; the repeated entry
  // shows that duplicates do no harm.
  const std::vector<Id> configured = {{"https://api.example.com"}, {"grafana"}, {"grafana"}};
  const TrustedAudiences trusted(configured);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.example.com", true},
      {"grafana", true},
      {"Grafana", false},
      {"https://api.example.com/", false},
      {"https://API.example.com", false},
      {" grafana", false},
      {"", false},
  };
  // The refused spellings of known entries differ by case, a trailing slash or a leading space.
  for (const auto& [audience, expected] : cases) EXPECT_EQ(trusted(audience), expected) << audience;
}

TEST(TrustedAudiences, EmptyListTrustsNothing) {
  const std::vector<Id> none;
  const TrustedAudiences trusted(none);
  EXPECT_FALSE(trusted.is_trusted_audience("taldrin"));
  EXPECT_FALSE(trusted.is_trusted_audience(""));
}

}  // namespace
}  // namespace td::api
