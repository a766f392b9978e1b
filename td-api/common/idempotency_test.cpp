// Idempotency keys through the management layers against the real
// database: test routes count their runs, so a replay shows as a run that
// did not happen.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/auth/platform.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/common/idempotency.hpp"
#include "td-api/state/fair_work.hpp"
#include "td-core/hash.hpp"
#include "testing/api_app.hpp"
#include "testing/fake_vault.hpp"
#include "testing/secrets_db.hpp"

namespace td::api::common {
namespace {

namespace asio = boost::asio;
using state::AppState;
using testing::HttpReply;

// ------------------------------------------------------------ pure parts

TEST(IdempotencyRequestHash, MethodPathZeroByteBodyAndNothingElse) {
  // Builds the expected value straight from core::sha256, so the test does not lean on the
  // function it checks; the copy into store::Bytes makes the two sides comparable.
  auto digest_of = [](std::string_view text) {
    const auto d = core::sha256(text);
    return store::Bytes(d.begin(), d.end());
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero byte in the literal. Converted from a plain C string, the text
  // would end at the zero and the body would drop out of the expected digest. Method and path are
  // joined with nothing between them.
  EXPECT_EQ(idempotency_request_hash("POST", "/api/v1/teams", R"({"a":1})"),
            digest_of("POST/api/v1/teams\0{\"a\":1}"sv));
  // An empty path is hashed as "/", so the input here is six bytes: POST, a slash and the zero
  // byte, followed by an empty body.
  EXPECT_EQ(idempotency_request_hash("POST", "", ""), digest_of("POST/\0"sv));
  // The zero byte keeps path and body apart.
  EXPECT_NE(idempotency_request_hash("POST", "/a", "b"),
            idempotency_request_hash("POST", "/ab", ""));
}

TEST(IdempotencyRequestDigest, KeyedByTheOldestDeploymentKeyOnly) {
  // Each pair is a key id and the value that fills the key. The manager ends with the lambda, so
  // the digest key has to come back by value, not as a view into the manager.
  auto key_of = [](std::initializer_list<std::pair<int, int>> keys) {
    auto manager = secrets::make_key_manager(td::testing::test_keyring(keys), nullptr);
    return idempotency_digest_key(manager.get());
  };
  const auto base = key_of({{1, 7}});
  struct Case {
    const char* name;
    secrets::KeyBytes key;
    bool same;
  };
  // Each row changes one thing against base, which is id 1 with value 7. In {{3, 7}, {4, 9}} the
  // oldest key is id 3, and its bytes equal those of base; the result is the same key, so the id
  // itself takes no part in the derivation.
  const Case cases[] = {
      {"another manager over the same keyring", key_of({{1, 7}}), true},
      {"a newer key added", key_of({{1, 7}, {2, 9}}), true},
      {"another oldest key", key_of({{1, 8}}), false},
      {"the same bytes under another id are still the oldest", key_of({{3, 7}, {4, 9}}), true},
      {"no keyring", idempotency_digest_key(nullptr), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key == base, c.same);
  }
  // Never the deployment key itself.
  const std::string raw(32, 7);
  // Compares 32 bytes, the deployment key being the value 7 repeated. This form of std::equal has
  // no end for its second range, so it relies on the derived key being at least 32 bytes long.
  EXPECT_FALSE(std::equal(raw.begin(), raw.end(), base.span().begin()));
  // Without a keyring the process keeps one key.
  EXPECT_EQ(idempotency_digest_key(nullptr), idempotency_digest_key(nullptr));
  // Given neither a keyring nor a second provider, the manager has nothing to derive from, and the
  // result is the same per-process key that a null manager gives.
  auto transit_only = secrets::make_key_manager(std::nullopt, nullptr);
  EXPECT_EQ(idempotency_digest_key(transit_only.get()), idempotency_digest_key(nullptr));
}

TEST(IdempotencyRequestDigest, NotThePlainDigestAndTellsRequestsApart) {
  using namespace std::string_view_literals;
  // The temporary manager lives until the end of this full expression, so the raw pointer from
  // get() is valid during the call. The key returned is a value of its own and outlives the
  // manager.
  const auto key = idempotency_digest_key(
      secrets::make_key_manager(td::testing::test_keyring({{1, 7}}), nullptr).get());
  const auto other_key = idempotency_digest_key(
      secrets::make_key_manager(td::testing::test_keyring({{1, 8}}), nullptr).get());
  // Fixes the method to POST, so that the comparisons below vary the key, the path or the body
  // alone.
  const auto digest = [](const secrets::KeyBytes& k, std::string_view path, std::string_view body) {
    return idempotency_request_digest(k.span(), "POST", path, body);
  };
  // A short secret value: its plain digest could be found by trying values.
  const auto secret = digest(key, "/api/v1/secrets/db/versions", R"({"value":"hunter2"})");
  // Same length as a SHA-256 digest, so the size of a stored value does not tell which of the two
  // forms it holds.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_NE(secret, idempotency_request_hash("POST", "/api/v1/secrets/db/versions",
                                             R"({"value":"hunter2"})"));
  EXPECT_NE(secret, digest(other_key, "/api/v1/secrets/db/versions", R"({"value":"hunter2"})"));
  EXPECT_EQ(secret, digest(key, "/api/v1/secrets/db/versions", R"({"value":"hunter2"})"));
  // One changed character in the body, hunter2 against hunter3, has to give another digest;
  // otherwise a changed secret would be answered with the replay of the earlier request.
  EXPECT_NE(secret, digest(key, "/api/v1/secrets/db/versions", R"({"value":"hunter3"})"));
  // The empty path counts as "/", and the zero byte still keeps path and body apart.
  EXPECT_EQ(digest(key, "", "x"), digest(key, "/", "x"));
  // Without the zero byte both inputs would read POST/ab and the two requests would count as the
  // same one.
  EXPECT_NE(digest(key, "/a", "b"), digest(key, "/ab", ""));
}

TEST(StoredAnswerHeaders, KeepsThreeHeadersInFixedOrderWithPrintableValues) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string stored;
  };
  // The first case gives the headers in another order and in mixed case, and expects fixed order
  // and lower-case names. In the second, the two bytes of the accented letter lie outside
  // printable ASCII, so location is dropped while the tab in etag is kept. Of two content-type
  // headers the first one counts.
  const Case cases[] = {
      {{{"Location", "/x/1"}, {"x-other", "no"}, {"ETag", "\"v1\""}, {"Content-Type", "a/b"}},
       R"({"content-type":"a/b","etag":"\"v1\"","location":"/x/1"})"},
      {{{"etag", "tab\tok"}, {"location", "caf\xc3\xa9"}}, R"({"etag":"tab\tok"})"},
      {{{"content-type", "first"}, {"content-type", "second"}}, R"({"content-type":"first"})"},
      {{}, "{}"},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    for (const auto& [n, v] : c.headers) headers.add(n, v);
    // Boost.JSON objects keep insertion order, so comparing the serialized text checks the order
    // of the headers as well as their values.
    EXPECT_EQ(boost::json::serialize(stored_answer_headers(headers)), c.stored);
  }
}

TEST(ReplayStoredResponse, StatusCutAndOnlyWellFormedHeaders) {
  struct StatusCase {
    std::int32_t stored;
    int replayed;
  };
  // The cut to 16 bits comes before the range check: 65536 + 202 = 65738 keeps its low 16 bits,
  // 202, and is replayed as such. 99 and 1000 sit just outside the range of 100 to 999 and become
  // 200, as do 0 and -1.
  for (const auto& c : {StatusCase{201, 201}, StatusCase{100, 100}, StatusCase{999, 999},
                        StatusCase{99, 200}, StatusCase{1000, 200}, StatusCase{0, 200},
                        StatusCase{65536 + 202, 202}, StatusCase{-1, 200}}) {
    EXPECT_EQ(replay_stored_response(c.stored, {}, boost::json::object()).status, c.replayed)
        << c.stored;
  }

  // Each unusable entry fails for one reason: etag is a number, "bad name" contains a space,
  // location contains a line break and x-del the DEL character. A line break let through would
  // split the header in the answer. x-tab passes although it is not among the headers
  // stored_answer_headers keeps, so replaying filters by form, not by a list of names.
  const auto headers = boost::json::parse(
      R"({"content-type":"application/json","etag":7,"bad name":"x","location":"a\nb",)"
      R"("x-del":"a\u007fb","x-tab":"a\tb","idempotent-replay":"false"})");
  const store::Bytes body{'{', '}'};
  auto r = replay_stored_response(201, body, headers);
  EXPECT_EQ(r.body, "{}");
  std::vector<std::string> names;
  for (const auto& f : r.headers.fields()) names.push_back(f.name + "=" + f.value);
  // Comparing the whole list also shows that the stored idempotent-replay "false" gives way to a
  // single "true" at the end, and is not sent beside it.
  EXPECT_EQ(names, (std::vector<std::string>{"content-type=application/json", "x-tab=a\tb",
                                             "idempotent-replay=true"}));

  // Stored headers that are not a JSON object count as none; the replay mark is still added.
  auto none = replay_stored_response(200, {}, boost::json::array{"content-type", "x"});
  // Has to be an ASSERT, since the next line reads element 0.
  ASSERT_EQ(none.headers.fields().size(), 1u);
  EXPECT_EQ(none.headers.fields()[0].name, "idempotent-replay");
}

// --------------------------------------------------------- through the app

struct Problem {
  long status;
  std::string code;
  std::string detail;
};

// Keeps the status and leaves code and detail empty when the body is not a JSON object, so a test
// that expects a code fails on the comparison and does not throw here. A code or detail that is
// present has to be a string, as as_string throws otherwise.
Problem problem_of(const HttpReply& reply) {
  Problem p{reply.status, "", ""};
  boost::system::error_code ec;
  auto v = boost::json::parse(reply.body, ec);
  if (ec || !v.is_object()) return p;
  if (auto* c = v.as_object().if_contains("code")) p.code = c->as_string().c_str();
  if (auto* d = v.as_object().if_contains("detail")) p.detail = d->as_string().c_str();
  return p;
}

// Body type of the notes route. A body such as {"txt":1} does not fit this record and is answered
// 400 invalid_body before the handler counts a run.
struct Note {
  std::string text;
  static constexpr auto describe() {
    using core::field;
    return core::record<Note>("Note", {.strict = true}, field("text", &Note::text));
  }
};

// What the test routes share: their run count, and a gate that holds the
// widget handler until the test opens it.
struct Probe {
  // The state that the handlers' own steps use. Servers that a test builds over another AppState
  // still run these handlers with this one; what differs there is the idempotency layer around
  // them.
  std::shared_ptr<AppState> state;
  // Atomic because handlers raise it while a request is being served and the test thread reads it,
  // in some tests while handlers are still running.
  std::atomic<int> runs{0};
  // Guards gate, entered and report_entry, which the test changes while handlers may be reading
  // them.
  std::mutex mutex;
  // Shared, so that several handlers can wait on one opening. Empty means handlers do not wait.
  std::optional<std::shared_future<void>> gate;
  // Tells the test that a handler has started. A promise can be fulfilled once, so a test that
  // needs the signal again has to put a new promise here first.
  std::promise<void> entered;
  // Asks the next handler for the signal. That handler clears it under the mutex, so later ones do
  // not fulfil the promise a second time, which would throw.
  bool report_entry = false;
};

// Puts the run number into the body, etag and location, so a replay can be told from a second run
// by content alone. x-extra is not one of the headers that are stored and must be missing from a
// replay.
http::Response widget_answer(int run) {
  auto r = http::json_response(201, "{\"run\":" + std::to_string(run) + "}");
  r.headers.set("etag", "\"v" + std::to_string(run) + "\"");
  r.headers.set("location", "/test/widgets/" + std::to_string(run));
  r.headers.set("x-extra", "kept only in the first answer");
  return r;
}

asio::awaitable<HandlerAnswer> run_widget(std::shared_ptr<Probe> probe, int status) {
  // Counts before waiting at the gate, so a test can watch runs to learn how many handlers are
  // being held.
  const int run = ++probe->runs;
  std::optional<std::shared_future<void>> gate;
  {
    std::lock_guard lock(probe->mutex);
    // Takes a copy under the lock and waits on it after the lock is released. A test can then
    // reset probe->gate while this handler stays held by the gate it found.
    gate = probe->gate;
    if (probe->report_entry) {
      probe->report_entry = false;
      probe->entered.set_value();
    }
  }
  // The wait goes to the blocking pool, so the thread that runs the coroutine stays free to serve
  // other requests. Capturing gate by reference holds because the coroutine frame lives until
  // co_await returns.
  if (gate) co_await state::run_blocking(*probe->state->blocking, [&] { gate->wait(); });
  if (status == 201) co_return widget_answer(run);
  // Statuses other than 201 leave as an API error, which for the layer is an answer that releases
  // the key.
  co_return std::unexpected(
      make_api_error(static_cast<std::uint16_t>(status), "test.refused", "refused on purpose"));
}

// The routes, for one server ("replica") over the shared state.
http::Router test_routes(std::shared_ptr<Probe> probe) {
  const http::Operation op{.id = "test", .tags = {"test"}};
  // The cached form takes up the tenant context that the idempotency layer left in the request,
  // when there is one; a request without a key gets its context here.
  auto tenant_step = [probe](http::Request& q) {
    return auth::extract_tenant_context_cached(q, probe->state);
  };
  http::Router r;
  r.route("POST", "/test/widgets", op, handler_call<>(tenant_step, [probe](auth::TenantAuth) {
            return run_widget(probe, 201);
          }));
  // The status in the path chooses the answer, so one route covers both outcomes: 201 is stored,
  // 400, 409 and 500 are not.
  r.route("POST", "/test/refusing/{status}", op,
          handler_call<PathParam<"status", int>>(
              tenant_step, [probe](auth::TenantAuth, PathParam<"status", int> status) {
                return run_widget(probe, status.value);
              }));
  r.route("POST", "/test/answers/{kind}", op,
          handler_call<PathParam<"kind">>(
              tenant_step,
              [probe](auth::TenantAuth, PathParam<"kind"> kind) -> asio::awaitable<HandlerAnswer> {
                const int run = ++probe->runs;
                // "stream" answers 200 as an event stream, a 2xx that is still not stored. Any
                // other kind falls through to the oversized answer below.
                if (kind.value == "stream") {
                  co_return http::text_response(200, "data: " + std::to_string(run) + "\n\n",
                                                "text/event-stream; charset=utf-8");
                }
                // One byte over what is kept.
                co_return http::text_response(200,
                                              std::string(IDEMPOTENT_ANSWER_BODY_LIMIT + 1, 'x'));
              }));
  // Has to be the very template listed in SECRET_ANSWER_ROUTES, since the withholding of the body
  // goes by the route and not by what the handler returns.
  r.route(
      "POST", "/api/v1/explore-pairings", op,
      handler_call<>(tenant_step, [probe](auth::TenantAuth) { return run_widget(probe, 201); }));
  // Takes the platform context instead of a tenant's, so its keys are stored with no tenant.
  r.route("POST", "/test/platform-widgets", op,
          handler_call<>(
              [probe](http::Request& q) { return auth::extract_platform_context(probe->state, q); },
              [probe](auth::PlatformAuth) { return run_widget(probe, 201); }));
  // The path parameter and the JSON body are read before the lambda runs, so a request refused for
  // either of them does not raise the run count.
  r.route("POST", "/test/notes/{id}", op,
          handler_call<PathParam<"id", core::Uuid>, JsonBody<Note>>(
              tenant_step,
              [probe](auth::TenantAuth, PathParam<"id", core::Uuid>,
                      JsonBody<Note> note) -> asio::awaitable<HandlerAnswer> {
                ++probe->runs;
                co_return http::json_response(200, "{\"text\":\"" + note.value.text + "\"}");
              }));
  return r;
}

class IdempotencyKeys : public testing::ApiAppTest {
 protected:
  // The order matters: the probe needs the state, and serve() hands both to the routes, so it
  // comes after them. The caller is seeded last, as the server does not need it to start.
  void SetUp() override {
    ApiAppTest::SetUp();
    start();
    probe_ = std::make_shared<Probe>();
    probe_->state = state_;
    replica_ = serve();
    caller_ = seed_tenant_caller("acme", "viewer");
  }

  // Each call builds its own management layers over the same state and probe. Two such servers
  // share the database and the run count but not the turns kept in memory, so between them one key
  // is settled by the table's unique constraint.
  std::unique_ptr<testing::InProcessServer> serve() {
    return std::make_unique<testing::InProcessServer>(
        td::testing::served_management_routes(test_routes(probe_), state_));
  }

  HttpReply post(std::string_view target, std::vector<std::string> headers, std::string body = "{}",
                 testing::InProcessServer* on = nullptr) {
    on = on ? on : replica_.get();
    return testing::http_fetch(on->url(target),
                               {.method = "POST", .headers = std::move(headers), .body = body});
  }

  // Counts in platform scope, so that rows of several tenants and rows without a tenant are all
  // seen. A failed query throws, because a function that returns a value cannot use ASSERT.
  std::int64_t stored_keys() {
    auto r = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<std::int64_t>("SELECT count(*) FROM idempotency_key");
    });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  std::shared_ptr<Probe> probe_;
  std::unique_ptr<testing::InProcessServer> replica_;
  testing::SeededCaller caller_;
};

TEST_F(IdempotencyKeys, RepetitionsReplayMismatchesAreRefusedAndOtherRequestsRun) {
  const std::string bearer = caller_.bearer();
  // The steps build on each other: they run in order against one database, and runs_after is the
  // total so far, not the change. An empty code means that the code is not checked.
  struct Step {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::string> extra;  // besides the bearer
    std::string body;
    long status;
    int runs_after;
    bool replay;
    std::string code;
  };
  const std::string k1 = "Idempotency-Key: k1";
  // The query is not part of the digest, so ?x=1 replays, while another path or body under k1 is
  // refused. A key with a byte outside ASCII is passed over, so both such requests run. An empty
  // key is a key like any other; the form "Idempotency-Key;" is how curl is told to send a header
  // without a value. 255 characters are accepted, 256 are refused before the handler runs.
  const Step steps[] = {
      {"first", "POST", "/test/widgets", {k1}, R"({"a":1})", 201, 1, false, ""},
      {"repeated", "POST", "/test/widgets", {k1}, R"({"a":1})", 201, 1, true, ""},
      {"other query", "POST", "/test/widgets?x=1", {k1}, R"({"a":1})", 201, 1, true, ""},
      {"key name in other case",
       "POST",
       "/test/widgets",
       {"idempotency-key: k1"},
       R"({"a":1})",
       201,
       1,
       true,
       ""},
      {"other body",
       "POST",
       "/test/widgets",
       {k1},
       R"({"a":2})",
       422,
       1,
       false,
       "idempotency.mismatch"},
      {"other path",
       "POST",
       "/test/refusing/201",
       {k1},
       R"({"a":1})",
       422,
       1,
       false,
       "idempotency.mismatch"},
      {"other key",
       "POST",
       "/test/widgets",
       {"Idempotency-Key: k2"},
       R"({"a":1})",
       201,
       2,
       false,
       ""},
      {"not a POST", "PUT", "/test/widgets", {k1}, R"({"a":1})", 405, 2, false, ""},
      {"key with a byte outside ASCII",
       "POST",
       "/test/widgets",
       {"Idempotency-Key: k\xc3\xa9"},
       "{}",
       201,
       3,
       false,
       ""},
      {"the same again",
       "POST",
       "/test/widgets",
       {"Idempotency-Key: k\xc3\xa9"},
       "{}",
       201,
       4,
       false,
       ""},
      {"empty key", "POST", "/test/widgets", {"Idempotency-Key;"}, "{}", 201, 5, false, ""},
      {"empty key again", "POST", "/test/widgets", {"Idempotency-Key;"}, "{}", 201, 5, true, ""},
      {"255 characters",
       "POST",
       "/test/widgets",
       {"Idempotency-Key: " + std::string(255, 'k')},
       "{}",
       201,
       6,
       false,
       ""},
      {"256 characters",
       "POST",
       "/test/widgets",
       {"Idempotency-Key: " + std::string(256, 'k')},
       "{}",
       400,
       6,
       false,
       "idempotency_key"},
  };
  HttpReply first;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto headers = s.extra;
    headers.push_back(bearer);
    auto reply = testing::http_fetch(replica_->url(s.target),
                                     {.method = s.method, .headers = headers, .body = s.body});
    EXPECT_EQ(reply.status, s.status) << reply.body;
    EXPECT_EQ(probe_->runs.load(), s.runs_after);
    EXPECT_EQ(reply.header("idempotent-replay"), s.replay ? "true" : "");
    if (!s.code.empty()) {
      EXPECT_EQ(problem_of(reply).code, s.code);
    }
    // The string_view makes this a comparison of characters; name is a plain pointer, and
    // comparing two pointers would not compare the text.
    if (std::string_view(s.name) == "first") first = reply;
    // The empty key is left out because its replay repeats run 5, not the answer kept in first.
    // Indexing extra[0] needs every step to carry at least one header, which they do.
    if (s.replay && s.target.starts_with("/test/widgets") && s.extra[0] != "Idempotency-Key;") {
      // The first answer's body and its three kept headers, nothing else
      // of it.
      EXPECT_EQ(reply.body, first.body);
      for (auto name : {"content-type", "etag", "location"})
        EXPECT_EQ(reply.header(name), first.header(name)) << name;
      EXPECT_EQ(first.header("x-extra"), "kept only in the first answer");
      EXPECT_EQ(reply.header("x-extra"), "");
      // The request id belongs to the request being answered, so a replay carries its own.
      EXPECT_NE(reply.header("x-request-id"), first.header("x-request-id"));
    }
  }
  // The earlier refusal did not change what is stored: k1 still belongs to the body {"a":1}, and
  // the other body is refused again.
  auto mismatch = post("/test/widgets", {bearer, k1}, R"({"a":2})");
  EXPECT_EQ(problem_of(mismatch).detail, "the Idempotency-Key was used with a different request");
  auto long_key =
      post("/test/widgets", {bearer, "Idempotency-Key: " + std::string(256, 'k')}, "{}");
  EXPECT_EQ(problem_of(long_key).detail, "Idempotency-Key longer than 255 characters");
}

TEST_F(IdempotencyKeys, OnlyStorableAnswersAreKeptOthersReleaseTheKey) {
  struct Case {
    const char* target;
    long status;
    bool kept;
  };
  // The oversized answer is 16 MiB plus one byte, 16777217 bytes. The handler gives it status 200,
  // yet the client sees 500, and since nothing is stored the second request runs the handler
  // again.
  const Case cases[] = {
      {"/test/refusing/400", 400, false},      {"/test/refusing/409", 409, false},
      {"/test/refusing/500", 500, false},      {"/test/answers/stream", 200, false},
      {"/test/answers/oversized", 500, false}, {"/test/refusing/201", 201, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each target has a key of its own; a shared one would be refused as a mismatch once an answer
    // had been stored under it.
    const std::string key = std::string("Idempotency-Key: ") + c.target;
    const int before = probe_->runs.load();
    auto a = post(c.target, {caller_.bearer(), key});
    auto b = post(c.target, {caller_.bearer(), key});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(b.status, c.status);
    // One run for two requests means the second was replayed; two means the first had released the
    // key.
    EXPECT_EQ(probe_->runs.load() - before, c.kept ? 1 : 2);
    EXPECT_EQ(b.header("idempotent-replay"), c.kept ? "true" : "");
    if (std::string_view(c.target) == "/test/answers/oversized") {
      // The handler's answer is lost: a bare 500 with nothing in it.
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.header("content-type"), "");
    }
  }
  // Only /test/refusing/201 leaves a row. A released key leaves none behind, not even a claim
  // without an answer.
  EXPECT_EQ(stored_keys(), 1);
}

TEST_F(IdempotencyKeys, KeysAreKeptPerPrincipalAndTenant) {
  // The same user in a second tenant, and another user in the first.
  const Uuid other_tenant = make_tenant("globex");
  // Membership and role are given per tenant, so the user needs both again in the second one
  // before a token for it can identify a caller there.
  add_member(other_tenant, caller_.user);
  bind_role(other_tenant, caller_.user, "viewer");
  const std::string same_user_elsewhere =
      "Authorization: Bearer " + issue_token(other_tenant, caller_.user);
  const Uuid colleague = make_user("colleague");
  add_member(*caller_.tenant, colleague);
  bind_role(*caller_.tenant, colleague, "viewer");
  const std::string colleague_bearer =
      "Authorization: Bearer " + issue_token(caller_.tenant, colleague);

  std::set<std::string> bodies;
  for (const auto& who : {caller_.bearer(), same_user_elsewhere, colleague_bearer}) {
    auto reply = post("/test/widgets", {who, "Idempotency-Key: shared"});
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.header("idempotent-replay"), "");
    bodies.insert(reply.body);
  }
  // Each body carries its run number, so three different bodies mean that no caller was given
  // another's answer.
  EXPECT_EQ(bodies.size(), 3u);
  EXPECT_EQ(probe_->runs.load(), 3);
  EXPECT_EQ(stored_keys(), 3);
}

TEST_F(IdempotencyKeys, CallersThatCannotBeIdentifiedGetTheHandlersAnswerAndStoreNothing) {
  const Uuid plain = make_user("plain");
  // A session with neither a tenant nor platform rights. Its csrf value matches the X-CSRF-Token
  // sent below, so the refusal is about the missing tenant and not about the token.
  const std::string no_tenant_session =
      "Cookie: td_session=" +
      open_session(
          R"({"user":")" + plain.to_string() +
          R"(","tenant":null,"platform":false,"csrf":"k","created":"2026-01-01T00:00:00Z"})");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
    std::string code;
  };
  const Case cases[] = {
      {"no credentials", {}, 401, "auth.unauthenticated"},
      {"unknown token", {"Authorization: Bearer tdk_nothing"}, 401, "auth.unauthenticated"},
      {"session bound to nothing", {no_tenant_session, "X-CSRF-Token: k"}, 403, "auth.no_tenant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    headers.push_back("Idempotency-Key: anyone");
    // The second round would show a replay, or a refusal for a used key, if the first one had
    // stored anything.
    for (int i = 0; i < 2; ++i) {
      auto reply = post("/test/widgets", headers);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(problem_of(reply).code, c.code);
    }
  }
  EXPECT_EQ(probe_->runs.load(), 0);
  EXPECT_EQ(stored_keys(), 0);
}

TEST_F(IdempotencyKeys, PlatformRequestsKeepTheirKeyWithoutTenant) {
  const Uuid root = make_user("root", true);
  const std::string session =
      "Cookie: td_session=" +
      open_session(
          R"({"user":")" + root.to_string() +
          R"(","tenant":null,"platform":true,"csrf":"k","created":"2026-01-01T00:00:00Z"})");
  const std::vector<std::string> headers{session, "X-CSRF-Token: k", "Idempotency-Key: p1"};
  auto a = post("/test/platform-widgets", headers);
  auto b = post("/test/platform-widgets", headers);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(b.status, 201);
  EXPECT_EQ(b.header("idempotent-replay"), "true");
  EXPECT_EQ(b.body, a.body);
  EXPECT_EQ(probe_->runs.load(), 1);
  // PostgreSQL by default treats nulls as distinct in a unique constraint, so rows without a
  // tenant are where a repetition could slip past it. A count of one shows that the second request
  // found the first one's row and did not add another.
  auto r = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    return tx.query_value<std::int64_t>(
        "SELECT count(*) FROM idempotency_key WHERE tenant_id IS NULL AND principal_id = $1", root);
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1);
}

TEST_F(IdempotencyKeys, ARecordOlderThanADayIsReplacedByAFreshRun) {
  const std::vector<std::string> headers{caller_.bearer(), "Idempotency-Key: old"};
  auto a = post("/test/widgets", headers);
  // Moves the row back to one second past the 24 hours, so expiry is tested without waiting. It
  // touches all rows, which here is the single one.
  sql("UPDATE idempotency_key SET created_at = now() - interval '24 hours 1 second'");
  auto b = post("/test/widgets", headers);
  auto c = post("/test/widgets", headers);
  EXPECT_EQ(b.header("idempotent-replay"), "");
  // The second request ran as run 2 and its answer took the place of the old one; the third then
  // replays run 2. The table still holds one row, so the expired record was replaced and not kept
  // beside the new one.
  EXPECT_NE(b.body, a.body);
  EXPECT_EQ(c.header("idempotent-replay"), "true");
  EXPECT_EQ(c.body, b.body);
  EXPECT_EQ(probe_->runs.load(), 2);
  EXPECT_EQ(stored_keys(), 1);
}

TEST_F(IdempotencyKeys, AnswersThatCarryASecretAreNotKept) {
  const std::vector<std::string> headers{caller_.bearer(), "Idempotency-Key: pair"};
  auto a = post("/api/v1/explore-pairings", headers);
  auto b = post("/api/v1/explore-pairings", headers);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "{\"run\":1}");
  // Not run again, and what it handed out is not handed out twice.
  EXPECT_EQ(probe_->runs.load(), 1);
  EXPECT_EQ(b.status, 201);
  EXPECT_EQ(b.header("idempotent-replay"), "true");
  EXPECT_EQ(b.body, "");
  EXPECT_EQ(b.header("location"), a.header("location"));
  // body_withheld tells a body left out on purpose from an answer that had none; the length alone
  // could not.
  auto r = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    return tx.query_value<std::int64_t>(
        "SELECT count(*) FROM idempotency_key WHERE length(response_body) = 0 AND body_withheld");
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1);
}

TEST_F(IdempotencyKeys, RacingRequestsWithOneKeyRunOnce) {
  // Every request is held in the handler until all have been sent, so the
  // others arrive while the first one's claim is open.
  std::promise<void> open;
  {
    // Gate and signal are set before the first sender starts, so no handler can slip through
    // without waiting.
    std::lock_guard lock(probe_->mutex);
    probe_->gate = open.get_future().share();
    probe_->report_entry = true;
  }
  constexpr int n = 6;
  // Sized in advance: each thread writes its own element, and the vector must not grow while they
  // run.
  std::vector<HttpReply> replies(n);
  std::vector<std::thread> senders;
  auto entered = probe_->entered.get_future();
  // The first request is sent alone and must be inside the handler before the others start. That
  // fixes which reply is the original, so the check below can expect no replay mark at index 0
  // alone.
  senders.emplace_back([&] {
    replies[0] = post("/test/widgets", {caller_.bearer(), "Idempotency-Key: race"});
  });
  entered.wait();
  for (int i = 1; i < n; ++i)
    senders.emplace_back([&, i] {
      replies[i] = post("/test/widgets", {caller_.bearer(), "Idempotency-Key: race"});
    });
  // The threads have been started, but some requests may not have arrived yet. The outcome is the
  // same: one that waited its turn and one that comes after the commit both find the stored
  // answer.
  open.set_value();
  for (auto& t : senders) t.join();

  EXPECT_EQ(probe_->runs.load(), 1);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(replies[i].status, 201) << i;
    EXPECT_EQ(replies[i].body, replies[0].body) << i;
    EXPECT_EQ(replies[i].header("idempotent-replay"), i == 0 ? "" : "true") << i;
  }
}

TEST_F(IdempotencyKeys, ClaimsKeptOpenAreSharedOutByTenantThenCaller) {
  // Every handler waits at the gate, its claim kept open meanwhile.
  std::promise<void> open;
  {
    std::lock_guard lock(probe_->mutex);
    probe_->gate = open.get_future().share();
  }
  // The shares follow from the size of the pool, so the asserts below check that this pool gives
  // the numbers the test is built on.
  const auto shares = state::held_session_settings(state_->db.pool.settings().max_size);
  ASSERT_EQ(shares.per_caller, 1u) << "the cases below fill one caller's share with one claim";
  ASSERT_GE(shares.per_tenant, 2u);
  testing::SeededCaller beside;  // another caller of the same tenant
  beside.tenant = caller_.tenant;
  beside.user = make_user("acme-beside");
  add_member(*beside.tenant, beside.user);
  bind_role(*beside.tenant, beside.user, "viewer");
  beside.token = issue_token(beside.tenant, beside.user);
  const auto other = seed_tenant_caller("beta", "viewer");  // another tenant's

  const auto hang_guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // ASSERT inside a lambda leaves the lambda alone, so calls are wrapped in
  // ASSERT_NO_FATAL_FAILURE to end the test as well. The one deadline is shared by all calls.
  const auto until_runs = [&](int n) {
    while (probe_->runs.load() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), hang_guard) << "stuck below " << n << " runs";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  std::vector<std::thread> senders;
  std::vector<HttpReply> replies(4);
  // Position, bearer and key are captured by value because the thread runs on after send has
  // returned; replies outlives the threads and is taken by reference.
  const auto send = [&](std::size_t at, std::string bearer, std::string key) {
    senders.emplace_back([&, at, bearer = std::move(bearer), key = std::move(key)] {
      replies[at] = post("/test/widgets", {bearer, "Idempotency-Key: " + key});
    });
  };
  // Must hold the caller's one claim before "second" is sent, or either of the two could get it.
  // The keys differ, so "second" waits for a share and not for its turn on a key.
  send(0, caller_.bearer(), "first");
  ASSERT_NO_FATAL_FAILURE(until_runs(1));
  // Past the caller's share: it waits, holding no session, while another
  // caller of its tenant and another tenant's caller run at once.
  send(1, caller_.bearer(), "second");
  send(2, beside.bearer(), "beside");
  send(3, other.bearer(), "other");
  // The three runs are first, beside and other. With the gate still closed, all three claims are
  // open at the same time.
  ASSERT_NO_FATAL_FAILURE(until_runs(3));
  // No claim came free within the pool's acquire time-out.
  senders[1].join();
  EXPECT_EQ(replies[1].status, 503) << replies[1].body;
  EXPECT_EQ(replies[1].header("retry-after"), "5");
  const auto refusal = boost::json::parse(replies[1].body);
  EXPECT_EQ(refusal.at("code"), "overloaded");
  EXPECT_EQ(refusal.at("detail").as_string(), IDEMPOTENT_CLAIMS_BUSY_DETAIL);
  EXPECT_EQ(probe_->runs.load(), 3);

  // Once the claims end, the caller's next keyed request runs.
  open.set_value();
  // senders[1] has been joined already, and joining a thread twice throws.
  for (auto& t : senders)
    if (t.joinable()) t.join();
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_EQ(replies[i].status, 201) << i << replies[i].body;
  // The 503 left nothing under the key "second", so this request runs as the fourth and is not a
  // replay.
  EXPECT_EQ(post("/test/widgets", {caller_.bearer(), "Idempotency-Key: second"}).status, 201);
  EXPECT_EQ(probe_->runs.load(), 4);
}

TEST_F(IdempotencyKeys, ASecondReplicaWaitsOnTheOpenClaimThenReplaysOrRuns) {
  // Two servers over one database: the second request waits on the first
  // one's uncommitted claim row, then finds what the first one left.
  auto second = serve();
  struct Case {
    const char* target;
    long status;
    int runs;
    bool replay;
  };
  for (const Case& c :
       {Case{"/test/refusing/201", 201, 1, true}, Case{"/test/refusing/409", 409, 2, false}}) {
    SCOPED_TRACE(c.target);
    // Reset for each case, so that c.runs can be compared as an absolute number.
    probe_->runs = 0;
    std::promise<void> open;
    {
      std::lock_guard lock(probe_->mutex);
      probe_->gate = open.get_future().share();
      // The previous round has used up its promise and its future, so each round needs a new one.
      probe_->entered = std::promise<void>();
      probe_->report_entry = true;
    }
    const std::vector<std::string> headers{caller_.bearer(),
                                           std::string("Idempotency-Key: ") + c.target};
    auto entered = probe_->entered.get_future();
    HttpReply first, later;
    std::thread a([&] { first = post(c.target, headers); });
    entered.wait();
    {
      // The later request runs no handler until the first is done.
      std::lock_guard lock(probe_->mutex);
      // The first handler goes on waiting on its own copy of the gate. A handler that the later
      // request starts, as it does after the 409, finds no gate and finishes at once.
      probe_->gate.reset();
    }
    std::thread b([&] { later = post(c.target, headers, "{}", second.get()); });
    // Wait until its claim is blocked on the first one's row lock.
    for (;;) {
      // Looks for a session in this database that waits on a lock while running the claim's
      // INSERT. The pattern depends on how that statement begins: if its text changes, this loop
      // finds nothing and does not end. The polling query starts with SELECT and so does not match
      // itself.
      auto waiting = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
        return tx.query_value<std::int64_t>(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND wait_event_type = 'Lock' AND query LIKE 'INSERT INTO idempotency_key%'");
      });
      ASSERT_TRUE(waiting.has_value());
      if (*waiting > 0) break;
      std::this_thread::yield();
    }
    // Ends the first request. After the 201 its row is committed and the waiting one replays it;
    // after the 409 the claim is gone, the waiting INSERT goes through and the handler runs a
    // second time.
    open.set_value();
    a.join();
    b.join();
    EXPECT_EQ(first.status, c.status);
    EXPECT_EQ(later.status, c.status);
    EXPECT_EQ(probe_->runs.load(), c.runs);
    EXPECT_EQ(later.header("idempotent-replay"), c.replay ? "true" : "");
  }
}

TEST_F(IdempotencyKeys, StoredDigestsAreKeyedAndReplicasWithOneDeploymentKeyAgree) {
  // Replicas with their own key managers over the deployment's keyring;
  // the second has not been given the newer key yet (a rotation rolling
  // out). The third belongs to a deployment with another key.
  auto replica_with = [&](std::initializer_list<std::pair<int, int>> keys) {
    td::api::state::AppStateInputs inputs{
        td::testing::open_store_pool(db_),
        config_,
        "test-replica-2",
        false,
        std::string(40, '0'),
        secrets::make_key_manager(td::testing::test_keyring(keys), nullptr),
        nullptr,
        nullptr};
    auto state = state::build_app_state(std::move(inputs));
    if (!state) throw std::runtime_error(state.error().message);
    return std::make_pair(*state,
                          std::make_unique<testing::InProcessServer>(
                              td::testing::served_management_routes(test_routes(probe_), *state)));
  };
  auto [rotating_state, rotating] = replica_with({{1, 7}, {2, 9}});
  auto [lagging_state, lagging] = replica_with({{1, 7}});
  auto [foreign_state, foreign] = replica_with({{1, 8}});

  const std::string body = R"({"value":"hunter2"})";
  const std::vector<std::string> headers{caller_.bearer(), "Idempotency-Key: s1"};
  // The first replica stores the digest, the lagging one computes the same from key {1, 7} and
  // replays. The foreign one derives from {1, 8}, so the very same request looks like a different
  // one and is refused.
  auto first = post("/test/widgets", headers, body, rotating.get());
  auto again = post("/test/widgets", headers, body, lagging.get());
  auto elsewhere = post("/test/widgets", headers, body, foreign.get());
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.header("idempotent-replay"), "true");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(probe_->runs.load(), 1);
  EXPECT_EQ(problem_of(elsewhere).code, "idempotency.mismatch");

  // One row is expected: the replay and the refusal added none, so the query needs no condition.
  auto stored = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    return tx.query_value<store::Bytes>("SELECT request_hash FROM idempotency_key");
  });
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(stored->size(), 32u);
  EXPECT_NE(*stored, idempotency_request_hash("POST", "/test/widgets", body));
  // Worked out again with the keys of the replica that did not write the row, which shows that the
  // stored value depends on the shared oldest key and on nothing private to the writer.
  EXPECT_EQ(*stored,
            idempotency_request_digest(idempotency_digest_key(lagging_state->keys.get()).span(),
                                       "POST", "/test/widgets", body));
}

// A deployment with Vault transit and no keyring: the digest key is drawn
// once, stored wrapped by transit, and every replica (and a replica
// started again) reads the same key back, so a repetition anywhere gets
// the first answer.
TEST_F(IdempotencyKeys, ReplicasWithTransitAloneShareTheDigestKeyAcrossRestarts) {
  td::testing::FakeVault vault;
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("td-idem-vault-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Each call stands for a replica starting: a new pool, state and server, and a new client to the
  // same vault. Without a keyring, the digest key has to come from the database through transit.
  auto replica = [&] {
    td::api::state::AppStateInputs inputs{
        td::testing::open_store_pool(db_),
        config_,
        "transit-replica",
        false,
        std::string(40, '0'),
        secrets::make_key_manager(std::nullopt, vault.token_client(dir.string())),
        nullptr,
        nullptr};
    auto state = state::build_app_state(std::move(inputs));
    if (!state) throw std::runtime_error(state.error().message);
    return std::make_pair(*state,
                          std::make_unique<testing::InProcessServer>(
                              td::testing::served_management_routes(test_routes(probe_), *state)));
  };
  const std::string body = R"({"value":"hunter2"})";
  const std::vector<std::string> headers{caller_.bearer(), "Idempotency-Key: t1"};
  HttpReply first;
  {
    // State and server end with this block, so what the later replicas know can come only from the
    // database and the vault.
    auto [state, server] = replica();
    first = post("/test/widgets", headers, body, server.get());
    EXPECT_EQ(first.status, 201) << first.body;
    // Later requests of this replica draw on the key it has.
    EXPECT_EQ(post("/test/widgets", headers, body, server.get()).header("idempotent-replay"),
              "true");
  }
  // The key is wrapped once and unwrapped once although two requests were served, so transit is
  // not called for each request.
  EXPECT_EQ(vault.count("/encrypt/tenant-keys"), 1u);
  EXPECT_EQ(vault.count("/decrypt/tenant-keys"), 1u);
  // Two replicas started afterwards: the same answer, the handler not run
  // again; another body is another request.
  auto [second_state, second] = replica();
  auto [third_state, third] = replica();
  for (auto* server : {second.get(), third.get()}) {
    auto again = post("/test/widgets", headers, body, server);
    EXPECT_EQ(again.status, 201) << again.body;
    EXPECT_EQ(again.header("idempotent-replay"), "true");
    EXPECT_EQ(again.body, first.body);
  }
  EXPECT_EQ(probe_->runs.load(), 1);
  EXPECT_EQ(problem_of(post("/test/widgets", headers, R"({"value":"other"})", third.get())).code,
            "idempotency.mismatch");
  // Still one: the replicas started later read the stored key back and did not draw one of their
  // own.
  EXPECT_EQ(vault.count("/encrypt/tenant-keys"), 1u);
  // What the table keeps is the wrapped key, never the key itself.
  auto wrapped = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    // wrapped_key is stored as bytes, hence convert_from. The provider and a space are put in
    // front so that one prefix check covers both columns.
    return tx.query_value<std::string>(
        "SELECT provider || ' ' || convert_from(wrapped_key, 'UTF8') FROM idempotency_digest_key");
  });
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message;
  EXPECT_TRUE(wrapped->starts_with("vault_transit vault:v1:")) << *wrapped;
  std::filesystem::remove_all(dir);
}

TEST_F(IdempotencyKeys, BodyLimitAndStepOrderOfAHandlerCall) {
  const std::string id = Uuid::v7().to_string();
  // One byte over the bound for keyed bodies. It is all spaces, so a 413 shows that the size is
  // judged before the JSON is parsed.
  const std::string big(IDEMPOTENT_REQUEST_BODY_LIMIT + 1, ' ');
  // The object {"text":"x"} takes 12 bytes and the spaces fill the rest: 12 + 8388596 = 8388608,
  // the bound itself. White space after the value is valid JSON, so the handler runs.
  const std::string exact =
      R"({"text":"x"})" + std::string(IDEMPOTENT_REQUEST_BODY_LIMIT - 12, ' ');
  struct Case {
    const char* name;
    std::string target;
    bool credentials;
    bool key;
    std::string body;
    long status;
    std::string code;
  };
  // The first two cases differ only in the key: the same stranger gets 401 without it and 413 with
  // it, because the layer needs the body for its digest. "bad id, bad body" has two faults, and
  // its code shows which step came first.
  const Case cases[] = {
      // Without a key the caller is identified before the body is read.
      {"stranger, big body", "/test/notes/" + id, false, false, big, 401, "auth.unauthenticated"},
      // With one the layer reads the body first.
      {"stranger, big body, key", "/test/notes/" + id, false, true, big, 413, "too_large"},
      {"member, big body, key", "/test/notes/" + id, true, true, big, 413, "too_large"},
      {"member, big body", "/test/notes/" + id, true, false, big, 413, "too_large"},
      {"member, exact limit, key", "/test/notes/" + id, true, true, exact, 200, ""},
      // Path parameters before the body.
      {"bad id, bad body", "/test/notes/not-a-uuid", true, false, "{", 400, "invalid_request"},
      {"good id, bad body", "/test/notes/" + id, true, false, "{", 400, "invalid_json"},
      {"good id, wrong shape", "/test/notes/" + id, true, true, R"({"txt":1})", 400,
       "invalid_body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    if (c.credentials) headers.push_back(caller_.bearer());
    // The case name serves as the key, so no case can be answered with another's replay or refused
    // as a mismatch.
    if (c.key) headers.push_back(std::string("Idempotency-Key: ") + c.name);
    auto reply = post(c.target, headers, c.body);
    // Cuts the message short, so that a failure does not print a body of unknown length.
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    if (!c.code.empty()) {
      EXPECT_EQ(problem_of(reply).code, c.code) << reply.body.substr(0, 200);
    }
    // A keyed body is refused for the bound of keyed bodies, which the
    // answer names; one without a key for the operation's own.
    if (c.code == "too_large") {
      EXPECT_EQ(problem_of(reply).detail,
                c.key ? "body too large: a request with an Idempotency-Key takes a body of at "
                        "most 8 MiB (8388608 bytes); send a larger one without the key"
                      : "body too large");
    }
  }
  // The one run is the body of exactly the limit; the other cases ended before the handler.
  EXPECT_EQ(probe_->runs.load(), 1);
}

}  // namespace
}  // namespace td::api::common
