/*
 * Table-driven checks of the enrollment helpers and of the generated credential texts, none of
 * which sets up a database. The tables pin the edges: lengths 253 and 254, the first of several
 * versions, and text without any version. The credential test also fixes the length, alphabet and
 * prefixes that agents see.
 */
#include "td-api/agent/enroll_checks.hpp"

#include <gtest/gtest.h>

#include "td-api/agent/credentials.hpp"

namespace td::api::agent {
namespace {

TEST(EnrollChecks, HostNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"Web-01.corp_net.example", true},
      {std::string(253, 'h'), true},
      {"", false},
      {std::string(254, 'h'), false},
      {"web 1", false},
      {"web:1", false},
      {"w\xc3\xa9"
       "b",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_host_name(c.name), c.valid);
  }
}

TEST(EnrollChecks, AgentVersionTexts) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> version;
  };
  // The first version wins, so "agent 1.4.0 built with 2.0.1" gives 1.4.0, and a short "v1.2" is
  // filled up to 1.2.0.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"unknown", std::nullopt},
      {"v1.2", "1.2.0"},
      {"Alloy, version v1.5.1 (branch: HEAD)", "1.5.1"},
      {"Telegraf (1.30.0-rc1)", "1.30.0-rc1"},
      {"agent 1.4.0 built with 2.0.1", "1.4.0"},
      {"logstash\u00a08.15.0", "8.15.0"},  // a no-break space separates words
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("(none)"));
    EXPECT_EQ(parse_agent_version_text(c.raw), c.version);
  }
}

TEST(EnrollChecks, CredentialTexts) {
  const std::string a = generate_agent_credential(core::AgentKind::logstash);
  const std::string b = generate_agent_credential(core::AgentKind::logstash);
  EXPECT_NE(a, b);
  for (const auto& text : {a, b}) {
    // Four prefix characters plus 52 of base32: 256 bits at 5 bits each need 51.2, rounded up.
    ASSERT_EQ(text.size(), 56u);
    EXPECT_TRUE(text.starts_with("tdl_"));
    EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 4), std::string::npos);
    // 256 bits: the last character holds one bit and four zero bits.
    EXPECT_TRUE(text.back() == 'a' || text.back() == 'q') << text;
  }
  // Indexed by the enumerator's number, so changing the order of AgentKind breaks this check.
  const char* prefixes[] = {"tdt_", "tde_", "tda_", "tdv_", "tdl_", "tdy_"};
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(agent_credential_prefix(static_cast<core::AgentKind>(i)), prefixes[i]);
  EXPECT_TRUE(generate_connector_token().starts_with("tdc_"));
  EXPECT_TRUE(generate_enrollment_token().starts_with("tdn_"));
}

TEST(EnrollChecks, AgentAuditEventsNameTheAgentTwice) {
  const auto id = core::Uuid::v7();
  auto event = build_agent_audit_event(id, "agent.enroll", boost::json::object{{"k", 1}});
  EXPECT_EQ(event.actor_kind, "agent");
  EXPECT_EQ(event.actor_id, id.to_string());
  EXPECT_EQ(event.object_kind, "agent");
  EXPECT_EQ(event.object_id, id.to_string());
  EXPECT_EQ(event.action, "agent.enroll");
  EXPECT_EQ(event.details.at("k"), 1);
  // The builder leaves the source address unset; a caller that knows it has to add it.
  EXPECT_FALSE(event.source_ip);
}

}  // namespace
}  // namespace td::api::agent
