// The assistant's chats through the real `taldrin serve`: the
// administrator's browser session opens a chat, commits to it, repeats its
// last commit, loses the writer epoch to a second view, pages the log,
// renames and deletes the chat; a service account of the same tenant never
// sees it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "td-api/common/cursor.hpp"
#include "td-core/uuid.hpp"
#include "testing/api_app.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

// Folds status, code and detail into one string such as "404 not_found chat not found", so that
// one comparison checks all three. The reply must be JSON with both fields, otherwise parsing or
// the lookup throws and the test fails.
std::string problem(const HttpReply& reply) {
  const auto body = json::parse(reply.body);
  return fmt::format("{} {} {}", reply.status, std::string(body.at("code").as_string()),
                     std::string(body.at("detail").as_string()));
}

class ChatsServed : public ProgramTest {};

TEST_F(ChatsServed, OpenCommitReplayRenameAndDelete) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(serve(db, management, 0));
  const AdminSession admin(management);
  ASSERT_TRUE(admin.ok());
  const auto ask = [&](std::string method, const std::string& path, std::string body = {}) {
    return admin.ask(std::move(method), path, std::move(body));
  };
  // The client picks the chat's id, and the first open creates the chat under it.
  const std::string chat = "/api/v1/assistant/chats/" + core::Uuid::v7().to_string();
  // Builds the commit body from its parts. The rows must already be JSON array text, and the
  // digest is sent as given, not computed from them.
  const auto commit = [&](std::int64_t epoch, std::int64_t seq, std::string_view digest,
                          std::string_view rows) {
    return ask("POST", chat + "/commits",
               fmt::format(R"({{"epoch":{},"seq":{},"digest":"{}","rows":{}}})", epoch, seq,
                           digest, rows));
  };

  auto opened = ask("POST", chat + "/open", R"({"title":"Disk alerts"})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const auto first = json::parse(opened.body);
  EXPECT_EQ(first.at("epoch").as_int64(), 1);
  EXPECT_EQ(first.at("last_seq").as_int64(), 0);
  EXPECT_EQ(first.at("chat").at("title").as_string(), "Disk alerts");

  // The first row carries the key "session" and the second has none. That difference decides which
  // of them survives the replacing commit further down.
  const std::string rows =
      R"([{"key":"session","payload":{"role":"user","content":"which hosts?"}},)"
      R"({"payload":{"role":"assistant","content":"three"}}])";
  auto stored = commit(1, 1, "sha-1", rows);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(json::parse(stored.body).at("seq").as_int64(), 1);
  // The client retries the commit it got no answer for: accepted again.
  auto again = commit(1, 1, "sha-1", rows);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, stored.body);
  // Only seq 1 is stored, so 2 is the next number and a jump to 3 is refused.
  EXPECT_EQ(problem(commit(1, 3, "sha-3", "[]")), "409 chat.sequence seq must be 2");

  // A second view takes the chat over; the first view's next commit is refused.
  auto taken = ask("POST", chat + "/open", R"({"create":false})");
  // With create set to false this opens the existing chat. The epoch rises from 1 to 2 while the
  // last seq and digest stay those of the stored commit.
  ASSERT_EQ(taken.status, 200) << taken.body;
  const auto second = json::parse(taken.body);
  EXPECT_EQ(second.at("epoch").as_int64(), 2);
  EXPECT_EQ(second.at("last_seq").as_int64(), 1);
  EXPECT_EQ(second.at("last_digest").as_string(), "sha-1");
  // Seq 2 would be the right next number, so the refusal comes from the old epoch 1 alone.
  EXPECT_EQ(problem(commit(1, 2, "sha-2", "[]")),
            "409 chat.writer_lost another view opened the chat");
  // The replace flag with the key "session" takes the earlier row of that key out of the log, as
  // the replay below shows.
  ASSERT_EQ(commit(2, 2, "sha-2", R"([{"key":"session","replace":true,"payload":"summary"}])")
                .status,
            200);

  // The log, one row a page, for replay.
  std::vector<std::string> replayed;
  std::string cursor;
  // The limit of five pages keeps a cursor that never becomes null from looping forever. Two rows
  // are expected, so the loop should end well before it.
  for (int pages = 0; pages < 5; ++pages) {
    auto page = ask("GET", chat + "/log?limit=1" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(page.status, 200) << page.body;
    // The parsed page needs a name of its own, because the loop below walks an array inside it.
    const auto log = json::parse(page.body);
    EXPECT_EQ(log.at("last_seq").as_int64(), 2);
    for (const auto& row : log.at("items").as_array())
      replayed.push_back(fmt::format("{}:{} {}", row.at("seq").as_int64(),
                                     row.at("pos").as_int64(), json::serialize(row.at("payload"))));
    if (log.at("next_cursor").is_null()) break;
    cursor = std::string(log.at("next_cursor").as_string());
  }
  // Row 1:0 is gone, replaced by the summary at 2:0, while 1:1 keeps its position. Positions count
  // from 0 within each commit.
  EXPECT_EQ(replayed, (std::vector<std::string>{R"(1:1 {"role":"assistant","content":"three"})",
                                                R"(2:0 "summary")"}));
  // The cursor is encoded with the API's own helper, so it is refused for the text inside.
  EXPECT_EQ(problem(ask("GET", chat + "/log?cursor=" + api::common::encode_cursor_text("2"))),
            "400 invalid_cursor invalid cursor");

  // A service account of the tenant finds neither the chat nor it in a list.
  const std::string bearer = appoint_service_account(admin, "helper", "admin").header;
  ASSERT_FALSE(bearer.empty());
  auto foreign = http_fetch(admin.url(chat), {.headers = {bearer}});
  // The answer is the one for a missing chat, not a denial, so the service account does not learn
  // that the id exists.
  EXPECT_EQ(problem(foreign), "404 not_found chat not found");
  auto their_list = http_fetch(admin.url("/api/v1/assistant/chats"), {.headers = {bearer}});
  EXPECT_EQ(their_list.body, R"({"items":[],"next_cursor":null})");

  auto renamed = ask("PATCH", chat, R"({"title":"Disk alerts on web hosts"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json::parse(renamed.body).at("title").as_string(), "Disk alerts on web hosts");
  auto listed = ask("GET", "/api/v1/assistant/chats");
  ASSERT_EQ(listed.status, 200);
  // This holds its own array, since the parsed document is gone at the end of the statement.
  const auto items = json::parse(listed.body).at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("title").as_string(), "Disk alerts on web hosts");
  EXPECT_GT(items[0].at("stored_bytes").as_int64(), 0);

  // Deleting twice gives 204 both times, so a client can repeat the request.
  EXPECT_EQ(ask("DELETE", chat).status, 204);
  EXPECT_EQ(ask("DELETE", chat).status, 204);
  // Epoch 2 and seq 3 would be the next valid commit, so only the deletion can be the reason for
  // the refusal.
  EXPECT_EQ(problem(commit(2, 3, "sha-3", "[]")), "410 chat.deleted the chat was deleted");
  // Opening does not bring a deleted chat back under the same id.
  EXPECT_EQ(problem(ask("POST", chat + "/open", "{}")), "410 chat.deleted the chat was deleted");
  EXPECT_EQ(ask("GET", "/api/v1/assistant/chats").body, R"({"items":[],"next_cursor":null})");
}

}  // namespace
}  // namespace td::taldrin
