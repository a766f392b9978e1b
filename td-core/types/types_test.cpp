/*
 * Pins the outward behaviour of the enumerations and the name rules. The enumeration tests go from
 * value to text and back, check that parsing is exact and fix the wording of errors. The name
 * tests probe both sides of each length limit and the characters that each rule admits or refuses.
 * No state is shared between the tests, so they can run in any order.
 */
#include "td-core/enum_parse.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/agent_status.hpp"
#include "td-core/types/assurance.hpp"
#include "td-core/types/change_set.hpp"
#include "td-core/types/connection.hpp"
#include "td-core/types/host.hpp"
#include "td-core/types/names.hpp"
#include "td-core/types/operation.hpp"
#include "td-core/types/role.hpp"
#include "td-core/types/rollout.hpp"
#include "td-core/types/session.hpp"
#include "td-core/types/spec_kind.hpp"
#include "td-core/types/tenant.hpp"
#include "td-core/types/workload.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <string>

namespace td::core {
namespace {

// Fixes the number behind each agent kind as well as its text, so reordering the enumerators fails
// here even if their texts move along.
TEST(Enumerations, AgentKindOrderAndTexts) {
  EXPECT_EQ(enum_count<AgentKind>(), 6u);
  const std::string_view expected[] = {"telegraf", "elastic-agent", "taldrin-agent",
                                       "vector",   "logstash",      "alloy"};
  for (std::size_t i = 0; i < 6; ++i) {
    auto kind = static_cast<AgentKind>(i);
    EXPECT_EQ(enum_text(kind), expected[i]);
    auto back = parse_agent_kind(expected[i]);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << expected[i];
    EXPECT_EQ(*back, kind);
  }
}

// Parsing neither folds case nor trims: a capital, a leading space or a trailing newline makes the
// text unknown.
TEST(Enumerations, ParsingIsExact) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"Alloy", "unknown AgentKind Alloy"},
      {" alloy", "unknown AgentKind  alloy"},
      {"alloy\n", "unknown AgentKind alloy\n"},
      {"tests", "unknown AgentKind tests"},
      {"", "unknown AgentKind "},
  };
  // The message repeats the input unchanged after a space. For " alloy" this gives two spaces in a
  // row, and for the empty text the message ends in a space.
  for (const auto& c : cases) {
    auto r = parse_agent_kind(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(parse_agent_kind("alloy").value(), AgentKind::alloy);

  EXPECT_EQ(parse_spec_kind("Settings").value(), SpecKind::Settings);
  EXPECT_EQ(parse_spec_kind("settings").error().message, "unknown SpecKind settings");
  EXPECT_EQ(parse_role("secret-admin").value(), Role::secret_admin);
  // The C++ name is not accepted in place of the text, which has a hyphen.
  EXPECT_EQ(parse_role("secret_admin").error().message, "unknown Role secret_admin");
  // Sync and Health are named by their short names in errors, their
  // schema names in the OpenAPI document.
  EXPECT_EQ(parse_enum<Sync>("insync").error().message, "unknown Sync insync");
  EXPECT_EQ(parse_enum<Health>("ok").error().message, "unknown Health ok");
  EXPECT_EQ(enum_schema_name<Sync>(), "AgentSync");
  EXPECT_EQ(enum_schema_name<Health>(), "AgentHealth");
  // Comes from the optional description member that LabelSource adds to its EnumText.
  EXPECT_EQ(enum_schema_description<LabelSource>(), "Ascending precedence.");
  EXPECT_EQ(enum_schema_description<AgentKind>(), "");
  EXPECT_EQ(parse_enum<SyncReason>("upgrade_failed").value(), SyncReason::upgrade_failed);
  EXPECT_EQ(parse_change_set_state("in_review").value(), ChangeSetState::in_review);
  EXPECT_EQ(parse_tenant_state("Active").error().message, "unknown TenantState Active");
  EXPECT_EQ(parse_rollout_state("aborted").value(), RolloutState::aborted);
  EXPECT_EQ(parse_connection_kind("grafana-cloud").value(), ConnectionKind::grafana_cloud);
  // Underscore and hyphen are distinct here too, although the enumerator itself is spelled with an
  // underscore.
  EXPECT_EQ(parse_connection_kind("grafana_cloud").error().message,
            "unknown ConnectionKind grafana_cloud");
  EXPECT_EQ(parse_host_kind("pod").value(), HostKind::pod);
}

// Every enumeration round-trips through its texts, and the texts are unique.
template <class E>
void expect_round_trip() {
  // Relies on the enumerators running from 0 without gaps, since each value is made by a cast from
  // the index.
  for (std::size_t i = 0; i < enum_count<E>(); ++i) {
    auto v = static_cast<E>(i);
    auto back = parse_enum<E>(enum_text(v));
    // A failed assertion leaves only this helper, so the calls for the other enumerations still
    // run.
    ASSERT_TRUE(back.has_value()) << enum_text(v);
    // If two enumerators shared a text, parsing it could give back only one of them, and this
    // check would fail for the other.
    EXPECT_EQ(*back, v) << enum_text(v);
  }
}

// The list is kept by hand: a new enumeration is covered only once it has a line here.
TEST(Enumerations, EveryTextRoundTrips) {
  expect_round_trip<AgentKind>();
  expect_round_trip<SpecKind>();
  expect_round_trip<Role>();
  expect_round_trip<Sync>();
  expect_round_trip<SyncReason>();
  expect_round_trip<Health>();
  expect_round_trip<ChangeSetState>();
  expect_round_trip<TenantState>();
  expect_round_trip<RolloutState>();
  expect_round_trip<StageState>();
  expect_round_trip<OperationState>();
  expect_round_trip<SessionKind>();
  expect_round_trip<SessionState>();
  expect_round_trip<WorkloadState>();
  expect_round_trip<WorkloadReason>();
  expect_round_trip<ConnectionKind>();
  expect_round_trip<HostKind>();
  expect_round_trip<HostAvailability>();
  expect_round_trip<Assurance>();
  expect_round_trip<LabelSource>();
  // Swapped texts would still round-trip, so some enumerators are also compared with their literal
  // texts.
  EXPECT_EQ(enum_count<SpecKind>(), 18u);
  EXPECT_EQ(enum_text(SpecKind::Layer), "Layer");
  EXPECT_EQ(enum_text(SpecKind::Environment), "Environment");
  EXPECT_EQ(enum_text(ConnectionKind::grafana), "grafana");
  EXPECT_EQ(enum_text(Role::operator_), "operator");
}

// The text goes into the JSON value directly, and the keys are serialised in the order of
// insertion.
TEST(Enumerations, WrittenToJsonAsText) {
  boost::json::object o;
  o["health"] = enum_text(Health::not_reporting);
  o["kind"] = enum_text(SpecKind::TestModule);
  EXPECT_EQ(boost::json::serialize(o), R"({"health":"not_reporting","kind":"TestModule"})");
}

// Settings names are a separate vocabulary from the agent kind texts: "tests" stands for
// taldrin_agent, while "taldrin-agent" is no settings name.
TEST(Enumerations, AgentKindOfSettingsName) {
  EXPECT_EQ(agent_kind_of_settings_name("tests"), AgentKind::taldrin_agent);
  EXPECT_EQ(agent_kind_of_settings_name("telegraf"), AgentKind::telegraf);
  EXPECT_EQ(agent_kind_of_settings_name("elastic-agent"), AgentKind::elastic_agent);
  EXPECT_EQ(agent_kind_of_settings_name("vector"), AgentKind::vector);
  EXPECT_EQ(agent_kind_of_settings_name("logstash"), AgentKind::logstash);
  EXPECT_EQ(agent_kind_of_settings_name("alloy"), AgentKind::alloy);
  EXPECT_EQ(agent_kind_of_settings_name("taldrin-agent"), std::nullopt);
  EXPECT_EQ(agent_kind_of_settings_name("usage"), std::nullopt);
  EXPECT_EQ(agent_kind_of_settings_name("Alloy"), std::nullopt);
}

TEST(NameRules, DnsLabel) {
  // 63 bytes is the last accepted length.
  EXPECT_TRUE(is_valid_dns_label(std::string(63, 'a')));
  EXPECT_FALSE(is_valid_dns_label(std::string(64, 'a')));
  // Only the first character is barred from being a hyphen; a trailing one passes.
  EXPECT_TRUE(is_valid_dns_label("team-"));
  EXPECT_TRUE(is_valid_dns_label("0ps"));
  for (std::string_view bad : {"-team", "Team", "team_a", "", "te.am"}) {
    EXPECT_FALSE(is_valid_dns_label(bad)) << bad;
  }
}

// The limit counts characters, not bytes, so the same count is tried with one, two and four bytes
// each.
TEST(NameRules, LabelText) {
  EXPECT_TRUE(is_valid_label_text(""));
  EXPECT_TRUE(is_valid_label_text(std::string(256, 'x')));
  EXPECT_FALSE(is_valid_label_text(std::string(257, 'x')));
  std::string two_byte;
  // Each round adds one two-byte character, giving 256 characters in 512 bytes.
  for (int i = 0; i < 256; ++i) two_byte += "\xc3\xa9";
  EXPECT_TRUE(is_valid_label_text(two_byte));
  // With 257 characters in 514 bytes, this is well under the byte limit of 1024, so the character
  // count is what rejects it.
  EXPECT_FALSE(is_valid_label_text(two_byte + "\xc3\xa9"));
  std::string four_byte;
  // 256 characters of four bytes make exactly 1024 bytes, the most that the early size check lets
  // through.
  for (int i = 0; i < 256; ++i) four_byte += "\xf0\x9f\x98\x80";
  EXPECT_TRUE(is_valid_label_text(four_byte));
  // Covers a control below U+0020, U+007F itself and U+0085, which takes two bytes and is found
  // only by decoding.
  for (std::string_view bad : {"a\tb", "a\x7f", "a\xc2\x85", "\n"}) {
    EXPECT_FALSE(is_valid_label_text(bad)) << bad;
  }
  // The explicit length keeps the NUL and the b; built from the literal alone, the view would end
  // after "a" and be valid.
  EXPECT_FALSE(is_valid_label_text(std::string_view("a\0b", 3)));
  EXPECT_TRUE(is_valid_label_text("with spaces, and: punctuation!"));
  EXPECT_TRUE(is_valid_label_text("\xc2\xa0"));  // U+00A0 is not a control
}

TEST(NameRules, ObjectNames) {
  EXPECT_TRUE(is_valid_object_name(SpecKind::Layer, "db-01.example"));
  // One case for each rule: capital, underscore, dot at the start, hyphen at the end, empty.
  for (std::string_view bad : {"Db", "db_01", ".db", "db-", ""}) {
    EXPECT_FALSE(is_valid_object_name(SpecKind::Layer, bad)) << bad;
  }
  EXPECT_TRUE(is_valid_object_name(SpecKind::Layer, std::string(253, 'a')));
  EXPECT_FALSE(is_valid_object_name(SpecKind::Layer, std::string(254, 'a')));
  // Secrets follow the identifier rule, which admits underscores and capitals, refuses hyphens and
  // has no upper length limit, so 300 bytes pass.
  EXPECT_TRUE(is_valid_object_name(SpecKind::Secret, "db_01"));
  EXPECT_TRUE(is_valid_object_name(SpecKind::Secret, "DB"));
  EXPECT_TRUE(is_valid_object_name(SpecKind::Secret, std::string(300, 'S')));
  EXPECT_FALSE(is_valid_object_name(SpecKind::Secret, ""));
  EXPECT_FALSE(is_valid_object_name(SpecKind::Secret, "db-01"));
}

TEST(NameRules, Identifier) {
  EXPECT_FALSE(is_identifier(""));
  EXPECT_FALSE(is_identifier("a-b"));
  EXPECT_TRUE(is_identifier("A_1"));
  // A leading digit is allowed, unlike in C++ identifiers.
  EXPECT_TRUE(is_identifier("1a"));
  // Both bytes of the accented letter lie outside ASCII and fail.
  EXPECT_FALSE(is_identifier("caf\xc3\xa9"));
}

}  // namespace
}  // namespace td::core
