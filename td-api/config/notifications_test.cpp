/*
 * Reads short configuration texts to check that the notifications certificate file is unset by
 * default and kept as a path when given.
 */
#include "td-api/config/notifications.hpp"

#include <gtest/gtest.h>

#include "testing/api_config.hpp"

namespace td::api {
namespace {

using td::testing::read_config_text;
using td::testing::refusal;

TEST(NotificationsSection, DefaultsAndSettings) {
  auto absent = read_config_text("");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->notifications.ca_file);

  auto given = read_config_text("[notifications]\nca_file = \"/etc/hooks-ca.pem\"\n");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->notifications.ca_file, std::filesystem::path("/etc/hooks-ca.pem"));

  // Matches only part of the message, so the list of expected keys is left open.
  EXPECT_NE(refusal("[notifications]\nca_pem = \"x\"\n").find("unknown field `ca_pem`"),
            std::string::npos);
}

}  // namespace
}  // namespace td::api
