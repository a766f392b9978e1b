// The agent fleet as a new user sees it on the real `taldrin serve`: two
// Vector agents (one too old to get a configuration) and an Alloy
// collector enroll as they would; the list shows each with its state, the
// old one with why it gets nothing; a merged change that the Vector
// renderer refuses shows on the agent, with its reason and transition;
// the Alloy collector's configuration reads as rendered.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-alloy/proto.hpp"
#include "testing/alloy_wire.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/served_fleet.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using td::testing::alloy_wire::bytes_field;
namespace json = boost::json;

class AgentFleetServed : public ServedFleetTest {
 protected:
  // Enrolls a Vector agent of that version on its own host; its id.
  std::string enroll_vector(const std::string& token, std::string_view host,
                            std::string_view version) {
    auto enrolled = enroll_agent(
        "vector", token,
        fmt::format(R"({{"hostname":"{}","instance_id":"{}-vector","os":"linux",)"
                    R"("vector_version":"{}"}})",
                    host, host, version),
        {fmt::format("User-Agent: Vector/{} (x86_64-unknown-linux-gnu)", version)});
    EXPECT_EQ(enrolled.status, 201) << enrolled.body;
    return fmt::format("{}-vector", host);
  }
};

TEST_F(AgentFleetServed, TheFleetShowsStatesFlagsRenderErrorsAndConfigurations) {
  const AdminSession& admin = *admin_;

  // Before anything enrolls the fleet is empty, and not refused.
  EXPECT_EQ(json::serialize(read("/api/v1/agents")),
            R"({"total":0,"items":[],"next_cursor":null})");

  const std::string vector_token =
      issue_enrollment_token(admin, R"({"name":"vectors","agent_kind":"vector"})");

  const std::string alloy_token =
      issue_enrollment_token(admin, R"({"name":"alloys","agent_kind":"alloy"})");
  auto enrolled = enroll_agent("alloy", alloy_token, R"({"hostname":"edge-3","os":"linux"})");
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  const auto alloy_answer = json::parse(enrolled.body);
  const std::string collector(alloy_answer.at("instance_id").as_string());
  const std::string collector_token(alloy_answer.at("token").as_string());
  const auto attribute = [](std::string_view k, std::string_view v) {
    return bytes_field(2, bytes_field(1, k) + bytes_field(2, v));
  };
  auto registered = alloy_call("RegisterCollector", collector_token,
                               bytes_field(1, collector) +
                                   attribute("collector.version", "v1.19.0") +
                                   attribute("collector.os", "linux") + bytes_field(3, "edge-3"));
  ASSERT_EQ(registered.status, 200) << registered.body;

  // A second person who may approve, with an API token.
  const std::string approver = seed_approver(*pool_, tenant_);

  // A change whose Vector sink takes no inputs, through review and merge:
  // validation renders it for the agents enrolled so far, and no Vector is
  // among them yet.
  const std::string layer =
      "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"out\"\nowner = "
      "\"admins\"\n\n[spec]\nprecedence = 10\nagentKind = \"vector\"\nselector = {}\n\n"
      "[spec.instances.\"sinks.console.out\".options]\ntarget = \"stdout\"\n";
  ASSERT_NO_FATAL_FAILURE(merge_change_set(admin, *server_,
                                           {.title = "console sink",
                                            .path = "layers/out.toml",
                                            .content = layer,
                                            .approver = approver}));

  // Then the Vectors enroll: a current one, whose configuration cannot be
  // rendered, and one too old to get any.
  const std::string current = enroll_vector(vector_token, "edge-1", "0.58.0");
  const std::string old = enroll_vector(vector_token, "edge-2", "0.43.1");

  // The three, once the server has reconciled them: the old Vector flagged
  // with the version it would need. (No catalog bundle is installed, so
  // every agent also carries "catalog_mismatch".)
  const auto flags_of = [](const json::value& item) {
    std::vector<std::string> out;
    for (const auto& flag : item.at("flags").as_array()) out.emplace_back(flag.as_string());
    return out;
  };
  using Flags = std::vector<std::string>;
  json::value page;
  ASSERT_TRUE(eventually([&] {
    page = read("/api/v1/agents");
    const auto flagged = item_of(page, old);
    return page.at("total") == 3 && flagged.is_object() &&
           flags_of(flagged) == Flags{"catalog_mismatch", "unsupported_version"} &&
           !item_of(page, collector).at("desired").at("hash").is_null();
  })) << json::serialize(page);
  for (const auto& [external_id, kind] :
       {std::pair{current, "vector"}, std::pair{old, "vector"}, std::pair{collector, "alloy"}}) {
    const auto item = item_of(page, external_id);
    ASSERT_TRUE(item.is_object()) << external_id;
    EXPECT_EQ(item.at("kind"), kind);
    EXPECT_TRUE(item.at("health").is_string());
    EXPECT_TRUE(item.at("sync").is_string());
  }
  EXPECT_EQ(item_of(page, old).at("minimum_supported_version"), "0.58.0");
  EXPECT_EQ(flags_of(item_of(page, current)), Flags{"catalog_mismatch"});
  const std::string current_id(item_of(page, current).at("id").as_string());

  // The current Vector cannot be rendered; the list and the detail say so.
  ASSERT_TRUE(eventually([&] {
    page = read("/api/v1/agents?kind=vector");
    return item_of(page, current).at("sync") == "render_error";
  })) << json::serialize(page) << server_->output();
  EXPECT_FALSE(item_of(page, current).as_object().contains("render_error"));
  auto detail = read("/api/v1/agents/" + current_id);
  ASSERT_TRUE(detail.as_object().contains("render_error")) << json::serialize(detail);
  EXPECT_NE(std::string(detail.at("render_error").as_string()).find("a sink needs inputs"),
            std::string::npos)
      << json::serialize(detail);
  ASSERT_TRUE(detail.as_object().contains("render_diagnostics"));
  ASSERT_FALSE(detail.at("render_diagnostics").as_array().empty()) << json::serialize(detail);
  EXPECT_EQ(detail.at("render_diagnostics").at(0).at("code"), "vector.no_inputs");

  auto events = read("/api/v1/agents/" + current_id + "/events");
  bool transition = false;
  for (const auto& event : events.at("items").as_array())
    transition = transition || (event.at("field") == "sync" && event.at("to") == "render_error");
  EXPECT_TRUE(transition) << json::serialize(events);

  // The collector's configuration as rendered, with its hash.
  const std::string collector_id(item_of(read("/api/v1/agents"), collector).at("id").as_string());
  auto config = read("/api/v1/agents/" + collector_id + "/config?which=desired");
  EXPECT_EQ(config.at("agent_kind"), "alloy");
  EXPECT_EQ(config.at("format"), "alloy");
  EXPECT_EQ(config.at("artifact_hash").as_string().size(), 64u) << json::serialize(config);
  EXPECT_TRUE(config.at("content").is_string());
  EXPECT_EQ(json::serialize(config.at("diagnostics")), "[]");

  // The fleet-wide reads answer.
  auto summary = read("/api/v1/agents/summary?group_by=kind");
  EXPECT_EQ(summary.at("total"), 3);
  EXPECT_EQ(json::serialize(summary.at("groups")),
            R"([{"key":{"kind":"vector"},"count":2},{"key":{"kind":"alloy"},"count":1}])");
  auto facets = read("/api/v1/agents/facets");
  EXPECT_EQ(json::serialize(facets.at("facets").at("kind")),
            R"([{"value":"vector","count":2},{"value":"alloy","count":1}])");
  auto history = read("/api/v1/agents/history?field=sync");
  ASSERT_EQ(history.at("points").as_array().size(), 145u) << json::serialize(history);
  // Each point counts the agents in each state then, never more than there
  // are.
  for (const auto& point : history.at("points").as_array()) {
    std::int64_t agents = 0;
    for (const auto& [state, count] : point.at("counts").as_object()) agents += count.as_int64();
    EXPECT_LE(agents, 3) << json::serialize(point);
  }

  for (const std::string& id : {std::string("not-a-uuid"), core::Uuid::v7().to_string()}) {
    auto missing = read("/api/v1/agents/" + id, 404);
    EXPECT_EQ(missing.at("code"), "not_found");
    EXPECT_EQ(missing.at("detail"), "agent not found");
  }

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

}  // namespace
}  // namespace td::taldrin
