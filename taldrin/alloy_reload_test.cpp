// What an Alloy collector's status reports make of its sync state on the
// real `taldrin serve`, as the agent list shows it: a failed fetch while
// the server was away is no failed reload, and a restart that cannot load
// the configuration it ran leaves it running none of it until it proves a
// load again.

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

TEST_F(AlloyReloadServed, AFailedFetchKeepsTheAgentInSyncAndAFailedLoadAfterARestartDoesNot) {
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

  // Alloy restarts, is handed H again and cannot load it: it runs none of
  // it until it proves a load.
  auto again = poll(token, id, "");
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_EQ(answer(again).first, hash);
  ASSERT_EQ(poll(token, id,
                 bytes_field(3, hash) +
                     failed_status("loading config: component "
                                   "\"prometheus.exporter.unix.host\" does not exist"))
                .status,
            200);
  EXPECT_EQ(listed(admin, "edge-1"), "out_of_sync none");
  ASSERT_EQ(poll(token, id, bytes_field(3, hash) + applied_status()).status, 200);
  EXPECT_EQ(listed(admin, "edge-1"), "in_sync " + hash);
}

}  // namespace
}  // namespace td::taldrin
