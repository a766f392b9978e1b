// What an Alloy collector's status reports make of its sync state on the
// real `taldrin serve`, as the agent list shows it: a failed fetch while
// the server was away is no failed reload, also right after a hand-over,
// and keeps the text of a failed load recorded before; a FAILED for the
// configuration it proved it runs (after a restart, say) changes nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-alloy/proto.hpp"
#include "testing/alloy_wire.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/served_program.hpp"
#include "testing/sign_in.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using td::testing::alloy_wire::bytes_field;
using td::testing::alloy_wire::varint_field;
namespace json = boost::json;

std::string failed_status(std::string_view message) {
  return bytes_field(5, varint_field(1, 3) + bytes_field(2, message));
}
std::string applied_status() { return bytes_field(5, varint_field(1, 1)); }

class AlloyReloadServed : public ServedProgramTest {
 protected:
  HttpReply poll(const std::string& token, const std::string& id, std::string more) {
    return http_fetch(agent_url("/agent/v1/alloy/collector.v1.CollectorService/GetConfig"),
                      {.method = "POST",
                       .headers = {"Content-Type: application/proto",
                                   "Authorization: Bearer " + token},
                       .body = bytes_field(1, id) + std::move(more)});
  }

  // The answer's hash and whether it is "not modified".
  static std::pair<std::string, bool> answer(const HttpReply& reply) {
    auto fields = td::alloy::decode_collector_proto_message(reply.body);
    if (!fields) throw std::runtime_error("answer does not decode: " + fields.error());
    std::pair<std::string, bool> out;
    for (const auto& f : *fields) {
      if (f.number == 2) out.first = std::string(f.bytes);
      if (f.number == 3) out.second = f.value != 0;
    }
    return out;
  }

  // Enrolls an Alloy collector of the host; its instance id and token.
  std::pair<std::string, std::string> enroll(const AdminSession& admin, const std::string& host) {
    const std::string enrollment =
        issue_enrollment_token(admin, R"({"name":")" + host + R"(","agent_kind":"alloy"})");
    auto enrolled = http_fetch(
        agent_url("/agent/v1/alloy/enroll"),
        {.method = "POST",
         .headers = {"Content-Type: application/json", "Authorization: Bearer " + enrollment},
         .body = R"({"hostname":")" + host + R"(","os":"linux"})"});
    if (enrolled.status != 201) throw std::runtime_error("enrollment: " + enrolled.body);
    const auto body = json::parse(enrolled.body).as_object();
    return {std::string(body.at("instance_id").as_string()),
            std::string(body.at("token").as_string())};
  }

  // The first full answer, once the collector's first rendering is there.
  HttpReply first_answer(const std::string& token, const std::string& id) {
    auto first = poll(token, id, "");
    for (int round = 0; round < 120 && first.status == 503; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      first = poll(token, id, "");
    }
    return first;
  }

  // "sync sync-reason health health-message" of the agent as `GET
  // /api/v1/agents` lists it, and the messages of its remotecfg log lines.
  std::string status_of(const AdminSession& admin, const std::string& host) {
    auto page = admin.ask("GET", "/api/v1/agents", {});
    if (page.status != 200) return "list: " + std::to_string(page.status);
    const json::value parsed = json::parse(page.body);
    for (const auto& item : parsed.at("items").as_array()) {
      const auto& agent = item.as_object();
      if (agent.at("host_name") != json::value(host)) continue;
      auto text = [&](std::string_view key) {
        const auto* v = agent.if_contains(key);
        return v && v->is_string() ? std::string(v->as_string()) : std::string("-");
      };
      std::string out = text("sync") + " " + text("sync_reason") + " " + text("health") + " " +
                        text("health_message");
      auto logs = admin.ask("GET", "/api/v1/agents/" + text("id") + "/logs", {});
      if (logs.status != 200) return out + " logs: " + std::to_string(logs.status);
      const json::value lines = json::parse(logs.body);
      for (const auto& line : lines.at("items").as_array())
        if (line.at("source") == json::value("remotecfg"))
          out += " | " + std::string(line.at("level").as_string()) + " " +
                 std::string(line.at("message").as_string());
      return out;
    }
    return "not listed";
  }

  // "sync applied-hash" of the agent as `GET /api/v1/agents` lists it.
  std::string listed(const AdminSession& admin, const std::string& host) {
    auto page = admin.ask("GET", "/api/v1/agents", {});
    if (page.status != 200) return "list: " + std::to_string(page.status);
    const json::value parsed = json::parse(page.body);
    for (const auto& item : parsed.at("items").as_array()) {
      const auto& agent = item.as_object();
      if (agent.at("host_name") != json::value(host)) continue;
      const auto& applied = agent.at("applied").at("hash");
      return std::string(agent.at("sync").as_string()) + " " +
             (applied.is_string() ? std::string(applied.as_string()) : std::string("none"));
    }
    return "not listed";
  }
};

TEST_F(AlloyReloadServed, AFailedFetchAndAFailedStatusForTheLoadedHashKeepTheAgentInSync) {
  AdminSession admin(management_);
  ASSERT_TRUE(admin.ok());
  const std::string enrollment =
      issue_enrollment_token(admin, R"({"name":"alloy","agent_kind":"alloy"})");
  auto enrolled =
      http_fetch(agent_url("/agent/v1/alloy/enroll"),
                 {.method = "POST",
                  .headers = {"Content-Type: application/json", "Authorization: Bearer " + enrollment},
                  .body = R"({"hostname":"edge-1","os":"linux"})"});
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  const auto body = json::parse(enrolled.body).as_object();
  const std::string id(body.at("instance_id").as_string());
  const std::string token(body.at("token").as_string());

  // A new collector polls without a hash until its first render is there,
  // is served H and proves its load (a newer rendering may be served
  // first): then it runs H.
  auto first = poll(token, id, "");
  for (int round = 0; round < 120 && first.status == 503; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    first = poll(token, id, "");
  }
  ASSERT_EQ(first.status, 200) << first.body;
  auto [hash, unchanged] = answer(first);
  for (int round = 0; round < 5 && !unchanged; ++round) {
    auto next = poll(token, id, bytes_field(3, hash) + applied_status());
    ASSERT_EQ(next.status, 200) << next.body;
    std::tie(hash, unchanged) = answer(next);
  }
  ASSERT_TRUE(unchanged);
  ASSERT_EQ(listed(admin, "edge-1"), "in_sync " + hash);

  // The server was away for a poll: Alloy reports the failed fetch with
  // the next one, then APPLIED again. It ran H all along.
  const std::string away = "failed to fetch remote config: unavailable: connection refused";
  ASSERT_EQ(poll(token, id, bytes_field(3, hash) + failed_status(away)).status, 200);
  EXPECT_EQ(listed(admin, "edge-1"), "in_sync " + hash);
  auto agent = admin.ask("GET", "/api/v1/agents", {});
  EXPECT_EQ(agent.body.find("reload failed"), std::string::npos) << agent.body;
  ASSERT_EQ(poll(token, id, bytes_field(3, hash) + applied_status()).status, 200);
  EXPECT_EQ(listed(admin, "edge-1"), "in_sync " + hash);

  // Alloy restarts, is served H again and reports FAILED for it: H is the
  // configuration it proved it runs, so nothing is recorded.
  auto again = poll(token, id, "");
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_EQ(answer(again).first, hash);
  ASSERT_EQ(poll(token, id,
                 bytes_field(3, hash) +
                     failed_status("loading config: component "
                                   "\"prometheus.exporter.unix.host\" does not exist"))
                .status,
            200);
  EXPECT_EQ(listed(admin, "edge-1"), "in_sync " + hash);
  agent = admin.ask("GET", "/api/v1/agents", {});
  EXPECT_EQ(agent.body.find("reload failed"), std::string::npos) << agent.body;
}

// What Alloy sends after a poll that failed is the Connect error of that
// call. A hand-over whose APPLIED poll failed leaves the agent as it was;
// a failed load of it then failed polls keep the load's failure until a
// load is proven.
TEST_F(AlloyReloadServed, TheConnectErrorOfAFailedPollIsNoFailedReload) {
  AdminSession admin(management_);
  ASSERT_TRUE(admin.ok());
  const auto [id, token] = enroll(admin, "edge-2");
  const std::string call = fmt::format(
      "Post \"{}\"", agent_url("/agent/v1/alloy/collector.v1.CollectorService/GetConfig"));
  const std::string refused = fmt::format(
      "unavailable: {}: dial tcp 127.0.0.1:{}: connect: connection refused", call, agent_);
  const std::string timed_out = "deadline_exceeded: " + call + ": context deadline exceeded";
  // The other ways a collector words a call that failed.
  const std::vector<std::string> lost = {
      "unavailable: " + call + ": read tcp 127.0.0.1:40000->127.0.0.1:" + std::to_string(agent_) +
          ": read: connection reset by peer",
      "unavailable: " + call +
          ": http2: server sent GOAWAY and closed the connection; LastStreamID=3, "
          "ErrCode=NO_ERROR, debug=\"\"",
      "unavailable: " + call + ": EOF",
      "unavailable: HTTP status 503 Service Unavailable",
      "deadline_exceeded: " + call +
          ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
      "canceled: context canceled",
      "unavailable",
  };

  // Handed H; the poll that would have carried APPLIED failed, so the
  // next one carries H and FAILED with that call's error, then APPLIED.
  auto first = first_answer(token, id);
  ASSERT_EQ(first.status, 200) << first.body;
  auto [hash, unchanged] = answer(first);
  ASSERT_FALSE(unchanged);
  auto reported = poll(token, id, bytes_field(3, hash) + failed_status(refused));
  ASSERT_EQ(reported.status, 200) << reported.body;
  EXPECT_EQ(status_of(admin, "edge-2"), "updating - pending -");
  for (const std::string& text : lost) {
    ASSERT_EQ(poll(token, id, bytes_field(3, hash) + failed_status(text)).status, 200);
    EXPECT_EQ(status_of(admin, "edge-2"), "updating - pending -") << text;
  }

  // Then H fails to load, and polls that fail follow: the load's failure
  // stands, logged once, until APPLIED proves a load. A load failure may
  // begin with a Connect code: it names a component.
  const std::string load =
      "internal: component \"prometheus.remote_write.default\" failed to evaluate";
  ASSERT_EQ(poll(token, id, bytes_field(3, hash) + failed_status(load)).status, 200);
  const std::string failed =
      "out_of_sync reload_failed degraded reload failed: " + load + " | ERROR " + load;
  EXPECT_EQ(status_of(admin, "edge-2"), failed);
  std::vector<std::string> failed_calls = {timed_out, refused};
  failed_calls.insert(failed_calls.end(), lost.begin(), lost.end());
  for (const std::string& text : failed_calls) {
    ASSERT_EQ(poll(token, id, bytes_field(3, hash) + failed_status(text)).status, 200);
    EXPECT_EQ(status_of(admin, "edge-2"), failed) << text;
  }
  for (int round = 0; round < 5 && !unchanged; ++round) {
    auto next = poll(token, id, bytes_field(3, hash) + applied_status());
    ASSERT_EQ(next.status, 200) << next.body;
    std::tie(hash, unchanged) = answer(next);
  }
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(listed(admin, "edge-2"), "in_sync " + hash);
  // The health waits for the next heartbeat (agents/alloy.md §3).
  EXPECT_EQ(status_of(admin, "edge-2"),
            "in_sync - degraded reload failed: " + load + " | ERROR " + load);
}

}  // namespace
}  // namespace td::taldrin
