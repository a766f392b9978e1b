/*
 * Checks the review list of a change set against the test store: its order, which reviews count as
 * current, and the JSON of one entry. The fixture inserts reviews directly, with the digest made
 * by hashing a short text, so a review is current when it names the same text as the change set.
 */
#include "td-api/views/reviews.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-core/hash.hpp"
#include "td-core/record/core.hpp"
#include "testing/result_matchers.hpp"
#include "testing/store_views.hpp"

namespace td::api::views {
namespace {

using core::Uuid;
using testing::ok;

class ReviewList : public testing::StoreViewsTest {
 protected:
  // `second` is counted from 1700000000, as at(n) is in the expected JSON. The acting teams are
  // the same for each review and include the administrator mark, which the view must drop.
  void review(const Uuid& change_set, const Uuid& reviewer, std::string_view decision,
              std::string_view digest_text, std::int64_t second,
              std::optional<std::string> comment = std::nullopt) {
    sql("INSERT INTO change_set_review (id, tenant_id, change_set_id, reviewer_id, decision, "
        "digest, acting_teams, comment, created_at) VALUES ($1, $2, $3, $4, $5, "
        "sha256(convert_to($6, 'UTF8')), '{ops,@admin}', $7, to_timestamp(1700000000 + $8))",
        Uuid::v7(), tenant_, change_set, reviewer, decision, digest_text, comment, second);
  }
  core::api::ItemList<Review> list(const Uuid& id) {
    auto t = tx();
    // Loads the change set in the same transaction as the list, because list_review_views takes
    // the record and compares digests with it.
    auto cs = ok(store::select_change_set(t, tenant_, id));
    EXPECT_TRUE(cs);
    auto r = list_review_views(t, tenant_, *cs);
    EXPECT_THAT(r, testing::IsOk());
    return r ? *r : core::api::ItemList<Review>{};
  }
};

TEST_F(ReviewList, OldestFirstAndCurrentOnlyAtTheChangeSetsDigest) {
  const Uuid ann = user("Ann");
  const Uuid bot = user("review-bot", "service");
  const Uuid cs = change_set(12, std::nullopt, "v2");
  // A change set without reviews gives an empty list, not an error.
  EXPECT_EQ(core::to_json(list(cs)), "{\"items\":[]}");

  // Inserted out of time order, at 30, 10 and 20 seconds, so insertion order can't pass for oldest
  // first.
  review(cs, bot, "comment", "v2", 30, "fine now");
  review(cs, ann, "reject", "v1", 10, "typo");
  review(cs, ann, "approve", "v2", 20);

  auto items = list(cs).items;
  // Stops the test here if the count is wrong, since the lines below index the items.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].decision, Decision::reject);
  EXPECT_FALSE(items[0].current);  // given before the files changed
  EXPECT_TRUE(items[1].current);
  EXPECT_TRUE(items[2].current);
  EXPECT_EQ(items[2].reviewer.kind, "service");
  EXPECT_EQ(core::to_json(items[0]),
            "{\"id\":\"" + items[0].id.to_string() + "\",\"reviewer\":{\"id\":\"" +
                ann.to_string() +
                "\",\"kind\":\"human\",\"display_name\":\"Ann\"},\"decision\":\"reject\","
                "\"digest\":\"" +
                core::sha256_hex("v1") +
                // The administrator marker of the stored acting teams is not shown.
                "\",\"current\":false,\"acting_teams\":[\"ops\"],\"comment\":\"typo\","
                "\"created_at\":\"" +
                core::format_rfc3339(at(10)) + "\"}");
}

}  // namespace
}  // namespace td::api::views
