/*
 * Feeds literal JSON to the Infoblox settings check and the grant checks and holds them to their
 * exact answers, wording included. The tables are walked by a single loop each, so a new case is
 * usually a new row. Query rows come from two small helpers that fill in only the members their
 * kind of query uses. Changing an error sentence in the checks means changing it here as well.
 */
#include "td-api/connections/infoblox/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-core/json_write.hpp"
#include "testing/api_records.hpp"

namespace td::api::connections {
namespace {

using testing::json_value;

// Gives the error text or, for accepted settings, their JSON form, so one string comparison covers
// both outcomes and shows the defaults that were filled in.
std::string outcome(const boost::json::value& config) {
  auto checked = check_infoblox_config(config);
  if (!checked) return checked.error();
  return core::to_json_text(core::to_json_value(*checked));
}

TEST(InfobloxConfig, TheLeastConfigurationIsWrittenBackWithItsDefaults) {
  // The input names `username` first but the output starts with `url`, so the written order does
  // not follow the input. `ca_pem` was not given and is not written.
  EXPECT_EQ(outcome(json_value(R"({"username":"api","url":"https://gm.example/wapi/v2.12"})")),
            R"({"url":"https://gm.example/wapi/v2.12","username":"api","interval":"15m",)"
            R"("page_size":1000,"grants":[]})");
}

TEST(InfobloxConfig, EachCheckAnswersItsOwnSentence) {
  // These are members without the enclosing braces, so that a row can append the one key it is
  // about.
  const std::string base = R"("url":"https://gm/wapi/v2","username":"api")";
  struct Case {
    std::string config;
    std::string answer;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"url":"http://gm/wapi/v2","username":"a"})", "url is https://<grid master>/wapi/v<version>"},
      {R"({"url":"https://gm/api/v2","username":"a"})", "url is https://<grid master>/wapi/v<version>"},
      {R"({"url":"https://gm/api/wapi/v2.5","username":"a"})", ""},
      {R"({"url":"https://","username":"a"})", "url: empty host"},
      // The URL is read as browsers read it: its path as it reads, and a
      // host written without slashes, after backslashes or beyond ASCII.
      {R"({"url":"https:gm/wapi/v2","username":"a"})", ""},
      {R"({"url":"https:\\\\gm\\wapi\\v2","username":"a"})", ""},
      {R"({"url":"https://gm/x/../wapi/v2","username":"a"})", ""},
      {R"({"url":"https://grid-bücher.example/wapi/v2","username":"a"})", ""},
      {R"({"url":"https://gm/w%61pi/v2","username":"a"})", "url is https://<grid master>/wapi/v<version>"},
      {R"({"url":"https://g m/wapi/v2","username":"a"})", "url: invalid domain character"},
      {R"({"url":"wapi/v2","username":"a"})", "url: relative URL without a base"},
      {R"({"url":"https://gm/wapi/v2","username":""})", "username is required"},
      {R"({"url":"https://gm/wapi/v2"})", "missing field `username`"},
      {"{" + base + R"(,"interval":"30s"})", "interval is at least 1m"},
      {"{" + base + R"(,"interval":"59.9s"})", "interval is at least 1m"},
      {"{" + base + R"(,"interval":"1m"})", ""},
      {"{" + base + R"(,"page_size":0})", "page_size is 1 to 10000"},
      {"{" + base + R"(,"page_size":10001})", "page_size is 1 to 10000"},
      {"{" + base + R"(,"page_size":10000})", ""},
      {"{" + base + R"(,"grants":[{"team":"Ops"}]})", "grants: Ops is not a team slug"},
      {"{" + base + R"(,"grants":[{"team":"ops","networks":["10.0.0.0/33"]}]})",
       "grants: 10.0.0.0/33 is not an IPv4 network in CIDR notation"},
      {"{" + base + R"(,"grants":[{"team":"ops","networks":["10.0.0.0"]}]})",
       "grants: 10.0.0.0 is not an IPv4 network in CIDR notation"},
      {"{" + base + R"(,"grants":[{"team":"ops","networks":["10.1.2.3/8"]}]})", ""},
      {"{" + base + R"(,"grants":[{"team":"ops","names":["web-[a"]}]})",
       "grants: name web-[a: unterminated ["},
      {"{" + base + R"(,"grants":[{"team":"ops"}],"x":1})",
       "unknown field `x`, expected one of `url`, `username`, `ca_pem`, `interval`, `page_size`, "
       "`grants`"},
  };
  for (const auto& c : cases) {
    auto checked = check_infoblox_config(json_value(c.config));
    if (c.answer.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from an accepted result.
      EXPECT_TRUE(checked.has_value()) << c.config << ": " << checked.error();
    } else {
      // ASSERT is needed here because the next line reads error(), which a result holding a value
      // does not have.
      ASSERT_FALSE(checked.has_value()) << c.config;
      EXPECT_EQ(checked.error(), c.answer) << c.config;
    }
  }
  // Only the start of the sentence is pinned, since the rest comes from the duration parser.
  auto interval = check_infoblox_config(json_value("{" + base + R"(,"interval":"10x"})"));
  ASSERT_FALSE(interval);
  EXPECT_TRUE(interval.error().starts_with("interval: ")) << interval.error();
}

TEST(CidrWithin, ContainmentIgnoresHostBits) {
  struct Case {
    const char* inner;
    const char* outer;
    bool within;
  };
  for (const auto& c : std::vector<Case>{{"10.20.0.0/16", "10.0.0.0/8", true},
                                         {"10.0.0.0/8", "10.20.0.0/16", false},
                                         {"10.1.2.3/8", "10.0.0.0/8", true},
                                         {"11.0.0.0/8", "10.0.0.0/8", false},
                                         {"192.168.1.0/24", "0.0.0.0/0", true},
                                         {"10.0.0.0/33", "0.0.0.0/0", false},
                                         {"10.0.0.0", "0.0.0.0/0", false},
                                         {"10.0.0.0/+8", "10.0.0.0/8", true},
                                         {"fd00::/8", "0.0.0.0/0", false},
                                         {"10.0.0.0/24", "garbage", false}})
    EXPECT_EQ(cidr_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
}

// Passing no view leaves the query to fall back on the view named "default".
spec::TargetSource network_query(std::optional<std::string> view, std::vector<std::string> networks) {
  spec::TargetSource source;
  source.connection = "grid";
  source.object = spec::WapiObject::ipv4address;
  source.network_view = std::move(view);
  source.networks = std::move(networks);
  return source;
}

// The name stays optional, as in the source itself; every other member not set here keeps its
// default.
spec::TargetSource host_query(std::optional<std::string> name) {
  spec::TargetSource source;
  source.connection = "grid";
  source.object = spec::WapiObject::record_host;
  source.name = std::move(name);
  return source;
}

TEST(InfobloxGrants, QueriesStayWithinTheTeamsGrants) {
  // "ops" has a mixed-case pattern to show that case is ignored. "lab" has the view but an empty
  // network list and no names. The 7 and the grant with a numeric team are there to be passed over
  // without failing the check.
  const auto grants = json_value(
      R"([{"team":"ops","network_views":["default"],"networks":["10.0.0.0/8"],"names":["Web-*"]},)"
      R"({"team":"lab","network_views":["default"],"networks":[]}, 7, {"team":3}])");
  struct Case {
    std::string team;
    spec::TargetSource query;
    std::string answer;  // empty: allowed
  };
  // With only a connection and no object, this query passes for a team that has any grant.
  spec::TargetSource pushed;
  pushed.connection = "grid";
  // One network outside the grants refuses the whole query, and the answer names that network. For
  // "ops", WEB-01 fits Web-* whatever the case, while DB-* is refused and quoted lower-cased.
  // "lab" gets past the view check and fails on its empty network list; "dev" has no grant, so it
  // fails before its networks are read.
  const std::vector<Case> cases = {
      {"ops", network_query(std::nullopt, {"10.20.0.0/16"}), ""},
      {"ops", network_query(std::nullopt, {"10.20.0.0/16", "192.168.0.0/24"}),
       "network 192.168.0.0/24 is outside the networks granted to team ops"},
      {"ops", network_query("lab", {"10.20.0.0/16"}),
       "network view lab is not granted to team ops"},
      {"ops", network_query(std::nullopt, {"not-a-cidr"}),
       "network not-a-cidr is outside the networks granted to team ops"},
      {"ops", network_query(std::nullopt, {}), ""},
      {"lab", network_query(std::nullopt, {}), "no networks are granted to team lab"},
      {"dev", network_query(std::nullopt, {"10.0.0.0/24"}), "the connection grants team dev nothing"},
      {"ops", host_query("WEB-01"), ""},
      {"ops", host_query("DB-*"), "name pattern db-* is outside the names granted to team ops"},
      {"lab", host_query("web-01"), "name pattern web-01 is outside the names granted to team lab"},
      {"ops", pushed, ""},
  };
  for (const auto& c : cases) {
    auto allowed = check_infoblox_query_grants(grants, c.team, c.query);
    if (c.answer.empty()) {
      EXPECT_TRUE(allowed.has_value()) << c.team << ": " << allowed.error();
    } else {
      ASSERT_FALSE(allowed.has_value()) << c.answer;
      EXPECT_EQ(allowed.error(), c.answer);
    }
  }
  // Grants of null are no array and so hold nothing for the team, which gives the same answer as a
  // team without a grant.
  auto none = check_infoblox_query_grants(boost::json::value(nullptr), "ops", host_query("web-1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the connection grants team ops nothing");
}

TEST(InfobloxConfig, GrantedNetworksAreThoseOfTheTeamsGrantsForTheView) {
  struct Case {
    std::string grants;
    std::vector<std::string> networks;
  };
  // The early rows each spoil one thing: the grants are no array, the team differs in case, or the
  // views are a bare string, a nested list or empty. The later rows show that a network granted
  // twice stays twice, that the 7 is dropped, and that grants whose `networks` is null, missing or
  // an object add nothing while the valid grant after them still counts.
  const std::vector<Case> cases = {
      {"null", {}},
      {R"({"team":"ops"})", {}},
      {R"([{"team":"Ops","network_views":["default"],"networks":["10.0.0.0/8"]}])", {}},
      {R"([{"team":"ops","network_views":"default","networks":["10.0.0.0/8"]}])", {}},
      {R"([{"team":"ops","network_views":[1,["default"]],"networks":["10.0.0.0/8"]}])", {}},
      {R"([{"team":"ops","network_views":[],"networks":["10.0.0.0/8"]}])", {}},
      {R"([{"team":"ops","network_views":["other","default"],"networks":["10.0.0.0/8"]},)"
       R"({"team":"ops","network_views":["default"],"networks":["10.0.0.0/8",7,"10.1.0.0/16"]}])",
       {"10.0.0.0/8", "10.0.0.0/8", "10.1.0.0/16"}},
      {R"([{"team":"ops","network_views":["default"],"networks":null},)"
       R"({"team":"ops","network_views":["default"]},)"
       R"({"team":"ops","network_views":["default"],"networks":{"a":"10.0.0.0/8"}},)"
       R"({"team":"ops","network_views":["default"],"networks":["192.168.0.0/24"]}])",
       {"192.168.0.0/24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grants);
    EXPECT_EQ(granted_networks(json_value(c.grants), "ops", "default"), c.networks);
  }
  EXPECT_TRUE(grant_matches_team_and_view(
      json_value(R"({"team":"ops","network_views":["default"]})"), "ops", "default"));
  EXPECT_FALSE(grant_matches_team_and_view(json_value(R"("ops")"), "ops", "default"));
  // The trailing space in the granted view is enough to miss, as names are neither trimmed nor
  // folded.
  EXPECT_FALSE(grant_matches_team_and_view(
      json_value(R"({"team":"ops","network_views":["default "]})"), "ops", "default"));
}

}  // namespace
}  // namespace td::api::connections
