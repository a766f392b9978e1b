/*
 * Checks how connection settings are read, refused, normalised and written back, how targets and
 * stack lists are read, and which teams may use a connection. Most tests feed JSON text through a
 * small local helper that reduces the answer to something easy to compare, so the exact error
 * texts and the order of the checks are held fixed here. Nothing touches a network or a database;
 * the connection record is filled in by hand.
 */
#include "td-api/connections/grafana_cloud_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace td::api::connections {
namespace {

namespace json = boost::json;

// Written without the final slash, so tests that read it back also see the slash being added.
const std::string URL = R"("grafana_url":"https://acme.grafana.net")";
// This and the two constants around it are fragments, not whole documents: the tests join them
// with braces and commas, so each must stay free of a trailing comma.
const std::string METRICS =
    R"("metrics":{"write_url":"https://prometheus-acme.grafana.net/api/prom/push","username":"11"})";
const std::string TARGET = R"({"org":"acme","org_id":"1234","stack_id":"77","region":"eu-1"})";

// Puts code and detail into one string, so a case fails when either changes; an accepted config is
// just "ok".
std::string outcome(std::string_view text) {
  auto read = read_cloud_config(json::parse(text));
  if (read) return "ok";
  return read.error().code + " " + read.error().detail.value_or("");
}

// Several cases are wrong in more than one way on purpose: the answer shows which check ran first.
// Reordering the checks in read_cloud_config breaks them.
TEST(CloudConfigRead, EachCheckAnswersInItsOrder) {
  const std::string owner = R"("owner":"ops")";
  struct Case {
    std::string config;
    std::string answer;
  };
  const std::string shape =
      "grafana.config expected stack identity, owner, allowed teams and service endpoints; "
      "export choices belong to Layers";
  const std::string teams = "grafana.owner use valid owner and team slugs";
  // Builds an array of 65 entries, one above the limit. All of them are "ops", which shows that
  // repeats count towards it.
  std::string many = "[";
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "\"ops\"";
  many += "]";
  // In the accepted edges the last seven characters of `many`, a comma, "ops" in quotes and the
  // bracket, are cut off and the bracket is put back, which leaves exactly 64 entries. The owner
  // of 64 letters fails because a DNS label ends at 63.
  const std::vector<Case> cases = {
      // The shape comes first, whatever else is wrong.
      {"{" + URL + "," + owner + "," + METRICS + R"(,"extra":1})", shape},
      {"{" + URL + R"(,"owner":"OPS","management":{"org":"a","org_id":"1","stack_id":"2","region":"r","x":1}})",
       shape},
      {"{" + URL + "," + owner + R"(,"usable_by":null,)" + METRICS + "}", shape},
      {"{" + URL + "," + owner + R"(,"management":{"org":"a","org_id":1,"stack_id":"2","region":"r"},)" +
           METRICS + "}",
       shape},
      {"{" + owner + "," + METRICS + "}", shape},
      {R"(["https://acme.grafana.net/",null,"ops",[]])", shape},
      // Then owner and teams, before the URL.
      {R"({"grafana_url":"http://x","owner":"-ops",)" + METRICS + "}", teams},
      {"{" + URL + R"(,"owner":")" + std::string(64, 'a') + "\"," + METRICS + "}", teams},
      {"{" + URL + "," + owner + R"(,"usable_by":["ok","Bad"],)" + METRICS + "}", teams},
      {"{" + URL + "," + owner + R"(,"usable_by":)" + many + "," + METRICS + "}", teams},
      // The stack URL before the management stack.
      {R"({"grafana_url":"http://acme.grafana.net","owner":"ops","management":{"org":"A","org_id":"1","stack_id":"2","region":"r"}})",
       "grafana.url expected an HTTPS *.grafana.net URL ending in /, without credentials, query "
       "or fragment"},
      {"{" + URL + "," + owner + R"(,"management":{"org":"acme","org_id":"1a","stack_id":"2","region":"r"}})",
       "grafana.management invalid organization, stack ID or region"},
      {"{" + URL + "," + owner + R"(,"metrics":null,"logs":null})",
       "grafana.signals the stack needs at least one service endpoint"},
      {"{" + URL + "," + owner +
           R"(,"metrics":{"write_url":"https://p.grafana.net/api/prom/push/","username":"1"}})",
       "grafana.url expected an HTTPS *.grafana.net URL ending in /api/prom/push, without "
       "credentials, query or fragment"},
      {"{" + URL + "," + owner +
           R"(,"metrics":{"write_url":"https://p.grafana.net/api/prom/push","username":"1 "}})",
       "grafana.username use the numeric service instance ID"},
      {"{" + URL + "," + owner +
           R"(,"logs":{"push_url":"https://l.grafana.net/loki/api/v1/push","username":""}})",
       "grafana.username use the numeric service instance ID"},
      {"{" + URL + "," + owner + R"(,"metrics":{"write_url":"https://p.grafana.net/api/prom/push","username":")" +
           std::string(33, '1') + "\"}}",
       "grafana.username use the numeric service instance ID"},
      // Accepted edges.
      {"{" + URL + R"(,"owner":"ops-","usable_by":)" + many.substr(0, many.size() - 7) + "]," +
           METRICS + "}",
       "ok"},
      {"{" + URL + "," + owner + R"(,"management":)" + TARGET + "," +
           R"("metrics":{"write_url":"https://p.grafana.net/api/prom/push","username":"007"}})",
       "ok"},
  };
  // The config is printed on failure, since the cases carry no names of their own.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.config), c.answer) << c.config;
}

// Covers the round trip: what is stored must read back to the same value, or saving a connection
// unchanged would alter it.
TEST(CloudConfigRead, CanonicalFormIsNormalisedAndReadsBack) {
  auto read = read_cloud_config(json::parse(
      "{" + URL + R"(,"owner":"ops","usable_by":["web","*","db","web"],)" + METRICS + "}"));
  ASSERT_TRUE(read) << read.error().detail.value_or("");
  // Compared as text, so the member order and the explicit nulls are tested along with the values.
  EXPECT_EQ(json::serialize(canonical_cloud_config(*read)),
            R"({"grafana_url":"https://acme.grafana.net/","management":null,"owner":"ops",)"
            R"("usable_by":["*","db","web"],"metrics":{"write_url":)"
            R"("https://prometheus-acme.grafana.net/api/prom/push","username":"11"},"logs":null})");
  auto again = read_cloud_config(canonical_cloud_config(*read));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
  // The array form reads the same.
  auto positional = read_cloud_config(json::parse(
      R"(["https://acme.grafana.net/",null,"ops",["web","*","db"],{"write_url":)"
      R"("https://prometheus-acme.grafana.net/api/prom/push","username":"11"},null])"));
  ASSERT_TRUE(positional);
  // The positional input lists "web" once and in another order, yet the result is equal, because
  // the teams are sorted and repeats dropped.
  EXPECT_EQ(*positional, *read);
}

// Both directions matter: a change of teams must keep the identity, and a change of credentials
// must not.
TEST(CloudConfigRead, IdentityLeavesOutOwnerAndTeams) {
  auto base = *read_cloud_config(json::parse("{" + URL + R"(,"owner":"ops",)" + METRICS + "}"));
  auto teams = base;
  teams.owner = "web";
  teams.usable_by = {"*"};
  EXPECT_EQ(cloud_config_identity(teams), cloud_config_identity(base));
  auto user = base;
  user.metrics->username = "12";
  EXPECT_NE(cloud_config_identity(user), cloud_config_identity(base));
}

TEST(CloudTargetRead, ManagedTargetOfAConnection) {
  // Gives org_id on success and the error message otherwise. The two cannot be confused, as a
  // valid org_id holds digits only.
  auto target_of = [](std::string config) {
    store::ConnectionRecord row;
    row.config = json::parse(config);
    auto read = read_managed_cloud_target(row);
    return read ? read->org_id : read.error().message;
  };
  const std::string required = "Managed Cloud target is required";
  EXPECT_EQ(target_of("{}"), required);
  EXPECT_EQ(target_of(R"({"management":null})"), required);
  // A numeric org_id is a wrong shape, not a broken rule, hence the "required" message.
  EXPECT_EQ(target_of(R"({"management":{"org":"a","org_id":1,"stack_id":"2","region":"r"}})"),
            required);
  // The four members are all fine here; the fifth alone makes the object something other than a
  // target.
  EXPECT_EQ(
      target_of(R"({"management":{"org":"a","org_id":"1","stack_id":"2","region":"r","x":"y"}})"),
      required);
  EXPECT_EQ(target_of(R"({"management":{"org":"A","org_id":"1","stack_id":"2","region":"r"}})"),
            "Invalid Cloud target");
  // An empty string has the right type, so it gets past the shape and fails on the length rule.
  EXPECT_EQ(target_of(R"({"management":{"org":"a","org_id":"1","stack_id":"","region":"r"}})"),
            "Invalid Cloud target");
  EXPECT_EQ(target_of(R"({"management":{"org":"a","org_id":"1","stack_id":"2","region":"r_1"}})"),
            "Invalid Cloud target");
  // Leading zeros are kept, and a region of a single hyphen is allowed.
  EXPECT_EQ(target_of(R"({"management":{"org":"a","org_id":"007","stack_id":"2","region":"-"}})"),
            "007");

  // org and region sit at 128 characters and org_id at 32, the longest allowed; the steps below
  // push one field at a time over its limit.
  CloudTarget edge{std::string(128, 'a'), std::string(32, '1'), "2", std::string(128, '-')};
  EXPECT_TRUE(is_valid_cloud_target(edge));
  edge.org += "a";
  EXPECT_FALSE(is_valid_cloud_target(edge));
  // org goes back to 128 first, so that the 33 digits of org_id are the only reason left to fail.
  edge.org.pop_back();
  edge.org_id += "1";
  EXPECT_FALSE(is_valid_cloud_target(edge));
}

TEST(CloudStackMetadata, StacksBecomeDiscoveries) {
  // Copies the elements of the parsed array into the vector that the reader takes.
  auto stacks = [](std::string text) {
    auto value = json::parse(text);
    return read_cloud_stack_metadata(std::vector<json::value>(value.as_array().begin(),
                                                              value.as_array().end()));
  };
  // Mixes both spellings on purpose: orgId and hmInstancePromId are numbers, the other ids
  // strings, and the URLs end in two, one and no slashes.
  auto read = stacks(
      R"([{"orgSlug":"acme","orgId":1234,"id":"77","regionSlug":"eu-1","url":"https://acme.grafana.net//",)"
      R"("hmInstancePromUrl":"https://p.grafana.net/","hmInstancePromId":11,)"
      R"("hlInstanceUrl":"https://l.grafana.net","hlInstanceId":"22"}])");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 1u);
  const auto& stack = read->front();
  EXPECT_EQ(stack.target, (CloudTarget{"acme", "1234", "77", "eu-1"}));
  EXPECT_EQ(stack.grafana_url, "https://acme.grafana.net/");
  EXPECT_EQ(stack.metrics_url, "https://p.grafana.net/api/prom/push");
  EXPECT_EQ(stack.metrics_username, "11");
  EXPECT_EQ(stack.logs_url, "https://l.grafana.net/loki/api/v1/push");
  EXPECT_EQ(stack.logs_username, "22");
  EXPECT_FALSE(stack.access_problem);

  // A number with a fraction is its shortest decimal text, not an exponent form.
  auto fractional = stacks(
      R"([{"orgSlug":"acme","orgId":1234,"id":77,"regionSlug":"eu-1","url":"https://a.grafana.net",)"
      R"("hmInstancePromUrl":"https://p.grafana.net","hmInstancePromId":2.5,)"
      R"("hlInstanceUrl":"https://l.grafana.net","hlInstanceId":0.125}])");
  // Service ids have no digit rule in this reader, so a fraction is kept as text.
  ASSERT_TRUE(fractional) << fractional.error().message;
  EXPECT_EQ(fractional->front().metrics_username, "2.5");
  EXPECT_EQ(fractional->front().logs_username, "0.125");
  // orgId becomes "1.5", which is present but not made of digits, so the target rule refuses it.
  EXPECT_EQ(stacks(R"([{"orgSlug":"a","orgId":1.5,"id":2,"regionSlug":"r"}])").error().message,
            "Invalid Cloud stack metadata");

  EXPECT_EQ(stacks(R"([{"orgSlug":"","orgId":1,"id":2,"regionSlug":"r"}])").error().message,
            "Cloud response missing expected metadata");
  // None of the URL members are given, yet the capital letter is what gets reported: the target is
  // checked first.
  EXPECT_EQ(stacks(R"([{"orgSlug":"Acme","orgId":1,"id":2,"regionSlug":"r"}])").error().message,
            "Invalid Cloud stack metadata");
  // A boolean is neither text nor number and so counts as missing.
  EXPECT_EQ(stacks(R"([{"orgSlug":"a","orgId":1,"id":2,"regionSlug":"r","url":true}])")
                .error()
                .message,
            "Cloud response missing expected metadata");
}

TEST(CloudConfigUse, TeamsThatMayExport) {
  CloudConfig config;
  config.owner = "a";
  config.usable_by = {"b"};
  EXPECT_TRUE(team_may_use_cloud_connection(config, "a"));
  EXPECT_TRUE(team_may_use_cloud_connection(config, "b"));
  EXPECT_FALSE(team_may_use_cloud_connection(config, "c"));
  // The wildcard replaces the list, so "nobody" matches neither the owner nor a named entry.
  config.usable_by = {"*"};
  EXPECT_TRUE(team_may_use_cloud_connection(config, "nobody"));
}

}  // namespace
}  // namespace td::api::connections
