/*
 * Tests the delivery page against a store, together with the reading of its cursor and limit. The
 * fixture writes deliveries whose time is derived from their id, and turns the times on a page
 * back into ids, so a test can state the expected page as a short list of numbers.
 */
#include "td-api/views/secret_deliveries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-core/record/core.hpp"
#include "testing/result_matchers.hpp"
#include "testing/store_views.hpp"

namespace td::api::views {
namespace {

using core::Uuid;
using testing::ok;

class SecretDeliveries : public testing::StoreViewsTest {
 protected:
  // A delivery of "db_password" with that id to the agent.
  void delivery(std::int64_t id, const Uuid& agent, std::string_view channel = "config",
                std::optional<Uuid> by = std::nullopt, std::string_view secret = "db_password") {
    // The time is 1700000000 plus the id, because the answer carries the time but not the id.
    sql("INSERT INTO secret_delivery (id, tenant_id, secret_name, version, agent_instance_id, "
        "channel, assurance, identity_subject, user_id, ts) VALUES ($1, $2, $3, 2, $4, $5, 'high', "
        "'spiffe://a', $6, to_timestamp(1700000000 + $1))",
        id, tenant_, secret, agent, channel, by);
  }
  // Reads the query first, as a request would, and returns its error before a transaction is
  // opened.
  td::Result<SecretDeliveryPage, ApiError> page(core::api::PageQuery query,
                                                std::string_view secret = "db_password") {
    auto request = read_numeric_page_request(query);
    if (!request) return std::unexpected(request.error());
    auto t = tx();
    return list_secret_delivery_page(t, tenant_, secret, *request);
  }
  // Undoes the offset of delivery(): a time of 1700000012 gives back id 12.
  static std::vector<std::int32_t> seconds(const SecretDeliveryPage& p) {
    std::vector<std::int32_t> out;
    for (const auto& d : p.items)
      out.push_back(static_cast<std::int32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(d.ts.time_since_epoch()).count() -
          1'700'000'000));
    return out;
  }
};

TEST_F(SecretDeliveries, NewestFirstPageByPage) {
  Uuid agent;
  {
    // The inner scope ends this transaction before delivery() writes rows that refer to the agent.
    auto t = tx();
    agent = create_agent(t, tenant_, "vector", "web-1");
    ok(t.commit());
  }
  delivery(10, agent);
  delivery(11, agent);
  delivery(12, agent);
  // Has the highest id but belongs to another secret, so it would lead the first page if the name
  // were not filtered.
  delivery(13, agent, "config", std::nullopt, "other");

  // Of 12, 11 and 10 the first page shows two and its cursor names the last one shown, 11. The
  // second page goes on below 11 and ends the list.
  auto first = page({.limit = 2});
  ASSERT_THAT(first, testing::IsOk());
  EXPECT_EQ(seconds(*first), (std::vector<std::int32_t>{12, 11}));
  EXPECT_EQ(first->next_cursor, common::encode_number_cursor(11));
  auto second = page({.limit = 2, .cursor = first->next_cursor});
  ASSERT_THAT(second, testing::IsOk());
  EXPECT_EQ(seconds(*second), (std::vector<std::int32_t>{10}));
  EXPECT_EQ(second->next_cursor, std::nullopt);
  // Exactly a page: the extra row decides, and there is none.
  auto exact = page({.limit = 3});
  ASSERT_THAT(exact, testing::IsOk());
  EXPECT_EQ(exact->items.size(), 3u);
  EXPECT_EQ(exact->next_cursor, std::nullopt);

  // A name without deliveries gives an empty page and not an error.
  auto none = page({}, "unknown");
  ASSERT_THAT(none, testing::IsOk());
  EXPECT_EQ(core::to_json(*none), "{\"items\":[],\"next_cursor\":null}");
}

TEST_F(SecretDeliveries, TheAnswerNamesAgentHostAndUserWhileTheyExist) {
  const Uuid ann = user("Ann");
  Uuid kept, forgotten;
  {
    auto t = tx();
    kept = create_agent(t, tenant_, "elastic-agent", "web-1");
    forgotten = create_agent(t, tenant_, "vector", "web-2");
    ok(t.commit());
  }
  delivery(1, kept, "diagnostics", ann);
  delivery(2, forgotten, "secretstore");
  // The delivery outlives its agent: agent_id stays in the answer, while host and agent_kind turn
  // null.
  sql("DELETE FROM agent_instance WHERE id = $1", forgotten);

  auto p = page({});
  ASSERT_THAT(p, testing::IsOk());
  ASSERT_EQ(p->items.size(), 2u);
  // Id 2 is the newer delivery, so the forgotten agent comes first.
  EXPECT_EQ(core::to_json(p->items[0]),
            "{\"version\":2,\"agent_id\":\"" + forgotten.to_string() +
                "\",\"host\":null,\"agent_kind\":null,\"channel\":\"secretstore\","
                "\"assurance\":\"high\",\"identity_subject\":\"spiffe://a\",\"user\":null,"
                "\"ts\":\"" +
                core::format_rfc3339(at(2)) + "\"}");
  const auto& first = p->items[1];
  EXPECT_EQ(first.host, "web-1");
  EXPECT_EQ(first.agent_kind, core::AgentKind::elastic_agent);
  ASSERT_TRUE(first.user);
  EXPECT_EQ(first.user->display_name, "Ann");
  // The JSON uses the hyphenated text, not the enumerator's spelling.
  EXPECT_NE(core::to_json(first).find("\"agent_kind\":\"elastic-agent\""), std::string::npos);
}

TEST_F(SecretDeliveries, BadCursorsAreRefusedBeforeAnyRead) {
  // Two of these are near misses of "NDI", which reads as 42 below: one adds a padding sign, the
  // other changes the last letter.
  for (std::string cursor : {"", "NDI=", "NDJ", "*"}) {
    auto request = read_numeric_page_request({.cursor = cursor});
    ASSERT_FALSE(request) << cursor;
    EXPECT_EQ(request.error().status, 400);
    EXPECT_EQ(request.error().code, "invalid_cursor");
    EXPECT_EQ(request.error().detail, "invalid cursor");
  }
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t size;
  };
  // Without a limit the size is 100; otherwise it is held between 1 and 1000, so -5 becomes 1,
  // 5000 becomes 1000 and 7 stays.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, 100}, {0, 1}, {-5, 1}, {1000, 1000}, {5000, 1000}, {7, 7}}) {
    auto request = read_numeric_page_request({.limit = c.limit, .cursor = "NDI"});
    ASSERT_THAT(request, testing::IsOk());
    EXPECT_EQ(request->size, c.size);
    EXPECT_EQ(request->before, 42);
  }
}

}  // namespace
}  // namespace td::api::views
