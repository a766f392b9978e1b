/*
 * Sends real requests to a started app and checks both the replies and the rows left in the
 * database. Each test begins with serve(), which starts the app and creates the callers; settings
 * in config_ have to be changed before that call. Requests go through small helpers that act as
 * one caller, while the SQL helpers look behind the API at audit records, chat rows and tenant
 * limits. Most chats begin with open(), whose epoch the later commits must carry, and since every
 * open raises that epoch, an extra one changes what the next commit has to send.
 */
#include "td-api/mgmt/assistant/chat_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "td-api/common/cursor.hpp"
#include "td-core/time.hpp"
#include "testing/api_app.hpp"

namespace td::api::mgmt::assistant {
namespace {

namespace json = boost::json;
using testing::HttpReply;
using testing::SeededCaller;

// Folds a problem reply into one comparable line, for example "409 chat.sequence seq must be 1".
// The body must be JSON with `code` and `detail`; otherwise parsing or at() throws and the test
// fails.
std::string problem(const HttpReply& reply) {
  auto body = json::parse(reply.body);
  return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
         std::string(body.at("detail").as_string());
}

// Uses EXPECT because gtest's ASSERT macros cannot return from a function that yields a value.
// After a wrong status it therefore goes on to parse the body, and the recorded failure shows that
// body.
json::object object_of(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  return json::parse(reply.body).as_object();
}

// Text that does not parse records a failure and gives the default timestamp, so the test can
// carry on.
core::Timestamp time_of(const json::value& text) {
  auto t = core::parse_rfc3339(std::string(text.as_string()));
  EXPECT_TRUE(t) << text;
  return t.value_or(core::Timestamp{});
}

// Puts the pieces in as raw text without escaping, which lets tests build malformed rows. `extra`
// has to bring its own leading comma: (1, 2, "d2", "[]", `,"title":"Named"`) gives
// {"epoch":1,"seq":2,"digest":"d2","rows":[],"title":"Named"}.
std::string commit_body(std::int64_t epoch, std::int64_t seq, std::string_view digest,
                        std::string_view rows = "[]", std::string_view extra = "") {
  return fmt::format(R"({{"epoch":{},"seq":{},"digest":"{}","rows":{}{}}})", epoch, seq, digest,
                     rows, extra);
}

// Adds three callers and the chat requests to the app fixture. Tests share the helpers but make
// their own chats with fresh ids.
class ChatRoutes : public testing::ApiAppTest {
 protected:
  // Clears the default limits so that no byte limit gets in the way of tests about something else.
  // The limit test sets its own value before serve().
  void SetUp() override {
    ApiAppTest::SetUp();
    config_.tenants.default_limits = json::object();
  }

  // Kept out of SetUp so that a test can still change config_ before the app starts. alice_ comes
  // first because bob_ joins her tenant. She is only a viewer while the other two are admins, so
  // their refusals on her chats cannot come from a weaker role.
  void serve() {
    start();
    alice_ = seed_tenant_caller("acme", "viewer");
    bob_ = member_of(*alice_.tenant, "bob");
    stranger_ = seed_tenant_caller("other", "admin");
  }

  // Another user of the tenant with a role and a token.
  SeededCaller member_of(const Uuid& tenant, std::string_view name) {
    SeededCaller c;
    c.tenant = tenant;
    c.user = make_user(name);
    add_member(tenant, c.user);
    bind_role(tenant, c.user, "admin");
    c.token = issue_token(tenant, c.user);
    return c;
  }

  // The content type is added whenever a body is given, even an empty one; nullopt means no body
  // at all. `extra` holds whole header lines.
  HttpReply call(const SeededCaller& who, std::string_view method, const std::string& target,
                 std::optional<std::string> body = std::nullopt,
                 std::vector<std::string> extra = {}) {
    extra.push_back(who.bearer());
    if (body) extra.push_back("Content-Type: application/json");
    return send(method, target, std::move(extra), std::move(body));
  }

  static std::string chat_path(const Uuid& id, std::string_view tail = "") {
    return "/api/v1/assistant/chats/" + id.to_string() + std::string(tail);
  }

  // Expects success, so refused opens go through call() instead. It is not a plain read: using it
  // to look at a chat also raises the epoch.
  json::object open(const SeededCaller& who, const Uuid& id, std::string body = "{}") {
    return object_of(call(who, "POST", chat_path(id, "/open"), std::move(body)));
  }

  // Returns the raw reply, unlike open() and log(), because many tests expect a commit to be
  // refused.
  HttpReply commit(const SeededCaller& who, const Uuid& id, const std::string& body) {
    return call(who, "POST", chat_path(id, "/commits"), body);
  }

  // `query` includes its own question mark, as in "?limit=2".
  json::object log(const SeededCaller& who, const Uuid& id, std::string_view query = "") {
    return object_of(call(who, "GET", chat_path(id, "/log") + std::string(query)));
  }

  // "seq:pos key payload" of every row of the log, in order.
  std::vector<std::string> log_rows(const SeededCaller& who, const Uuid& id) {
    // Reads one page only, which is enough while a test's log stays under the default page size. A
    // row without a key shows "-". Payloads are serialized again, so strings keep their quotes and
    // spaces between elements disappear: [1, 2] becomes [1,2].
    std::vector<std::string> out;
    const auto page = log(who, id);
    for (const auto& row : page.at("items").as_array()) {
      const auto& r = row.as_object();
      std::string key = r.contains("key") ? std::string(r.at("key").as_string()) : "-";
      out.push_back(fmt::format("{}:{} {} {}", r.at("seq").as_int64(), r.at("pos").as_int64(), key,
                                json::serialize(r.at("payload"))));
    }
    return out;
  }

  // The statement must take the id as its only parameter and return an int8. It runs in platform
  // scope rather than in a tenant's, and a database error throws so that it cannot pass for a
  // count.
  std::int64_t count(std::string_view statement, const Uuid& id) {
    auto n = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<std::int64_t>(statement, id);
    });
    if (!n) throw std::runtime_error(n.error().message);
    return *n;
  }

  // The action is formatted into the statement because count() passes only the id. It therefore
  // has to be a plain literal without quotes.
  std::int64_t audits(const Uuid& chat, std::string_view action) {
    return count(fmt::format("SELECT count(*)::int8 FROM audit_event WHERE object_kind = 'chat' "
                             "AND object_id = $1::text AND action = '{}'",
                             action),
                 chat);
  }

  // The `title` of the latest audit record of the action on the chat.
  std::string audit_title(const Uuid& chat, std::string_view action) {
    // Passes the id as text, the form in which audit_event keeps object_id. A failed query throws
    // instead of giving an empty title, which is a valid result here.
    auto text = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<std::string>(
          "SELECT details->>'title' FROM audit_event WHERE object_kind = 'chat' "
          "AND object_id = $1 AND action = $2 ORDER BY seq DESC LIMIT 1",
          chat.to_string(), std::string(action));
    });
    if (!text) throw std::runtime_error(text.error().message);
    return *text;
  }

  // Writes the tenant's row directly while the app is running. The tests rely on the next commit
  // already using the new limits.
  void set_limits(const Uuid& tenant, std::string_view limits) {
    sql("UPDATE tenant SET limits = $1::jsonb WHERE id = $2", std::string(limits), tenant);
  }

  // The callers are empty until serve() has run.
  SeededCaller alice_;
  SeededCaller bob_;
  SeededCaller stranger_;
};

// ------------------------------------------------------------------- open

TEST_F(ChatRoutes, OpeningCreatesTheChatAndEveryLaterOpenRaisesTheEpoch) {
  serve();
  const Uuid id = Uuid::v7();
  // An empty body counts as one with no fields: the chat is created, with an empty title.
  auto first = open(alice_, id, "");
  EXPECT_EQ(first.at("epoch").as_int64(), 1);
  EXPECT_EQ(first.at("last_seq").as_int64(), 0);
  EXPECT_TRUE(first.at("last_digest").is_null());
  const auto& chat = first.at("chat").as_object();
  EXPECT_EQ(chat.at("id").as_string(), id.to_string());
  EXPECT_EQ(chat.at("title").as_string(), "");
  EXPECT_EQ(chat.at("stored_bytes").as_int64(), 0);
  EXPECT_EQ(audits(id, "chat.create"), 1);
  EXPECT_EQ(audit_title(id, "chat.create"), "");

  // Gives the chat a last commit, so the opens below have a sequence and digest to report.
  ASSERT_EQ(commit(alice_, id, commit_body(1, 1, "d1")).status, 200);
  // Starts from the creation time and moves on with each round, so every open has to be strictly
  // later than the one before it.
  core::Timestamp before = time_of(chat.at("updated_at"));
  for (std::int64_t epoch : {2, 3, 4}) {
    // The title applies only when the call creates the chat, so here it must change nothing.
    auto again = open(alice_, id, R"({"title":"ignored"})");
    EXPECT_EQ(again.at("epoch").as_int64(), epoch);
    EXPECT_EQ(again.at("last_seq").as_int64(), 1);
    EXPECT_EQ(again.at("last_digest").as_string(), "d1");
    EXPECT_EQ(again.at("chat").at("title").as_string(), "");
    const auto at = time_of(again.at("chat").at("updated_at"));
    EXPECT_GT(at, before);
    before = at;
  }
  // Opening an existing chat records nothing further.
  EXPECT_EQ(audits(id, "chat.create"), 1);

  const Uuid titled = Uuid::v7();
  auto named = open(alice_, titled, R"({"title":"Fleet health"})");
  EXPECT_EQ(named.at("chat").at("title").as_string(), "Fleet health");
  EXPECT_EQ(audit_title(titled, "chat.create"), "Fleet health");
  // The array form names create and title in that order.
  EXPECT_EQ(open(alice_, Uuid::v7(), R"([null, "from an array"])").at("chat").at("title").as_string(),
            "from an array");
}

// Sets up one chat for each situation an open can meet: live or deleted, and owned by the caller,
// by a user of the same tenant or by another tenant. Only the owner of a deleted chat learns that
// it was deleted; the others get the answer for an unknown id. Deleting keeps the chat's row, so
// alice_ has two rows at the end, `mine` and `gone`.
TEST_F(ChatRoutes, OpenRefusals) {
  serve();
  const Uuid mine = Uuid::v7();
  open(alice_, mine);
  const Uuid gone = Uuid::v7();
  open(alice_, gone);
  ASSERT_EQ(call(alice_, "DELETE", chat_path(gone)).status, 204);
  const Uuid theirs = Uuid::v7();
  open(bob_, theirs);
  const Uuid theirs_gone = Uuid::v7();
  open(bob_, theirs_gone);
  ASSERT_EQ(call(bob_, "DELETE", chat_path(theirs_gone)).status, 204);
  const Uuid elsewhere = Uuid::v7();
  open(stranger_, elsewhere);

  // An empty answer stands for 400 invalid_body, where only the status and code are compared.
  struct Case {
    Uuid id;
    std::string body;
    std::string answer;
  };
  const std::string missing = "404 not_found chat not found";
  for (const auto& c : std::vector<Case>{
           {Uuid::v7(), R"({"create":false})", missing},
           {theirs, "{}", missing},
           {theirs_gone, "{}", missing},
           {elsewhere, "{}", missing},
           {gone, R"({"create":true})", "410 chat.deleted the chat was deleted"},
           {mine, R"({"create":false,"extra":1})", ""},
           {mine, R"([false,null,null])", ""},
       }) {
    SCOPED_TRACE(c.body);
    auto reply = call(alice_, "POST", chat_path(c.id, "/open"), c.body);
    if (c.answer.empty()) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(json::parse(reply.body).at("code").as_string(), "invalid_body") << reply.body;
    } else {
      EXPECT_EQ(problem(reply), c.answer);
    }
  }
  // Nothing was created by the refusals, and the other tenant's chat kept
  // its epoch.
  EXPECT_EQ(count("SELECT count(*)::int8 FROM chat WHERE owner_id = $1", alice_.user), 2);
  // The setup's open gave epoch 1, so 2 here shows that the refused open from the other tenant did
  // not raise it.
  EXPECT_EQ(open(stranger_, elsewhere).at("epoch").as_int64(), 2);
  // create false opens a chat that exists.
  EXPECT_EQ(open(alice_, mine, R"({"create":false})").at("epoch").as_int64(), 2);
}

// Two opens race to create the same id. One has to make the row with epoch 1, and the other has to
// find it and go on to epoch 2, with no error for either. Five rounds give the race more chances
// to occur.
TEST_F(ChatRoutes, TwoViewsCreatingOneChatAtOnceEndWithDifferentEpochs) {
  serve();
  for (int round = 0; round < 5; ++round) {
    const Uuid id = Uuid::v7();
    // launch::async gives each call its own thread. With the default policy a call could wait
    // until get() and the two would run one after the other. Both lambdas refer to `id`, which
    // outlives them because get() is called within the round.
    auto a = std::async(std::launch::async, [&] { return open(alice_, id, R"({"title":"a"})"); });
    auto b = std::async(std::launch::async, [&] { return open(alice_, id, R"({"title":"b"})"); });
    std::vector<std::int64_t> epochs = {a.get().at("epoch").as_int64(),
                                        b.get().at("epoch").as_int64()};
    // Either call may win, so the epochs are compared in sorted order.
    std::sort(epochs.begin(), epochs.end());
    EXPECT_EQ(epochs, (std::vector<std::int64_t>{1, 2}));
    // Only the call that made the row names it and records its creation.
    EXPECT_EQ(audits(id, "chat.create"), 1);
    // Which title wins is open, so the audit record is compared with the stored title and not with
    // a fixed text.
    EXPECT_EQ(audit_title(id, "chat.create"),
              std::string(object_of(call(alice_, "GET", chat_path(id))).at("title").as_string()));
  }
}

// ---------------------------------------------------------------- commits

TEST_F(ChatRoutes, AViewThatLostTheWriterEpochIsRefused) {
  serve();
  const Uuid id = Uuid::v7();
  const auto first = open(alice_, id).at("epoch").as_int64();
  // This commit gives the first view a last commit to repeat once it has lost the chat.
  ASSERT_EQ(commit(alice_, id, commit_body(first, 1, "d1", R"([{"payload":"a"}])")).status, 200);
  const auto second = open(alice_, id).at("epoch").as_int64();
  ASSERT_EQ(second, first + 1);
  const std::string lost = "409 chat.writer_lost another view opened the chat";
  // The next commit, and even a repeat of its own last one, from the first view.
  EXPECT_EQ(problem(commit(alice_, id, commit_body(first, 2, "d2"))), lost);
  // With a current epoch this repeat would be accepted. The refusal shows that the epoch is
  // checked before the sequence and digest.
  EXPECT_EQ(problem(commit(alice_, id, commit_body(first, 1, "d1", R"([{"payload":"a"}])"))), lost);
  // An epoch that was never handed out is refused too: the number must equal the current one, not
  // just be at least as high.
  EXPECT_EQ(problem(commit(alice_, id, commit_body(second + 1, 2, "d2"))), lost);
  // Sequence 2 is still free for the current writer, so none of the refused commits moved the chat
  // on.
  EXPECT_EQ(commit(alice_, id, commit_body(second, 2, "d2", R"([{"payload":"b"}])")).status, 200);
  EXPECT_EQ(log_rows(alice_, id), (std::vector<std::string>{"1:0 - \"a\"", "2:0 - \"b\""}));
}

// Runs one chat through a chain of commits in which each answer depends on the steps before it, so
// the steps cannot be reordered.
TEST_F(ChatRoutes, CommitsApplyInSequenceAndTheLastOneRepeatsWithoutEffect) {
  serve();
  const Uuid id = Uuid::v7();
  open(alice_, id);
  // A refused step leaves the chat as it was, so the number in "seq must be N" is always one more
  // than that of the last accepted commit.
  struct Step {
    std::int64_t seq;
    std::string digest;
    std::string rows;
    std::string answer;  // "200 <seq>" or the problem
  };
  // Sequence 0 equals the last_seq of a fresh chat, yet it is no repeat because nothing has been
  // committed. After "200 1" the chat holds sequence 1 with digest d1. The same pair is then a
  // repeat, while 1 with another digest is neither a repeat nor the next commit and is told to use
  // 2.
  for (const auto& s : std::vector<Step>{
           {0, "", "[]", "409 chat.sequence seq must be 1"},
           {2, "d2", "[]", "409 chat.sequence seq must be 1"},
           {1, "d1", R"([{"payload":{"m":1}},{"key":"k","payload":2}])", "200 1"},
           // The same commit again: accepted, its rows (even others) ignored.
           {1, "d1", R"([{"payload":"not stored"}])", "200 1"},
           {1, "other", "[]", "409 chat.sequence seq must be 2"},
           {3, "d3", "[]", "409 chat.sequence seq must be 2"},
           {2, "d2", R"([{"payload":[true]}])", "200 2"},
           // Only the last commit repeats; an older one is out of sequence.
           {1, "d1", "[]", "409 chat.sequence seq must be 3"},
           {2, "d2", R"([{"payload":"again"}])", "200 2"},
       }) {
    SCOPED_TRACE(std::to_string(s.seq) + " " + s.digest);
    // The epoch stays 1 throughout because the chat is opened only once.
    auto reply = commit(alice_, id, commit_body(1, s.seq, s.digest, s.rows));
    if (reply.status == 200)
      EXPECT_EQ("200 " + std::to_string(json::parse(reply.body).at("seq").as_int64()), s.answer);
    else
      EXPECT_EQ(problem(reply), s.answer);
  }
  EXPECT_EQ(log_rows(alice_, id),
            (std::vector<std::string>{"1:0 - {\"m\":1}", "1:1 k 2", "2:0 - [true]"}));
  auto head = object_of(call(alice_, "GET", chat_path(id)));
  // Bytes are counted on the payload's JSON text: {"m":1} has 7, 2 has 1 and [true] has 6. The key
  // "k" adds nothing, and neither do the repeated commits.
  EXPECT_EQ(head.at("stored_bytes").as_int64(), 7 + 1 + 6);
}

// A repeat is recognised by its sequence and digest alone. Here it carries other rows and a title,
// and neither may be applied.
TEST_F(ChatRoutes, RepeatAnswersTheStoredTimeAndAnEmptyCommitStillAdvances) {
  serve();
  const Uuid id = Uuid::v7();
  open(alice_, id);
  auto first = object_of(commit(alice_, id, commit_body(1, 1, "d1", R"([{"payload":"abc"}])")));
  auto repeat = object_of(
      commit(alice_, id, commit_body(1, 1, "d1", "[]", R"(,"title":"not applied")")));
  // The repeat gives the time stored with the first commit, not the time of the retry, so a client
  // that lost the first answer gets the same one.
  EXPECT_EQ(repeat.at("updated_at"), first.at("updated_at"));
  auto chat = object_of(call(alice_, "GET", chat_path(id)));
  EXPECT_EQ(chat.at("title").as_string(), "");
  EXPECT_EQ(chat.at("updated_at"), first.at("updated_at"));

  // A commit without rows is still a commit: it takes the next sequence, sets the title and moves
  // the time of change.
  auto empty = object_of(commit(alice_, id, commit_body(1, 2, "d2", "[]", R"(,"title":"Named")")));
  EXPECT_EQ(empty.at("seq").as_int64(), 2);
  EXPECT_GT(time_of(empty.at("updated_at")), time_of(first.at("updated_at")));
  chat = object_of(call(alice_, "GET", chat_path(id)));
  EXPECT_EQ(chat.at("title").as_string(), "Named");
  // Still the five bytes of "abc" with its quotes; the title is not counted.
  EXPECT_EQ(chat.at("stored_bytes").as_int64(), 5);
  EXPECT_EQ(chat.at("updated_at"), empty.at("updated_at"));
  EXPECT_EQ(open(alice_, id).at("last_digest").as_string(), "d2");
}

// Shows both ways to write a keyed row. Without `replace`, rows of one key pile up; with it, the
// earlier rows of that key go, including those from the same commit.
TEST_F(ChatRoutes, ReplacingRowsRemoveEveryEarlierRowOfTheirKey) {
  serve();
  const Uuid id = Uuid::v7();
  open(alice_, id);
  ASSERT_EQ(commit(alice_, id,
                   commit_body(1, 1, "d1",
                               R"([{"key":"s","payload":"one"},{"key":"t","payload":null},)"
                               R"({"key":"s","payload":"two"}])"))
                .status,
            200);
  ASSERT_EQ(commit(alice_, id, commit_body(1, 2, "d2", R"([{"key":"s","payload":"three"}])")).status,
            200);
  // All four rows are still there: "one" has 5 bytes with its quotes, null has 4, "two" has 5 and
  // "three" has 7, which makes 21.
  EXPECT_EQ(object_of(call(alice_, "GET", chat_path(id))).at("stored_bytes").as_int64(),
            5 + 4 + 5 + 7);
  // One commit: a row of the key, then a replacing one of the same key.
  ASSERT_EQ(commit(alice_, id,
                   commit_body(1, 3, "d3",
                               R"([{"key":"s","payload":"first"},)"
                               R"({"key":"s","replace":true,"payload":"last"}])"))
                .status,
            200);
  // The replacing row removed 1:0, 1:2 and 2:0, and also 3:0 from its own commit. The remaining
  // rows keep their old positions, so a log may have gaps in seq and pos.
  EXPECT_EQ(log_rows(alice_, id), (std::vector<std::string>{"1:1 t null", "3:1 s \"last\""}));
  // The row for "t" was sent without `replace` and reads back as false, not as a missing member.
  auto rows = log(alice_, id).at("items").as_array();
  EXPECT_FALSE(rows[0].at("replace").as_bool());
  EXPECT_TRUE(rows[1].at("replace").as_bool());
  // The bytes of the removed rows are given back: null has 4 and "last" has 6 with its quotes.
  EXPECT_EQ(object_of(call(alice_, "GET", chat_path(id))).at("stored_bytes").as_int64(), 4 + 6);
  // The array forms: five members of a commit, three of a row.
  ASSERT_EQ(commit(alice_, id, R"([1, 4, "d4", [["t", true, 12], [null, false, "x"]], null])")
                .status,
            200);
  // An array is read by position: epoch, seq, digest, rows and title for a commit, and key,
  // replace and payload for a row. The row for "t" replaces 1:1, so that one is gone from the log.
  EXPECT_EQ(log_rows(alice_, id),
            (std::vector<std::string>{"3:1 s \"last\"", "4:0 t 12", "4:1 - \"x\""}));
}

// Each body goes to an existing chat and to an unknown id. The same refusal from both shows that
// the body is checked first; were the chat looked up first, the unknown id would answer 404.
TEST_F(ChatRoutes, CommitBodiesAreCheckedBeforeTheChatIsLookedUp) {
  serve();
  const Uuid id = Uuid::v7();
  open(alice_, id);
  const std::string three_bytes = "\xe2\x82\xac";  // one character of three bytes
  // 200 characters that take 600 bytes. The key is refused, which shows that its limit counts
  // bytes and not characters.
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += three_bytes;
  struct Case {
    std::string body;
    std::string answer;  // "" for 200; a code alone for invalid_body
  };
  // One text exactly at the limit and one a byte over it. The last case uses the first of them for
  // both digest and key and must pass.
  const std::string x512(512, 'x');
  const std::string x513(513, 'x');
  // Counts the accepted bodies, to be compared with the chat's last_seq at the end.
  std::int64_t seq = 0;
  // The cases using epoch 1 and seq 1 would fit the new chat, so what is wrong with the body is
  // the only ground for refusing them. The single accepted body has to come last: after it, seq 1
  // would no longer be the next one.
  for (const auto& c : std::vector<Case>{
           {commit_body(1, 1, x513), "400 chat.digest digest longer than 512 bytes"},
           {commit_body(1, 1, "d", R"([{"replace":true,"payload":1}])"),
            "400 chat.row replace requires key"},
           {commit_body(1, 1, "d", R"([{"key":null,"replace":true,"payload":1}])"),
            "400 chat.row replace requires key"},
           {commit_body(1, 1, "d", R"([{"key":")" + x513 + R"(","payload":1}])"),
            "400 chat.row key longer than 512 bytes"},
           {commit_body(1, 1, "d", R"([{"key":")" + two_hundred + R"(","payload":1}])"),
            "400 chat.row key longer than 512 bytes"},
           {commit_body(1, 1, "d", R"([{"key":"k","replace":null,"payload":1}])"), "invalid_body"},
           {commit_body(1, 1, "d", R"([{"key":"k"}])"), "invalid_body"},
           {commit_body(1, 1, "d", R"([{"payload":1,"other":2}])"), "invalid_body"},
           {commit_body(1, 1, "d", "[]", R"(,"extra":true)"), "invalid_body"},
           {R"({"epoch":1,"seq":1,"rows":[]})", "invalid_body"},
           {R"([1, 1, "d"])", "invalid_body"},
           {R"([1, 1, "d", []])", "invalid_body"},  // the title's element must be there
           {R"([1, 1, "d", [[null, false]], null])", "invalid_body"},
           {commit_body(1, 1, x512, R"([{"key":")" + x512 + R"(","payload":1}])"), ""},
       }) {
    SCOPED_TRACE(c.body.substr(0, 80));
    // The same refusal for a chat that exists nowhere.
    for (const Uuid& target : {id, Uuid::v7()}) {
      auto reply = commit(alice_, target, c.body);
      if (c.answer.empty()) {
        // A correct body gets past the checks, so only now does it matter whether the chat exists.
        if (target == id) EXPECT_EQ(reply.status, 200) << reply.body;
        else EXPECT_EQ(problem(reply), "404 not_found chat not found");
      } else if (c.answer == "invalid_body") {
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json::parse(reply.body).at("code").as_string(), "invalid_body") << reply.body;
      } else {
        EXPECT_EQ(problem(reply), c.answer);
      }
    }
    if (c.answer.empty()) ++seq;
  }
  // Only one body was accepted, so last_seq is 1 and the refused ones left no mark.
  EXPECT_EQ(log(alice_, id).at("last_seq").as_int64(), seq);
}

TEST_F(ChatRoutes, TheTenantsChatBytesAreHeldToItsLimit) {
  // Set before serve() starts the app. It takes the place of the empty limits from SetUp.
  config_.tenants.default_limits = json::parse(R"({"chat_bytes": 20})");
  serve();
  const Uuid id = Uuid::v7();
  open(alice_, id);
  const std::string over = "403 tenant.limit_exceeded chat_bytes exceeded; delete chats to free space";
  // The server's default: 20 bytes over all the tenant's chats.
  ASSERT_EQ(commit(alice_, id, commit_body(1, 1, "d1", R"([{"key":"k","payload":"12345678"}])"))
                .status,
            200);  // 10 bytes
  const Uuid other = Uuid::v7();
  open(alice_, other);
  // The nine digits and two quotes make 11 bytes. With the 10 held by the first chat that is 21,
  // one over the limit, although the second chat is empty by itself.
  EXPECT_EQ(problem(commit(alice_, other, commit_body(1, 1, "o1", R"([{"payload":"123456789"}])"))),
            over);  // 11 more
  // Nothing of the refused commit stays.
  EXPECT_EQ(log(alice_, other).at("last_seq").as_int64(), 0);
  // The refused commit is undone as a whole: no row, no bytes and no step in the sequence. That is
  // why sequence 1 can be used again below.
  EXPECT_EQ(count("SELECT count(*)::int8 FROM chat_row WHERE chat_id = $1", other), 0);
  EXPECT_EQ(object_of(call(alice_, "GET", chat_path(other))).at("stored_bytes").as_int64(), 0);
  // Exactly the limit passes.
  EXPECT_EQ(commit(alice_, other, commit_body(1, 1, "o1", R"([{"payload":"12345678"}])")).status,
            200);

  // The tenant's own entry counts before the default; an entry that is no
  // whole number counts as absent.
  struct Case {
    std::string limits;
    bool one_more_byte_passes;
  };
  // The sequence last accepted in the first chat. From here on the tenant holds exactly 20 bytes
  // at the start of each case.
  std::int64_t seq = 1;
  // The case commit takes the total from 20 to 21 bytes. A limit of 21 lets that through, and so
  // does the size text "1 KiB". "lots" and 21.5 are no usable limits, so the default of 20 applies
  // and refuses it.
  for (const auto& c : std::vector<Case>{{R"({"chat_bytes": 21})", true},
                                         {R"({"chat_bytes": "1 KiB"})", true},
                                         {R"({"chat_bytes": "lots"})", false},
                                         {R"({"chat_bytes": 21.5})", false}}) {
    SCOPED_TRACE(c.limits);
    set_limits(*alice_.tenant, c.limits);
    // Moves to the next sequence before the commit. If the commit is refused the step is taken
    // back below, because the chat has not moved on.
    ++seq;
    // Replaces the 10-byte row with an 11-byte one: one byte more.
    auto reply = commit(alice_, id,
                        commit_body(1, seq, "d" + std::to_string(seq),
                                    R"([{"key":"k","replace":true,"payload":"123456789"}])"));
    if (c.one_more_byte_passes) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      // Back to ten bytes for the next case: removing bytes always passes.
      set_limits(*alice_.tenant, R"({"chat_bytes": 1})");
      // The limit is now 1 while the tenant holds 21 bytes. The next commit only shrinks the total
      // to 20, so it passes although the total stays far over the limit.
      ++seq;
      EXPECT_EQ(commit(alice_, id,
                       commit_body(1, seq, "d" + std::to_string(seq),
                                   R"([{"key":"k","replace":true,"payload":"12345678"}])"))
                    .status,
                200);
    } else {
      EXPECT_EQ(problem(reply), over);
      --seq;
    }
  }
  // A commit that adds nothing is not held, even over the limit.
  set_limits(*alice_.tenant, R"({"chat_bytes": 1})");
  // The tenant holds 20 bytes against a limit of 1, but a commit without rows adds none.
  EXPECT_EQ(commit(alice_, id, commit_body(1, seq + 1, "empty")).status, 200);
}

// -------------------------------------------------------- rename and delete

TEST_F(ChatRoutes, RenameSetsTheTitleAndRecordsIt) {
  serve();
  const Uuid id = Uuid::v7();
  auto opened = open(alice_, id, R"({"title":"Start"})");
  // The second round sets the title it already has. It still moves the time of change and is
  // recorded, so three renames leave three audit records. The last round shows that an empty title
  // is allowed.
  for (const std::string title : {"Renamed", "Renamed", ""}) {
    auto before = object_of(call(alice_, "GET", chat_path(id)));
    auto renamed =
        object_of(call(alice_, "PATCH", chat_path(id), json::serialize(json::object{{"title", title}})));
    EXPECT_EQ(renamed.at("title").as_string(), title);
    EXPECT_GT(time_of(renamed.at("updated_at")), time_of(before.at("updated_at")));
    EXPECT_EQ(audit_title(id, "chat.rename"), title);
  }
  EXPECT_EQ(audits(id, "chat.rename"), 3);

  // An unknown member, a missing title and a title of the wrong type. Each also goes to an unknown
  // id, where 400 instead of 404 shows that the body is checked before the lookup.
  for (const std::string body : {R"({"title":"x","other":1})", "{}", R"({"title":5})"}) {
    SCOPED_TRACE(body);
    for (const Uuid& target : {id, Uuid::v7()}) {
      auto reply = call(alice_, "PATCH", chat_path(target), body);
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(json::parse(reply.body).at("code").as_string(), "invalid_body") << reply.body;
    }
  }
  // Still the title from the last successful rename, so the refused bodies changed nothing.
  EXPECT_EQ(object_of(call(alice_, "GET", chat_path(id))).at("title").as_string(), "");
}

TEST_F(ChatRoutes, ADeletedChatIsATombstoneNothingWritesToAgain) {
  serve();
  const Uuid id = Uuid::v7();
  open(alice_, id, R"({"title":"Keep"})");
  ASSERT_EQ(commit(alice_, id, commit_body(1, 1, "d1", R"([{"payload":"abc"}])")).status, 200);
  // Kept to check below that deleting leaves the time of change as it was.
  const auto before = object_of(call(alice_, "GET", chat_path(id)));

  // The second delete succeeds as well, so a client may safely retry, but only the first one is
  // recorded.
  EXPECT_EQ(call(alice_, "DELETE", chat_path(id)).status, 204);
  EXPECT_EQ(call(alice_, "DELETE", chat_path(id)).status, 204);
  EXPECT_EQ(audits(id, "chat.delete"), 1);
  EXPECT_EQ(count("SELECT count(*)::int8 FROM chat_row WHERE chat_id = $1", id), 0);
  // The head keeps all but its bytes, and is marked deleted.
  EXPECT_EQ(count(fmt::format("SELECT count(*)::int8 FROM chat WHERE id = $1 AND title = 'Keep' "
                              "AND last_seq = 1 AND last_digest = 'd1' AND writer_epoch = 1 AND "
                              "stored_bytes = 0 AND deleted_at IS NOT NULL AND updated_at = '{}'",
                              std::string(before.at("updated_at").as_string())),
                  id),
            1);

  const std::string gone = "410 chat.deleted the chat was deleted";
  EXPECT_EQ(problem(call(alice_, "GET", chat_path(id))), gone);
  EXPECT_EQ(problem(call(alice_, "GET", chat_path(id, "/log"))), gone);
  EXPECT_EQ(problem(call(alice_, "PATCH", chat_path(id), R"({"title":"x"})")), gone);
  EXPECT_EQ(problem(call(alice_, "POST", chat_path(id, "/open"), "{}")), gone);
  // Epoch 1 and sequence 2 would be right for a live chat, so the deletion is the only ground for
  // refusing this commit.
  EXPECT_EQ(problem(commit(alice_, id, commit_body(1, 2, "d2"))), gone);
  // The list leaves a deleted chat out instead of marking it.
  EXPECT_EQ(object_of(call(alice_, "GET", "/api/v1/assistant/chats")).at("items").as_array().size(),
            0u);
  // An id that never existed answers 404, unlike the repeated delete of a tombstone.
  EXPECT_EQ(problem(call(alice_, "DELETE", chat_path(Uuid::v7()))), "404 not_found chat not found");
}

// ------------------------------------------------------------- visibility

TEST_F(ChatRoutes, AnotherUsersOrTenantsChatLooksLikeAMissingOne) {
  serve();
  const Uuid id = Uuid::v7();
  open(alice_, id);
  ASSERT_EQ(commit(alice_, id, commit_body(1, 1, "d1", R"([{"payload":"secret"}])")).status, 200);
  const std::string missing = "404 not_found chat not found";
  // bob_ shares the owner's tenant and stranger_ does not. Both must get exactly the answer for an
  // unknown id, so a reply never tells them that the chat exists.
  for (const SeededCaller* who : {&bob_, &stranger_}) {
    SCOPED_TRACE(who == &bob_ ? "same tenant" : "other tenant");
    EXPECT_EQ(problem(call(*who, "GET", chat_path(id))), missing);
    EXPECT_EQ(problem(call(*who, "GET", chat_path(id, "/log"))), missing);
    EXPECT_EQ(problem(call(*who, "POST", chat_path(id, "/open"), "{}")), missing);
    // Epoch and sequence are the ones the owner could use next, so the refusal comes from
    // ownership alone.
    EXPECT_EQ(problem(commit(*who, id, commit_body(1, 2, "d2"))), missing);
    EXPECT_EQ(problem(call(*who, "PATCH", chat_path(id), R"({"title":"mine now"})")), missing);
    EXPECT_EQ(problem(call(*who, "DELETE", chat_path(id))), missing);
    EXPECT_EQ(object_of(call(*who, "GET", "/api/v1/assistant/chats")).at("items").as_array().size(),
              0u);
    // Nor may another user's request claim to come from the assistant in it.
    EXPECT_EQ(problem(call(*who, "GET", "/api/v1/assistant/chats", std::nullopt,
                           {"X-Assistant-Chat: " + id.to_string()})),
              "400 assistant.invalid_chat X-Assistant-Chat names no chat of yours");
  }
  // Untouched by all of that.
  auto opened = open(alice_, id);
  // Only the owner's two opens count; the refused ones did not raise the epoch.
  EXPECT_EQ(opened.at("epoch").as_int64(), 2);
  EXPECT_EQ(opened.at("chat").at("title").as_string(), "");
  EXPECT_EQ(log_rows(alice_, id), (std::vector<std::string>{"1:0 - \"secret\""}));
  // The one record is the chat's creation. Commits, later opens and refused requests write none.
  EXPECT_EQ(count("SELECT count(*)::int8 FROM audit_event WHERE object_id = $1::text", id), 1);
}

// The X-Assistant-Chat header marks a request as made by the assistant within that chat. The
// rename itself still runs with the user's own token.
TEST_F(ChatRoutes, ARenameByTheAssistantInAChatIsRecordedAsTheAssistantsForTheUser) {
  serve();
  const Uuid id = Uuid::v7();
  open(alice_, id);
  ASSERT_EQ(call(alice_, "PATCH", chat_path(id), R"({"title":"by the assistant"})",
                 {"X-Assistant-Chat: " + id.to_string()})
                .status,
            200);
  // The chat's id stands as the actor and the owner as the user acted for. The renamed chat is
  // also the one named in the header, so one id serves for both here.
  EXPECT_EQ(count("SELECT count(*)::int8 FROM audit_event WHERE action = 'chat.rename' AND "
                  "actor_kind = 'assistant' AND actor_id = $1::text AND on_behalf_of = "
                  "(SELECT owner_id FROM chat WHERE id = $1)",
                  id),
            1);
}

TEST_F(ChatRoutes, PathsThatNameNoChat) {
  serve();
  // An id that is no UUID is a malformed request, so the answer is 400 and not 404.
  EXPECT_EQ(call(alice_, "GET", "/api/v1/assistant/chats/not-a-uuid").status, 400);
  EXPECT_EQ(call(alice_, "POST", "/api/v1/assistant/chats/12345/open", "{}").status, 400);
  // The path exists for GET only, so the router may say either that nothing is there or that the
  // method is not allowed. The test accepts both.
  const auto reply = call(alice_, "POST", "/api/v1/assistant/chats", "{}");
  EXPECT_TRUE(reply.status == 404 || reply.status == 405) << reply.status;
  EXPECT_EQ(count("SELECT count(*)::int8 FROM chat WHERE tenant_id = $1", *alice_.tenant), 0);
}

// ------------------------------------------------------------------ lists

TEST_F(ChatRoutes, TheListPagesTheCallersChatsByLastChange) {
  // Checks the order and paging of the list. A caller without chats gets an empty page with a null
  // cursor.
  serve();
  EXPECT_EQ(object_of(call(alice_, "GET", "/api/v1/assistant/chats")),
            json::parse(R"({"items":[],"next_cursor":null})").as_object());
  std::vector<Uuid> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(Uuid::v7());
    open(alice_, ids.back());
  }
  // A chat of another user in the same tenant, which must not show up in any page below.
  open(bob_, Uuid::v7());
  // The first chat changes last; the second and third share one time.
  sql("UPDATE chat SET updated_at = '2030-01-01T00:00:00Z' WHERE id = $1 OR id = $2", ids[1],
      ids[2]);
  // The commit is a real change, but the time is then set by hand so that the expected order does
  // not depend on how fast the test runs.
  ASSERT_EQ(commit(alice_, ids[0], commit_body(1, 1, "d")).status, 200);
  sql("UPDATE chat SET updated_at = '2031-01-01T00:00:00Z' WHERE id = $1", ids[0]);
  // Newest change first. ids[1] and ids[2] share one time, and the higher id comes first, which is
  // the one made later. ids[3] keeps the time of its opening, which sorts last as long as the
  // clock is before 2030.
  const std::vector<Uuid> expected = {ids[0], ids[2], ids[1], ids[3]};

  // `page` is the most items one page may hold. A limit of 0 or below works as 1.
  struct Case {
    std::string limit;
    std::size_t page;
  };
  for (const auto& c : std::vector<Case>{{"", 100}, {"&limit=1", 1}, {"&limit=0", 1},
                                         {"&limit=-3", 1}, {"&limit=2", 2}, {"&limit=4", 4},
                                         {"&limit=3", 3}}) {
    SCOPED_TRACE(c.limit);
    std::vector<Uuid> seen;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
      // The unused x=1 lets every limit be added with an ampersand, and shows that an unknown
      // query parameter is ignored.
      std::string target = "/api/v1/assistant/chats?x=1" + c.limit;
      if (cursor) target += "&cursor=" + *cursor;
      auto page = object_of(call(alice_, "GET", target));
      ++pages;
      for (const auto& item : page.at("items").as_array())
        seen.push_back(*Uuid::parse(std::string(item.at("id").as_string())));
      EXPECT_LE(page.at("items").as_array().size(), c.page);
      cursor.reset();
      if (!page.at("next_cursor").is_null()) cursor = std::string(page.at("next_cursor").as_string());
    } while (cursor && pages < 10);
    EXPECT_EQ(seen, expected);
    // Rounds up: four chats at three a page take (4 + 3 - 1) / 3 = 2 pages. At four a page the
    // result is 1, so a last page that is exactly full must not hand out a cursor to an empty one.
    EXPECT_EQ(pages, static_cast<int>((expected.size() + c.page - 1) / c.page));
  }

  // A cursor marks a position only: the chat it came from may be gone.
  auto first = object_of(call(alice_, "GET", "/api/v1/assistant/chats?limit=1"));
  // Removes the chat the cursor was made from. The next page must still go on with the three chats
  // after it.
  ASSERT_EQ(call(alice_, "DELETE", chat_path(ids[0])).status, 204);
  auto rest = object_of(call(alice_, "GET", "/api/v1/assistant/chats?limit=5&cursor=" +
                                                std::string(first.at("next_cursor").as_string())));
  EXPECT_EQ(rest.at("items").as_array().size(), 3u);
}

TEST_F(ChatRoutes, CursorsThatDoNotReadAreRefusedBeforeAnyLookup) {
  serve();
  const std::string refused = "400 invalid_cursor invalid cursor";
  const std::string when = "2026-01-02T03:04:05.123456Z";
  const std::string id = Uuid::v7().to_string();
  // A list cursor is the encoded text of a time, a bar and a chat id. These cases break one part
  // each: the bar is missing or doubled, the time or the id does not parse, the time lacks its
  // zone, or the encoded text itself cannot be read.
  for (const std::string& cursor : std::vector<std::string>{
           common::encode_cursor_text(when + id), common::encode_cursor_text("x|" + id),
        common::encode_cursor_text(when + "|" + id + "|"),
        common::encode_cursor_text(when + "|not-a-uuid"),
        common::encode_cursor_text("2026-01-02T03:04:05|" + id),
        common::encode_cursor_text(when + "|" + id) + "=", std::string("abc+/"),
        common::encode_cursor_text("\xff\xfe|" + id)}) {
    SCOPED_TRACE(cursor);
    EXPECT_EQ(problem(call(alice_, "GET", "/api/v1/assistant/chats?cursor=" + cursor)), refused);
  }
  // The same time and id joined correctly are accepted although no chat has that id, because only
  // the position counts.
  EXPECT_EQ(call(alice_, "GET",
                 "/api/v1/assistant/chats?cursor=" + common::encode_cursor_text(when + "|" + id))
                .status,
            200);
  // A limit that is no number has its own code, apart from that of a bad cursor.
  EXPECT_EQ(json::parse(call(alice_, "GET", "/api/v1/assistant/chats?limit=x").body).at("code"),
            "invalid_query");

  // The log's cursors, on a chat that does not exist.
  for (const std::string text : {"5", "5:", ":1", "1:2:3", "1:2147483648", "a:1", "1: 2",
                                 "9223372036854775808:0"}) {
    // A log cursor is the encoded text "seq:pos". 2147483648 is one more than a 32-bit pos can
    // hold, and 9223372036854775808 is one more than a 64-bit seq can. The chat id is new each
    // time, so a lookup made first would have answered 404.
    SCOPED_TRACE(text);
    EXPECT_EQ(problem(call(alice_, "GET",
                           chat_path(Uuid::v7(), "/log?cursor=") + common::encode_cursor_text(text))),
              refused);
  }
  // The escapes stand for two plus signs, which are no cursor text either.
  EXPECT_EQ(problem(call(alice_, "GET", chat_path(Uuid::v7(), "/log?cursor=%2B%2B"))), refused);
}

TEST_F(ChatRoutes, TheLogPagesRowsInCommitOrder) {
  serve();
  const Uuid id = Uuid::v7();
  open(alice_, id);
  // A chat without commits has an empty log, not a missing one.
  EXPECT_EQ(json::value(log(alice_, id)),
            json::parse(R"({"last_seq":0,"items":[],"next_cursor":null})"));
  // The object's members are not in alphabetical order and its array has a space. The expected
  // rows show that the order of members is kept and the space is not.
  ASSERT_EQ(commit(alice_, id,
                   commit_body(1, 1, "d1",
                               R"([{"payload":0},{"key":"k","payload":{"b":1,"a":[1, 2]}},)"
                               R"({"payload":"two"}])"))
                .status,
            200);
  ASSERT_EQ(commit(alice_, id, commit_body(1, 2, "d2", R"([{"payload":3},{"payload":4}])")).status,
            200);
  // A payload written by other means that is not JSON comes back as text.
  sql("INSERT INTO chat_row (tenant_id, chat_id, seq, pos, payload) VALUES ($1, $2, 2, 2, "
      "'not json {')",
      *alice_.tenant, id);
  // The last row was put straight into the table at 2:2. It is listed after the committed rows,
  // and last_seq stays 2 because the chat's own row was not touched.
  const std::vector<std::string> all = {"1:0 - 0",           "1:1 k {\"b\":1,\"a\":[1,2]}",
                                        "1:2 - \"two\"",     "2:0 - 3",
                                        "2:1 - 4",           "2:2 - \"not json {\""};
  EXPECT_EQ(log_rows(alice_, id), all);

  struct Case {
    std::string limit;
    std::size_t page;
  };
  // Covers a page size that divides the six rows evenly, one that holds exactly all of them, one
  // that leaves a remainder, and limits of 0 and below, which work as 1.
  for (const auto& c : std::vector<Case>{{"2", 2}, {"6", 6}, {"5", 5}, {"0", 1}, {"-5", 1}}) {
    SCOPED_TRACE(c.limit);
    std::size_t seen = 0;
    int pages = 0;
    std::string cursor;
    for (;;) {
      auto page = log(alice_, id, "?limit=" + c.limit + (cursor.empty() ? "" : "&cursor=" + cursor));
      ++pages;
      EXPECT_EQ(page.at("last_seq").as_int64(), 2);
      const auto& items = page.at("items").as_array();
      EXPECT_LE(items.size(), c.page);
      for (const auto& row : items) {
        // The first three characters are "seq:pos", which holds while both numbers have one digit.
        // `seen` runs on across pages, so a row that is skipped or repeated at a page border shows
        // up as a mismatch.
        EXPECT_EQ(fmt::format("{}:{}", row.at("seq").as_int64(), row.at("pos").as_int64()),
                  all[seen].substr(0, 3));
        ++seen;
      }
      if (page.at("next_cursor").is_null()) break;
      cursor = std::string(page.at("next_cursor").as_string());
      // Stops a cursor that never ends from looping forever.
      if (pages > 10) break;
    }
    EXPECT_EQ(seen, all.size());
    // Six rows at five a page take (6 + 5 - 1) / 5 = 2 pages, and at six a page just one, with no
    // empty page after it.
    EXPECT_EQ(pages, static_cast<int>((all.size() + c.page - 1) / c.page));
  }
  // A cursor naming the last row: nothing after it.
  EXPECT_EQ(json::value(log(alice_, id, "?cursor=" + common::encode_cursor_text("2:2"))),
            json::parse(R"({"last_seq":2,"items":[],"next_cursor":null})"));
  // Signs are accepted in a log cursor. The position 1:-7 lies before the first row, 1:0, so all
  // six rows follow it.
  EXPECT_EQ(log(alice_, id, "?cursor=" + common::encode_cursor_text("+1:-7")).at("items").as_array().size(),
            6u);
}

}  // namespace
}  // namespace td::api::mgmt::assistant
