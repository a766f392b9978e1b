// The inventory on the real `taldrin serve`, as an administrator meets it:
// agents enrolled with labelled tokens become hosts that are listed, read
// with their labels by source, changed under If-Match, labelled by a
// network zone, counted by label, changed in bulk and forgotten, after
// which the forgotten agent's credential no longer admits it.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "testing/alloy_wire.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/served_fleet.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

class InventoryServed : public ServedFleetTest {
 protected:
  HttpReply ask(std::string method, std::string_view path, std::string body = {},
                std::vector<std::string> headers = {}) const {
    headers.push_back(admin_->who().cookie);
    headers.push_back(admin_->who().csrf);
    headers.emplace_back("Content-Type: application/json");
    return http_fetch(admin_->url(path),
                      {.method = std::move(method),
                       .headers = std::move(headers),
                       .body = body.empty() ? std::nullopt : std::optional<std::string>(body)});
  }

  json::value ask_json(std::string method, std::string_view path, std::string body = {}) const {
    auto reply = ask(std::move(method), path, std::move(body));
    EXPECT_LT(reply.status, 300) << path << ": " << reply.body;
    return json::parse(reply.body);
  }

  // The agent listener's answer: the credential and the instance id.
  json::value enroll(std::string_view kind, const std::string& token, std::string_view hostname) {
    std::vector<std::string> headers;
    if (kind == "vector")
      headers.emplace_back(
          "User-Agent: Vector/0.46.1 (x86_64-unknown-linux-gnu 1234567 2025-01-01)");
    auto enrolled =
        enroll_agent(kind, token, fmt::format(R"({{"hostname":"{}","os":"linux"}})", hostname),
                     std::move(headers));
    EXPECT_EQ(enrolled.status, 201) << enrolled.body;
    return json::parse(enrolled.body);
  }

  // The listed hosts of the selector once all of them show when their
  // agents were seen (the liveness of check-ins is written in batches).
  json::value await_seen_hosts(std::string_view selector, std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto listed = ask_json("GET", "/api/v1/hosts?selector=" + std::string(selector));
      std::size_t seen = 0;
      for (const auto& host : listed.at("items").as_array())
        if (host.at("last_seen_at").is_string()) ++seen;
      if (seen == expected || std::chrono::steady_clock::now() > deadline) return listed;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

std::string label_of(const json::value& host, std::string_view key) {
  const auto* v = host.at("labels").as_object().if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "<none>";
}

TEST_F(InventoryServed, EnrolledAgentsBecomeHostsThatAreLabelledChangedAndForgotten) {
  const std::string vector_token = issue_enrollment_token(
      *admin_, R"({"name":"v","agent_kind":"vector","labels":{"stage":"test"}})");
  const std::string alloy_token = issue_enrollment_token(
      *admin_, R"({"name":"a","agent_kind":"alloy","labels":{"stage":"test"}})");
  const auto vector = enroll("vector", vector_token, "edge-vector");
  const auto alloy = enroll("alloy", alloy_token, "edge-alloy");
  ASSERT_FALSE(HasFailure());
  const std::string alloy_credential(alloy.at("token").as_string());
  const std::string alloy_instance(alloy.at("instance_id").as_string());

  // Both agents check in.
  auto beat = http_fetch(
      agent_url("/agent/v1/vector/heartbeat"),
      {.method = "POST",
       .headers = {"Authorization: Bearer " + std::string(vector.at("token").as_string()),
                   "Content-Type: application/json",
                   "User-Agent: Vector/0.46.1 (x86_64-unknown-linux-gnu 1234567 2025-01-01)"},
       .body = R"([{"name":"uptime_seconds","gauge":{"value":9}}])"});
  EXPECT_EQ(beat.status, 202) << beat.body;
  EXPECT_EQ(
      alloy_call("RegisterCollector", alloy_credential, alloy_wire::bytes_field(1, alloy_instance))
          .status,
      200);

  // Both hosts are listed by their label, with when their agents were seen.
  auto listed = await_seen_hosts("stage%3Dtest", 2);
  ASSERT_EQ(listed.at("total"), 2) << listed;
  for (const auto& host : listed.at("items").as_array())
    EXPECT_TRUE(host.at("last_seen_at").is_string()) << host;

  // One host with its labels by source, its agents and its tag.
  auto read = ask("GET", "/api/v1/hosts/edge-vector");
  ASSERT_EQ(read.status, 200) << read.body;
  const auto detail = json::parse(read.body);
  EXPECT_FALSE(detail.at("label_sources").as_array().empty());
  EXPECT_EQ(detail.at("agents").as_array().size(), 1u);
  const std::string tag = read.header("etag");
  ASSERT_FALSE(tag.empty());

  auto changed = ask("PATCH", "/api/v1/hosts/edge-vector", R"({"manual_labels":{"stage":"prod"}})",
                     {"If-Match: " + tag});
  ASSERT_EQ(changed.status, 200) << changed.body;
  bool manual_wins = false;
  const auto changed_host = json::parse(changed.body);
  for (const auto& row : changed_host.at("label_sources").as_array())
    if (row.at("key") == "stage" && row.at("effective") == true)
      manual_wins = row.at("source") == "manual" && row.at("value") == "prod";
  EXPECT_TRUE(manual_wins) << changed.body;
  EXPECT_EQ(ask("PATCH", "/api/v1/hosts/edge-vector", R"({"manual_labels":{"stage":"dev"}})",
                {"If-Match: " + tag})
                .status,
            412);

  // A zone over the loopback network labels both hosts.
  auto zone =
      ask("POST", "/api/v1/network-zones", R"({"cidr":"127.0.0.0/8","labels":{"zone":"lo"}})");
  ASSERT_EQ(zone.status, 201) << zone.body;
  EXPECT_EQ(label_of(ask_json("GET", "/api/v1/hosts/edge-vector"), "zone"), "lo");
  EXPECT_EQ(label_of(ask_json("GET", "/api/v1/hosts/edge-alloy"), "zone"), "lo");

  // The label counts see them.
  bool zone_key = false;
  const auto keys = ask_json("GET", "/api/v1/labels/keys");
  for (const auto& key : keys.at("items").as_array())
    if (key.at("key") == "zone") zone_key = key.at("hosts") == 2;
  EXPECT_TRUE(zone_key);
  EXPECT_EQ(json::serialize(ask_json("GET", "/api/v1/labels/values?key=stage")),
            R"({"items":[{"value":"prod","hosts":1},{"value":"test","hosts":1}]})");
  EXPECT_EQ(json::serialize(ask_json("GET", "/api/v1/placements")), R"({"items":[]})");

  // Bulk labels over two hosts and one unknown id: one problem.
  const std::string vector_id(ask_json("GET", "/api/v1/hosts/edge-vector").at("id").as_string());
  const std::string alloy_id(ask_json("GET", "/api/v1/hosts/edge-alloy").at("id").as_string());
  auto bulk = ask_json("POST", "/api/v1/hosts/bulk",
                       fmt::format(R"({{"action":"labels","ids":["{}","{}","{}"],)"
                                   R"("manual_labels":{{"tier":"edge"}}}})",
                                   vector_id, alloy_id, "0190c0de-0000-7000-8000-000000000000"));
  const auto& items = bulk.at("items").as_array();
  ASSERT_EQ(items.size(), 3u) << bulk;
  EXPECT_EQ(items[0].at("problem"), nullptr);
  EXPECT_EQ(items[1].at("problem"), nullptr);
  EXPECT_EQ(items[2].at("problem").at("status"), 404);

  // Forgetting the Alloy host ends its agent's credential.
  const std::string register_body = alloy_wire::bytes_field(1, alloy_instance);
  EXPECT_EQ(alloy_call("RegisterCollector", alloy_credential, register_body).status, 200);
  ASSERT_EQ(ask("DELETE", "/api/v1/hosts/" + alloy_id).status, 204);
  auto refused = alloy_call("RegisterCollector", alloy_credential, register_body);
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(ask("GET", "/api/v1/hosts/edge-alloy").status, 404);
}

}  // namespace
}  // namespace td::taldrin
