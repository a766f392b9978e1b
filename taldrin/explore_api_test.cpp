// Exploration through the real `taldrin serve`: a runner enrolled and
// checked in with exploration slots, sessions opened, acted on and closed,
// the runner list with a paired runner, a pairing code, and a Test file
// tried once. The runner's side answers each request at
// POST /agent/v1/taldrin-agent/explore/answers with the request id read
// from the database, as a runner does after its poll handed it the request.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "testing/enrollment_tokens.hpp"
#include "testing/served_fleet.hpp"
#include "testing/served_runners.hpp"
#include "testing/test_file.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

// Plays both sides of an exploration. A management request gets its reply only after the runner
// has answered, so a test sends it with later(), waits for its row with pending(), posts the
// runner's reply with answer() and then takes the result from the future. Calling ask() on the
// test's own thread for such a request would block the thread that has to answer it.
class ExploreServed : public ServedRunnersTest {
 protected:
  // Enrolls with the token and checks in as a runner that explores with
  // `sessions` slots.
  Runner runner(const std::string& token, std::string_view hostname, int sessions = 2) {
    // Doubled braces are literal ones for fmt, so two slots give "explore":{"sessions":2} at the
    // end of the check-in.
    return enroll_runner(
        token, runner_enrollment(hostname),
        fmt::format(R"({{"version":"1.3.2","health":"healthy","explore":{{"sessions":{}}}}})",
                    sessions));
  }

  // Once the runner's check-in is recorded, the caller's runner list shows
  // it online.
  bool online(const std::string& id, const std::string& header = {}) {
    // The list is fetched anew on each try, and a status other than 200 counts as "not yet" and
    // not as a failure.
    return eventually([&] {
      auto reply = header.empty() ? ask("GET", "/api/v1/explore-runners")
                                  : http_fetch(admin_->url("/api/v1/explore-runners"),
                                               {.headers = {header}});
      if (reply.status != 200) return false;
      const auto list = json::parse(reply.body);
      for (const auto& item : list.at("items").as_array())
        if (item.at("id").as_string() == id && item.at("online").as_bool()) return true;
      return false;
    });
  }

  // The management request, answered on another thread.
  std::future<HttpReply> later(std::string method, std::string path, std::string body = {}) {
    // The strings are captured by value because the caller's arguments may be gone before the
    // thread reads them. The async policy matters: a deferred call would start only at get(), and
    // pending() would wait for a request nobody had sent. The future's destructor also waits for
    // the call, so a test that stops early still stays until the server replies.
    return std::async(std::launch::async, [this, method, path, body] {
      return ask(method, path, body);
    });
  }

  // The id of the newest unanswered request of that op, once there is one.
  std::string pending(std::string_view op) {
    std::string id;
    // The query turns "no row" into an empty string, which keeps the wait going. When the wait
    // runs out the check fails but the test goes on with an empty id.
    EXPECT_TRUE(eventually([&] {
      id = in_tenant([&](store::Tx& tx) {
        return tx.query_value<std::string>(
            "SELECT coalesce((SELECT id::text FROM explore_request WHERE op = $1 "
            "AND answered_at IS NULL ORDER BY created_at DESC LIMIT 1), '')",
            std::string(op));
      });
      return !id.empty();
    })) << "no " << op << " request";
    return id;
  }

  // The answer is put in as it stands, without quotes, so it must be a complete JSON value:
  // {"result":"passed"} becomes {"id":"...","answer":{"result":"passed"}}.
  void answer(const Runner& r, const std::string& request, std::string_view answer_json) {
    auto reply = runner_post(r.credential, "explore/answers",
                             fmt::format(R"({{"id":"{}","answer":{}}})", request, answer_json));
    EXPECT_EQ(reply.status, 204) << reply.body;
  }

  // Reads a single text value with arg bound to $1; columns of other types are cast to text in the
  // SQL.
  std::string text(const std::string& sql, const std::string& arg) {
    return in_tenant([&](store::Tx& tx) { return tx.query_value<std::string>(sql, arg); });
  }

  // Returned by value, since the parsed document is a temporary that ends with the statement.
  static json::object object_of(const HttpReply& reply) {
    return json::parse(reply.body).as_object();
  }
};

// Follows one session from opening to closing, with the runner's answers posted by hand, and
// checks at each stage what the caller sees and what the database keeps.
TEST_F(ExploreServed, ASessionOpensActsAndEndsThroughTheRunner) {
  const Runner r = runner(token_, "runner-1");
  // The runner has to be listed as online first, because an opening without a usable runner is
  // refused with 409.
  ASSERT_TRUE(online(r.id));

  auto opening = later("POST", "/api/v1/explore-sessions",
                       R"({"start_url":"https://shop.example/","allow_hosts":["cdn.example"],)"
                       R"("browser":{"httpAuth":{"user":"ann","password":"hunter2",)"
                       R"("hosts":["shop.example"]},"cookies":[{"name":"sid","value":"c00kie",)"
                       R"("path":"/","secure":true,"sameSite":"Lax"}]}})");
  const std::string open_request = pending("open");
  // Read before the answer is posted: afterwards the same row no longer holds the password.
  const std::string stored = text("SELECT body::text FROM explore_request WHERE id = $1::uuid",
                                  open_request);
  EXPECT_NE(stored.find("hunter2"), std::string::npos) << "the runner reads the password";
  answer(r, open_request,
         R"({"result":"passed","url":"https://shop.example/","title":"Shop",)"
         R"("snapshot":"- heading Shop"})");
  auto opened = opening.get();
  ASSERT_EQ(opened.status, 201) << opened.body;
  const auto observation = object_of(opened);
  // Boost.JSON objects keep the order in which keys were inserted, so the first element is the
  // first key of the reply.
  ASSERT_EQ(observation.begin()->key(), "session");
  EXPECT_EQ(observation.at("title").as_string(), "Shop");
  const auto& session = observation.at("session").as_object();
  const std::string id(session.at("id").as_string());
  EXPECT_EQ(session.at("runner").at("id").as_string(), r.id);
  EXPECT_EQ(session.at("runner").at("name").as_string(), "runner-1");
  EXPECT_TRUE(session.at("app").is_null());

  // The stored opening keeps no secret once the runner has it.
  const std::string scrubbed = text("SELECT body::text FROM explore_request WHERE id = $1::uuid",
                                    open_request);
  // The password and the cookie's value are gone while the user name stays, so the secrets are
  // taken out one by one and the rest of the body is kept.
  EXPECT_EQ(scrubbed.find("hunter2"), std::string::npos) << scrubbed;
  EXPECT_EQ(scrubbed.find("c00kie"), std::string::npos) << scrubbed;
  EXPECT_NE(scrubbed.find("ann"), std::string::npos) << scrubbed;

  auto listed = read("/api/v1/explore-sessions");
  ASSERT_EQ(listed.at("items").as_array().size(), 1u);
  EXPECT_EQ(listed.at("items").at(0).at("id").as_string(), id);

  // One action at a time.
  auto acting = later("POST", "/api/v1/explore-sessions/" + id + "/do",
                      R"({"script":"app.click({ role: \"button\", name: \"Buy\" });"})");
  // Waiting for the first action's row fixes the order. Without it the second request could arrive
  // first, take the session and wait for an answer that never comes.
  const std::string do_request = pending("do");
  auto busy = ask("POST", "/api/v1/explore-sessions/" + id + "/do", R"({"script":""})");
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(object_of(busy).at("code").as_string(), "explore.busy");
  answer(r, do_request,
         R"({"result":"passed","url":"https://shop.example/paid","title":"Paid",)"
         R"("snapshot":"- heading Paid"})");
  auto acted = acting.get();
  ASSERT_EQ(acted.status, 200) << acted.body;
  const auto after = object_of(acted);
  EXPECT_EQ(after.begin()->key(), "session");
  EXPECT_EQ(after.at("title").as_string(), "Paid");
  // The audit record holds the fragment's digest and length, never the text.
  const std::string audited = text(
      "SELECT details::text FROM audit_event WHERE action = $1 ORDER BY seq DESC LIMIT 1",
      "explore.do");
  EXPECT_EQ(audited.find("Buy"), std::string::npos) << audited;
  EXPECT_NE(audited.find("script_sha256"), std::string::npos) << audited;

  // Closing while an action waits ends the action with the session.
  auto waiting = later("POST", "/api/v1/explore-sessions/" + id + "/do", R"({"script":""})");
  // The id is not needed, only the wait: the session must be closed while this action is really
  // outstanding.
  pending("do");
  EXPECT_EQ(ask("DELETE", "/api/v1/explore-sessions/" + id).status, 204);
  auto ended = waiting.get();
  EXPECT_EQ(ended.status, 410) << ended.body;
  EXPECT_EQ(object_of(ended).at("detail").as_string(), "the session ended (stopped)");
  // Closing a session that has already ended succeeds again. The count below shows that the two
  // DELETE calls left a single close request for the runner.
  EXPECT_EQ(ask("DELETE", "/api/v1/explore-sessions/" + id).status, 204);
  EXPECT_EQ(read("/api/v1/explore-sessions").at("items").as_array().size(), 0u);
  EXPECT_EQ(text("SELECT count(*)::text FROM explore_request WHERE session_id = $1::uuid AND "
                 "op = 'close'",
                 id),
            "1");
}

// Enrolls one runner with the ordinary token and one with a pairing code, then moves the pairing
// to another user to see who may use which.
TEST_F(ExploreServed, RunnersAreListedAndPairedWithACode) {
  const Runner shared = runner(token_, "shared-1");
  ASSERT_TRUE(online(shared.id));

  auto paired = ask("POST", "/api/v1/explore-pairings");
  ASSERT_EQ(paired.status, 201) << paired.body;
  const auto pairing = object_of(paired);
  const std::string code(pairing.at("code").as_string());
  EXPECT_TRUE(code.starts_with("tdn_"));
  // Four characters of "tdn_" and 52 more.
  EXPECT_EQ(code.size(), 56u);
  // The configured agent URL ends in a slash; the command has none before --pair.
  EXPECT_EQ(pairing.at("command").as_string(),
            fmt::format("taldrin-agent explore --server-url http://127.0.0.1:{} --pair {}", agent_,
                        code));
  // Joining the columns with spaces checks all four in one comparison. The stored prefix is the
  // first 8 characters of the code, "tdn_" and four more.
  EXPECT_EQ(text("SELECT concat_ws(' ', token_prefix, mode, max_uses, host_kind::text) FROM "
                 "enrollment_token WHERE token_prefix = $1",
                 code.substr(0, 8)),
            code.substr(0, 8) + " pair 1 client");

  // The pairing code takes the place of the enrollment token in the same call. Its max_uses is 1,
  // so it serves for this one enrollment.
  const Runner laptop = runner(code, "laptop-7");
  ASSERT_TRUE(online(laptop.id));
  auto list = read("/api/v1/explore-runners").at("items").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(0).at("id").as_string(), laptop.id);
  EXPECT_TRUE(list.at(0).at("paired").as_bool());
  EXPECT_FALSE(list.at(1).at("paired").as_bool());
  EXPECT_EQ(list.at(1).at("sessions").as_int64(), 2);

  // Handed to a viewer, who may explore on no host, the paired runner is
  // still the viewer's to use; the shared one is not.
  std::string viewer;
  // A fatal failure inside a helper only leaves the helper; the macro ends the test here, before
  // an unfilled header is used.
  ASSERT_NO_FATAL_FAILURE(appoint_viewer(viewer));
  const std::string viewer_id = platform_value(
      *pool_, "SELECT id::text FROM app_user WHERE display_name = 'watcher'");
  // The owner of a pairing is the paired_by entry in the runner's facts, so overwriting it hands
  // the laptop to the viewer and takes it from the user who made the code.
  in_tenant([&](store::Tx& tx) {
    return tx.execute(
        "UPDATE agent_instance SET facts = jsonb_set(facts, '{paired_by}', to_jsonb($2::text)) "
        "WHERE id = $1::uuid",
        laptop.id, viewer_id);
  });
  auto seen = http_fetch(admin_->url("/api/v1/explore-runners"), {.headers = {viewer}});
  ASSERT_EQ(seen.status, 200) << seen.body;
  auto theirs = json::parse(seen.body).at("items").as_array();
  ASSERT_EQ(theirs.size(), 1u) << seen.body;
  EXPECT_EQ(theirs.at(0).at("id").as_string(), laptop.id);
  // This caller saw two runners before the change; only shared-1 is left.
  EXPECT_EQ(read("/api/v1/explore-runners").at("items").as_array().size(), 1u)
      << "a runner paired by someone else is not listed";
}

// A try sends the file's content, not a stored test, and the runner gets the test already taken
// apart into its fields.
TEST_F(ExploreServed, ATestFileIsTriedOnceOnARunner) {
  const Runner r = runner(token_, "runner-t");
  ASSERT_TRUE(online(r.id));

  json::object body;
  body["content"] = checkout_test_file({.allow_hosts = {"cdn.example"}});
  auto trying = later("POST", "/api/v1/tools/tests/try", json::serialize(body));
  const std::string request = pending("try");
  const auto sent = json::parse(
      text("SELECT body::text FROM explore_request WHERE id = $1::uuid", request));
  const auto& test = sent.at("test").as_object();
  EXPECT_EQ(test.at("name").as_string(), "checkout");
  EXPECT_EQ(test.at("timeout").as_string(), "45s");
  EXPECT_EQ(test.at("browser").at("startUrl").as_string(), "https://shop.example/cart");
  EXPECT_EQ(test.at("script").as_string(), "app.step(\"open\");");
  EXPECT_FALSE(test.contains("files"));
  answer(r, request,
         R"({"run_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b","test":"checkout","monitor":null,)"
         R"("revision":0,"script_hash":"ab","started_at":"2026-01-01T00:00:00Z",)"
         R"("duration_ms":12,"result":"passed","message":null,"steps":[],)"
         R"("runner":"theirs","evidence":[]})");
  auto tried = trying.get();
  ASSERT_EQ(tried.status, 200) << tried.body;
  const auto result = object_of(tried);
  EXPECT_EQ(result.at("result").as_string(), "passed");
  // The runner's answer had "theirs" in this field. The reply holds the id and name of the
  // enrolled runner instead, so what the answer says about itself is not passed on.
  EXPECT_EQ(result.at("runner").at("id").as_string(), r.id);
  EXPECT_EQ(result.at("runner").at("name").as_string(), "runner-t");
  // A try leaves an exploration session of its own kind, closed as done, with the start URL taken
  // from the file.
  EXPECT_EQ(text("SELECT concat_ws(' ', kind, close_reason, start_url) FROM explore_session "
                 "WHERE agent_instance_id = $1::uuid",
                 r.id),
            "try done https://shop.example/cart");

  // A script finding is refused before anything is written.
  body["content"] =
      checkout_test_file({.script = R"(app.clik("open");)", .allow_hosts = {"cdn.example"}});
  // The misspelled app.clik is the finding. No runner has to answer, so the request can be made on
  // this thread.
  auto refused = ask("POST", "/api/v1/tools/tests/try", json::serialize(body));
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(object_of(refused).at("code").as_string(), "spec.invalid");
}

// Goes through three failures in turn: no runner at all, a runner name that matches none, and a
// runner that is online but never picks the request up.
TEST_F(ExploreServed, WithoutAUsableRunnerOrAPickUpTheRequestFails) {
  auto none = ask("POST", "/api/v1/explore-sessions", R"({"start_url":"https://x.example/"})");
  EXPECT_EQ(none.status, 409) << none.body;
  EXPECT_EQ(object_of(none).at("code").as_string(), "explore.no_runner");

  const Runner r = runner(token_, "runner-q");
  ASSERT_TRUE(online(r.id));
  auto named = ask("POST", "/api/v1/explore-sessions",
                   R"({"start_url":"https://x.example/","runner":"elsewhere"})");
  EXPECT_EQ(named.status, 409);
  EXPECT_TRUE(object_of(named).at("detail").as_string().starts_with(
      "no exploration runner named elsewhere that you may use"))
      << named.body;

  // Nothing claims the request: withdrawn after the pick-up window.
  auto unclaimed = ask("POST", "/api/v1/explore-sessions", R"({"start_url":"https://x.example/"})");
  // The call blocks for the whole pick-up window, as nothing here answers it.
  EXPECT_EQ(unclaimed.status, 504) << unclaimed.body;
  EXPECT_EQ(object_of(unclaimed).at("code").as_string(), "explore.runner_unavailable");
  // The session row exists although the opening failed, and it is closed as failed and not left
  // open.
  EXPECT_EQ(text("SELECT close_reason FROM explore_session WHERE agent_instance_id = $1::uuid",
                 r.id),
            "failed");
}

}  // namespace
}  // namespace td::taldrin
