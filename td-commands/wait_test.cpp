/*
 * Runs the wait and the agent lookup against a fake context, so no server or real delay is
 * involved. Each test queues the answers in the order the polls will consume them, calls the
 * function, then examines the returned record or error, the text captured from the error stream
 * and the recorded requests. The order and number of queued answers therefore have to match the
 * polls exactly when a case is changed.
 */
#include "td-commands/wait.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "testing/fake_api_transport.hpp"

namespace td::commands {
namespace {

using td::testing::FakeCommandContext;

boost::json::value json_of(std::string_view text) { return *core::read_json(text); }

// No answer is queued: a starting record that has ended must be returned without a request or any
// output.
TEST(WaitForOperation, EndedAtTheStartNeedsNoPoll) {
  FakeCommandContext f;
  auto done = wait_for_operation(f.ctx, json_of(R"({"id":"op1","state":"succeeded"})"));
  ASSERT_TRUE(done);
  EXPECT_TRUE(f.api->requests.empty());
  EXPECT_EQ(*f.err, "");
}

TEST(WaitForOperation, PollsAndPrintsOnlyChangedProgress) {
  FakeCommandContext f;
  f.ctx.poll_interval = std::chrono::milliseconds(2000);
  // The first answer repeats the starting record's progress, so 25% must be printed once although
  // it is seen twice.
  f.api->answer(200, R"({"id":"op/1","kind":"import","state":"running","progress":0.25})");
  f.api->answer(200, R"({"id":"op/1","kind":"import","state":"running","progress":0.5})");
  f.api->answer(200, R"({"id":"op/1","kind":"import","state":"failed","error":"bad"})");
  auto done = wait_for_operation(
      f.ctx, json_of(R"({"id":"op/1","kind":"import","state":"running","progress":0.25})"));
  ASSERT_TRUE(done) << done.error().text();
  // A failed operation is the caller's to judge.
  EXPECT_EQ(done->as_object().at("state"), "failed");
  // The final "failed" record adds no line, because the end state is tested before printing.
  EXPECT_EQ(*f.err, "import running: 25%\nimport running: 50%\n");
  ASSERT_EQ(f.api->requests.size(), 3u);
  // The slash in the id must not split the path.
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/operations/op%2F1");
  // There is a pause before each of the three requests, the first included.
  EXPECT_EQ(f.pauses.size(), 3u);
  EXPECT_EQ(f.pauses.front(), std::chrono::milliseconds(2000));
}

// A queued operation says what it waits for, as the server reports it:
// the tenant's slots taken and how many go first, or a worker while a slot
// is free; a report it cannot read is left out.
TEST(WaitForOperation, AQueuedOperationSaysWhatItWaitsFor) {
  // The first two answers are equal and give one line. The fourth has "running" as text, so its
  // report is dropped and the plain "queued" line appears again, since it differs from the worker
  // line before it. The fifth still carries a queue, which a running operation ignores.
  FakeCommandContext f;
  f.api->answer(200, R"({"id":"o","kind":"connection.run","state":"queued",)"
                     R"("queue":{"running":2,"slots":2,"ahead":3}})");
  f.api->answer(200, R"({"id":"o","kind":"connection.run","state":"queued",)"
                     R"("queue":{"running":2,"slots":2,"ahead":3}})");
  f.api->answer(200, R"({"id":"o","kind":"connection.run","state":"queued",)"
                     R"("queue":{"running":1,"slots":2,"ahead":0}})");
  f.api->answer(200, R"({"id":"o","kind":"connection.run","state":"queued",)"
                     R"("queue":{"running":"2","slots":2,"ahead":0}})");
  f.api->answer(200, R"({"id":"o","kind":"connection.run","state":"running",)"
                     R"("queue":{"running":2,"slots":2,"ahead":0}})");
  f.api->answer(200, R"({"id":"o","kind":"connection.run","state":"succeeded"})");
  auto done =
      wait_for_operation(f.ctx, json_of(R"({"id":"o","kind":"connection.run","state":"queued"})"));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*f.err,
            "connection.run queued\n"
            "connection.run queued: waiting for an operation slot (2 of the tenant's 2 running, "
            "3 ahead)\n"
            "connection.run queued: waiting for a worker (1 of the tenant's 2 running, 0 ahead)\n"
            "connection.run queued\n"
            "connection.run running\n");
}

TEST(WaitForOperation, RecordWithoutKindStateOrProgress) {
  FakeCommandContext f;
  f.api->answer(200, R"({"id":"x"})");
  f.api->answer(200, R"({"id":"x","state":"succeeded"})");
  ASSERT_TRUE(wait_for_operation(f.ctx, json_of(R"({"id":"x"})")));
  // The kind falls back to "operation" and the state to empty text, which leaves the trailing
  // space. The first poll yields the same line, so it is not printed again.
  EXPECT_EQ(*f.err, "operation \n");
}

TEST(WaitForOperation, Failures) {
  FakeCommandContext f;
  // A numeric id is refused before any request, and the message quotes the whole record.
  auto no_id = wait_for_operation(f.ctx, json_of(R"({"id":7,"state":"queued"})"));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().text(), R"(no operation id in {"id":7,"state":"queued"})");
  f.api->answer(404, R"({"title":"Not Found","code":"operation.not_found"})");
  auto vanished = wait_for_operation(f.ctx, json_of(R"({"id":"x","state":"queued"})"));
  ASSERT_FALSE(vanished);
  // The API status must survive in the error, so that callers can tell a vanished operation from
  // other failures.
  EXPECT_EQ(vanished.error().api->status, 404);
}

// Covers one, none and several candidates, each with and without a kind where the outcome or its
// wording differs.
TEST(HostAgent, PicksTheOneAgent) {
  const std::string host =
      R"({"name":"web 1","agents":[{"kind":"alloy","id":"a"},{"kind":"vector","id":"v"}]})";
  struct Case {
    std::string answer;
    std::optional<core::AgentKind> kind;
    std::string result;  // the agent's id, or the error
  };
  // Several agents without a kind ask for --kind, but two of the same kind get another message,
  // since naming the kind would not help. "Vector" does not match vector. A lone agent is accepted
  // without a kind even when that kind appears nowhere else in these tests.
  const Case cases[] = {
      {host, std::nullopt, "host web 1 has several agents; give --kind"},
      {host, core::AgentKind::vector, "v"},
      {host, core::AgentKind::telegraf, "host web 1 has no telegraf agent"},
      {R"({"agents":[{"kind":"vector","id":"1"},{"kind":"vector","id":"2"}]})",
       core::AgentKind::vector, "host web 1 has several vector agents"},
      {R"({"name":"web 1"})", std::nullopt, "host web 1 has no agents"},
      {R"({"agents":[{"kind":"Vector","id":"1"}]})", core::AgentKind::vector,
       "host web 1 has no vector agent"},
      {R"({"agents":[{"kind":"logstash","id":"l"}]})", std::nullopt, "l"},
  };
  for (const auto& c : cases) {
    FakeCommandContext f;
    f.api->answer(200, c.answer);
    auto agent = resolve_host_agent(f.ctx, "web 1", c.kind);
    // The space in the host name is percent-encoded in the path, while error messages show the
    // name as given.
    EXPECT_EQ(f.api->requests.at(0).path, "/api/v1/hosts/web%201");
    // One column serves both outcomes: the agent's id on success, the error text otherwise.
    EXPECT_EQ(agent ? std::string(agent->as_object().at("id").as_string()) : agent.error().text(),
              c.result);
  }
  // A host the server does not know: the server's answer, unchanged.
  FakeCommandContext f;
  f.api->answer(404, R"({"status":404,"code":"not_found","detail":"host not found"})",
                {{"content-type", "application/problem+json"}});
  auto missing = resolve_host_agent(f.ctx, "web 9", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "404 host not found (not_found)");
  ASSERT_TRUE(missing.error().api);
  EXPECT_EQ(missing.error().api->status, 404);
  EXPECT_EQ(exit_code_for_error(missing.error()), 1);
}

}  // namespace
}  // namespace td::commands
