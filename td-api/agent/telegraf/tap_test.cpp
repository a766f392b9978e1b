// The Telegraf tap endpoints, spoken to as the rendered configuration's
// state input and tap output do.

#include "td-api/agent/telegraf/tap.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-store/agents_sessions.hpp"
#include "testing/telegraf_app.hpp"

namespace td::api::agent::telegraf {
namespace {

using namespace td::testing;

// Covers the defaults and the rounding: 1500 ms becomes a window of 2, 30.9 seconds become 30, a
// limit of -3 becomes 0, and an end in the past leaves 0 seconds. The last case shows quotes and
// backslashes escaped in the points, and one number among the redact names emptying that list.
TEST(TelegrafTapState, TheLineOfASessionBody) {
  const core::Timestamp now{std::chrono::seconds(1000)};
  struct Case {
    std::optional<std::string> body;  // none: no tap
    std::optional<core::Timestamp> ends_at;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt,
       "taldrin_tap_state points=\"\",limit=0i,window=1i,seconds_left=0i,redact=\"\"\n"},
      {R"({"points":["a","b"],"limit":10,"interval_ms":1500,"redact":["Password"]})",
       now + std::chrono::milliseconds(30'900),
       "taldrin_tap_state points=\"a,b\",limit=10i,window=2i,seconds_left=30i,"
       "redact=\"Password\"\n"},
      {R"({"interval_ms":100})", std::nullopt,
       "taldrin_tap_state points=\"\",limit=0i,window=1i,seconds_left=0i,redact=\"\"\n"},
      {R"({"interval_ms":0,"limit":-3})", now - std::chrono::seconds(5),
       "taldrin_tap_state points=\"\",limit=0i,window=1i,seconds_left=0i,redact=\"\"\n"},
      {R"({"points":["a\"b","c\\d"],"redact":["x",1]})", std::nullopt,
       "taldrin_tap_state points=\"a\\\"b,c\\\\d\",limit=0i,window=1i,seconds_left=0i,"
       "redact=\"\"\n"},
  };
  for (const auto& c : cases) {
    std::optional<boost::json::value> body;
    if (c.body) body = boost::json::parse(*c.body);
    EXPECT_EQ(telegraf_tap_state_text(body, c.ends_at, now), c.line) << c.body.value_or("-");
  }
}

// The aliases become component ids: "cpu" is addressed as inputs.cpu. The second input's alias is
// the one whose metrics the intake is expected to skip.
constexpr std::string_view ARTIFACT = R"([[inputs.cpu]]
alias = "cpu"
[[inputs.disk]]
alias = "taldrin-tap-state"
[[outputs.file]]
alias = "out"
)";

class TelegrafTaps : public TelegrafAppTest {
 protected:
  // Inserts the session without claiming it, so each test decides which request starts it. The
  // user name carries a fresh UUID so that repeated calls do not clash.
  Uuid queue_tap(const Agent& agent, std::string_view body) {
    const Uuid user = make_user("watcher-" + Uuid::v7().to_string());
    return in_tx([&](store::Tx& tx) -> store::StoreResult<Uuid> {
      store::NewAgentSession s;
      s.agent_instance_id = agent.id;
      s.body = boost::json::parse(body);
      s.created_by = user;
      s.expires_at = core::now() + std::chrono::hours(1);
      auto made = store::insert_agent_session(tx, tenant_, s);
      if (!made) return std::unexpected(std::move(made.error()));
      return made->id;
    });
  }
  // Sets the column directly instead of going through a deployment; `hash` has to name an artifact
  // already stored, as the fixture's artifact() returns.
  void apply(const Agent& agent, const core::Bytes& hash) {
    sql("UPDATE agent_instance SET applied_artifact = $2 WHERE id = $1", agent.id, hash);
  }
  td::testing::HttpReply state_of(const Agent& agent) {
    return call("GET", "/agent/v1/telegraf/tap/state", {bearer(agent.credential), TELEGRAF_AGENT});
  }
  td::testing::HttpReply post_tap(const Agent& agent, std::string body) {
    return call("POST", "/agent/v1/telegraf/tap",
                {bearer(agent.credential), TELEGRAF_AGENT, "Content-Type: application/json"},
                std::move(body));
  }
  // Over no rows json_agg yields SQL null, hence the coalesce to an empty array. Ordering by seq
  // lets tests index samples in the order they were stored.
  std::vector<boost::json::value> samples(const Uuid& tap) {
    auto all = boost::json::parse(value<std::string>(
        "SELECT coalesce(json_agg(event ORDER BY seq), '[]')::text FROM tap_sample "
        "WHERE session_id = $1",
        tap));
    return {all.as_array().begin(), all.as_array().end()};
  }
};

// `tags` is spliced in as raw JSON, so a test can pass "[]" for tags of the wrong type. `value`
// ends up in the usage field and tells metrics of one batch apart.
std::string metric(std::string_view tags, int value = 1) {
  return R"({"name":"cpu","tags":)" + std::string(tags) + R"(,"fields":{"usage":)" +
         std::to_string(value) + R"(,"password":"p"},"timestamp":1})";
}

// Reading the state without a session gives the default line; after queuing, the same read returns
// the tap's points and moves its row to running.
TEST_F(TelegrafTaps, TheStateStartsAQueuedTap) {
  const Agent agent = telegraf_agent();
  auto none = state_of(agent);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(none.body,
            "taldrin_tap_state points=\"\",limit=0i,window=1i,seconds_left=0i,redact=\"\"\n");
  const Uuid tap = queue_tap(agent, R"({"points":["cpu"],"limit":5,"seconds":60})");
  auto reply = state_of(agent);
  ASSERT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.starts_with("taldrin_tap_state points=\"cpu\",limit=5i,window=1i,"))
      << reply.body;
  EXPECT_EQ(value<std::string>("SELECT state::text FROM agent_session WHERE id = $1", tap),
            "running");
  // No credential is sent here, only the agent header.
  EXPECT_EQ(call("GET", "/agent/v1/telegraf/tap/state", {TELEGRAF_AGENT}).status, 401);
}

TEST_F(TelegrafTaps, TappedMetricsAreFilteredRedactedAndStoredWithinTheLimits) {
  const Agent agent = telegraf_agent();
  apply(agent, artifact(ARTIFACT));
  const Uuid tap =
      queue_tap(agent, R"({"points":["cpu"],"redact":["Password"],"max_events":3,"seconds":60})");
  // Before any state read the batch claims the tap itself.
  const std::string batch = R"({"metrics":[)" + metric(R"({"taldrin_tap":"cpu","PASSWORD":"x"})") +
                            "," + metric(R"({"taldrin_tap":7})") + "," +
                            metric(R"({"taldrin_tap":"taldrin-tap-state"})") + "," +
                            metric(R"({"taldrin_tap":"disk0"})") + "," + metric("[]") + "," +
                            R"({"name":"no tags"}]})";
  // Of the six metrics only the first survives. The others have a number as marker, name the
  // managed input, name an unknown component, carry an array as tags, or have no tags.
  auto reply = post_tap(agent, batch);
  ASSERT_EQ(reply.status, 204) << reply.body;
  // The marker tag is gone from the stored event, and "Password" has matched both PASSWORD in the
  // tags and password in the fields.
  EXPECT_EQ(samples(tap),
            std::vector<boost::json::value>{boost::json::parse(
                R"({"component_id":"inputs.cpu","component_kind":"inputs",)"
                R"("component_type":"cpu","event":{"name":"cpu","tags":{"PASSWORD":"<redacted>"},)"
                R"("fields":{"usage":1,"password":"<redacted>"},"timestamp":1}})")});

  // max_events 3: two of a batch of five fit.
  std::string five = R"({"metrics":[)";
  // The usage values run from 0 to 4, so the test can see which metrics were kept.
  for (int i = 0; i < 5; ++i) five += (i ? "," : "") + metric(R"({"taldrin_tap":"cpu"})", i);
  five += "]}";
  ASSERT_EQ(post_tap(agent, five).status, 204);
  auto stored = samples(tap);
  ASSERT_EQ(stored.size(), 3u);
  // The limit counts the whole session: one sample was there, so the batch adds usage 0 and 1, and
  // index 2 holds usage 1.
  EXPECT_EQ(stored[2].at("event").at("fields").at("usage"), boost::json::value(1));

  // Unreadable and oversized batches are answered 204 and store nothing.
  for (std::string body :
       {std::string("not json"), std::string(R"({"metrics":{}})"), std::string(5 << 20, ' ')})
    EXPECT_EQ(post_tap(agent, body).status, 204);
  EXPECT_EQ(samples(tap).size(), 3u);
  EXPECT_EQ(call("POST", "/agent/v1/telegraf/tap", {TELEGRAF_AGENT}, five).status, 401);
}

// Takes away one condition at a time: the first agent has an artifact but no session, the second a
// queued tap but no applied artifact. Both still get 204.
TEST_F(TelegrafTaps, WithoutARunningTapOrAnAppliedArtifactNothingIsStored) {
  const Agent idle = telegraf_agent();
  apply(idle, artifact(ARTIFACT));
  const std::string batch = R"({"metrics":[)" + metric(R"({"taldrin_tap":"cpu"})") + "]}";
  EXPECT_EQ(post_tap(idle, batch).status, 204);
  // Counts the whole table, as there is no session id to filter by.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM tap_sample"), 0);

  const Agent bare = telegraf_agent();
  const Uuid tap = queue_tap(bare, R"({"points":["cpu"],"max_events":3,"seconds":60})");
  EXPECT_EQ(post_tap(bare, batch).status, 204);
  EXPECT_TRUE(samples(tap).empty());
}

}  // namespace
}  // namespace td::api::agent::telegraf
