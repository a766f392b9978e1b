// An Elastic agent's life on the real `taldrin serve`, as the agent speaks
// the Fleet protocol: status, enrollment, a check-in that delivers its
// policy, the acknowledgement, a waiting check-in woken by a new action
// through the database's notification, and the unenrollment.

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-store/agents_actions.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/elastic_actions.hpp"
#include "testing/api_app.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/served_program.hpp"
#include "testing/server_process.hpp"
#include "testing/store_pool.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using core::Uuid;

// Plays the agent's side against the served program. agent_ is the port that the agent's requests
// go to and management_ the one that issues the enrollment token; both come from the base fixture,
// as do tenant_ and in_tenant, which the test uses to write straight into the store.
class FleetAgent : public ServedProgramTest {
 protected:
  // The path follows the port directly in the URL, so it has to begin with a slash. Body and
  // headers are taken by value, because two headers are appended to the caller's own before both
  // are moved into the request.
  HttpReply post(std::string_view path, std::string body, std::vector<std::string> headers) {
    headers.push_back("Content-Type: application/json");
    headers.push_back("User-Agent: Elastic Agent v8.15.0");
    return http_fetch(fmt::format("http://127.0.0.1:{}{}", agent_, path),
                      {.method = "POST", .headers = std::move(headers), .body = std::move(body)});
  }
};

TEST_F(FleetAgent, EnrollsChecksInAcknowledgesIsWokenAndUnenrolls) {
  // Asked without an Authorization header, so this also pins that the status needs no credentials.
  // The body is compared as text, which makes the order of its fields part of the expectation.
  auto status = http_fetch(fmt::format("http://127.0.0.1:{}/api/status", agent_));
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"name":"fleet-server","status":"HEALTHY"})");

  const std::string token =
      issue_enrollment_token(management_, R"({"name":"fleet","agent_kind":"elastic-agent"})");

  auto enrolled = post("/api/fleet/agents/enroll",
                       R"({"type":"PERMANENT","id":"","replace_token":"rt-1","metadata":{"local":)"
                       R"({"elastic":{"agent":{"version":"8.15.0","snapshot":false}},)"
                       R"("host":{"hostname":"edge-1","architecture":"x86_64",)"
                       R"("os":{"family":"debian"}},"os":{"family":"debian"}},)"
                       R"("user_provided":{},"tags":[]}})",
                       {"Authorization: ApiKey " + token});
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  // The declaration makes a value of its own. A reference would dangle, as the parsed document is
  // gone at the end of the statement.
  const auto item = boost::json::parse(enrolled.body).at("item");
  const std::string agent_id(item.at("id").as_string());
  const std::string key(item.at("access_api_key").as_string());
  // The id of the access key, not the agent id, names the instance in the store. The actions below
  // are inserted under it, and the delivered policy's id is "td-" followed by it.
  const Uuid instance = *Uuid::parse(item.at("access_api_key_id").as_string());
  const std::string auth = "Authorization: ApiKey " + key;
  const std::string checkin_path = "/api/fleet/agents/" + agent_id + "/checkin";

  // A policy for the agent, then the check-in that delivers it.
  in_tenant([&](store::Tx& tx) -> store::StoreResult<Uuid> {
    // The artifact goes in before the action, because the action refers to it by the digest that
    // this insertion returns.
    auto digest = store::insert_artifact(
        tx, tenant_, core::AgentKind::elastic_agent,
        R"({"outputs":{"default":{"type":"elasticsearch","hosts":["https://es:9200"]}},)"
        R"("inputs":[{"id":"logs-1","type":"filestream"}]})",
        {});
    if (!digest) return std::unexpected(digest.error());
    return store::insert_policy_change_action(tx, tenant_, instance,
                                              core::Bytes(digest->begin(), digest->end()));
  });
  auto first = post(checkin_path,
                    R"({"status":"online","message":"Running","poll_timeout":"5m0s",)"
                    R"("local_metadata":{"elastic":{"agent":{"version":"8.15.0"}},)"
                    R"("host":{"hostname":"edge-1"}},"components":[]})",
                    {auth});
  ASSERT_EQ(first.status, 200) << first.body;
  // answer owns the parsed reply, while actions and policy_change refer into it. It must stay
  // alive and unchanged until the waiting check-in has sent its ack_token.
  auto answer = boost::json::parse(first.body).as_object();
  const auto& actions = answer.at("actions").as_array();
  ASSERT_FALSE(actions.empty()) << first.body;
  // The last action is taken, not the first: the list may hold earlier ones, and the ack_token
  // checked below is the id of the last.
  const auto& policy_change = actions.back().as_object();
  EXPECT_EQ(policy_change.at("type"), "POLICY_CHANGE");
  EXPECT_EQ(policy_change.at("data").at("policy").at("id"),
            boost::json::value("td-" + instance.to_string()));
  EXPECT_EQ(answer.at("ack_token"), policy_change.at("id"));

  std::string events;
  // Acknowledges whatever was delivered, not just the policy change. Two actions give two objects
  // with one comma between them. The action id is serialized and so brings its own quotes, while
  // the agent id is quoted by the literals around it.
  for (const auto& a : actions)
    events += std::string(events.empty() ? "" : ",") + R"({"type":"ACTION_RESULT",)" +
              R"("subtype":"ACKNOWLEDGED","agent_id":")" + agent_id + R"(","action_id":)" +
              boost::json::serialize(a.at("id")) + R"(,"message":"ok"})";
  auto acked =
      post("/api/fleet/agents/" + agent_id + "/acks", R"({"events":[)" + events + "]}", {auth});
  ASSERT_EQ(acked.status, 200) << acked.body;
  EXPECT_EQ(boost::json::parse(acked.body).at("errors"), false);

  // A waiting check-in answers when an action arrives: its notification
  // reaches the wait. Unwoken, it would wait 235 s, far beyond the
  // client's patience.
  auto waiting = std::async(std::launch::async, [&] {
    // Runs on a thread of its own. With the default launch policy the call could be put off until
    // get(), after the action is stored, and nothing would have waited. The captures are
    // references, so the locals must outlive get().
    return post(checkin_path,
                R"({"status":"online","poll_timeout":"5m0s","ack_token":")" +
                    std::string(policy_change.at("id").as_string()) + R"("})",
                {auth});
  });
  const Uuid settings = in_tenant([&](store::Tx& tx) -> store::StoreResult<Uuid> {
    auto inserted =
        store::insert_agent_action(tx, tenant_, instance, "SETTINGS",
                                   boost::json::parse(R"({"log_level":"debug"})"), std::nullopt);
    if (!inserted) return std::unexpected(inserted.error());
    return inserted->id;
  });
  auto woken = waiting.get();
  ASSERT_EQ(woken.status, 200) << woken.body;
  auto woken_actions = boost::json::parse(woken.body).at("actions").as_array();
  // (The server's own reconciliation may add a policy change of its own.)
  bool delivered = false;
  // Looks for the id anywhere in the list, so neither the number of actions nor their order is
  // pinned.
  for (const auto& a : woken_actions)
    delivered = delivered || a.at("id") == boost::json::value(settings.to_string());
  EXPECT_TRUE(delivered) << woken.body;

  auto gone = post("/api/fleet/agents/" + agent_id + "/audit/unenroll", R"({"reason":"uninstall"})",
                   {auth});
  EXPECT_EQ(gone.status, 200) << gone.body;
  // The same key that was accepted until now has to be refused once the agent has unenrolled.
  auto after = post(checkin_path, R"({"status":"online"})", {auth});
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(
      after.body,
      R"({"statusCode":401,"error":"Unauthorized","message":"missing or invalid credentials"})");
}

}  // namespace
}  // namespace td::taldrin
