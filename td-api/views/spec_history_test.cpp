/*
 * Checks how stored spec versions turn into history entries and how revision rows turn into views.
 * The first test hands version rows straight to derive_history_steps, with no store involved. The
 * fixture tests write revisions first, then the change sets and versions that refer to them by
 * number, and read the result back through list_spec_history. There seen() cuts a page down to the
 * fields that tell the story of a file, while details, JSON form, paging and refusals are tested
 * separately. The last test passes rows from list_spec_revisions to build_revision_views instead.
 */
#include "td-api/views/spec_history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-api/common/cursor.hpp"
#include "td-api/views/revisions.hpp"
#include "td-core/hash.hpp"
#include "td-core/record/core.hpp"
#include "testing/result_matchers.hpp"
#include "testing/store_views.hpp"

namespace td::api::views {
namespace {

using core::Uuid;

// (revision, change, path, old path) of each entry, newest first.
struct Seen {
  // The expectations take a deletion's number from the valid_to of the version that ended, and
  // that of the other changes from the valid_from of the version that began.
  std::int64_t revision;
  HistoryChange change;
  std::string path;
  // Set in the expectations for a rename alone; the printed form shows "-" when it is empty.
  std::optional<std::string> old_path;
  friend bool operator==(const Seen&, const Seen&) = default;
  // Without this operator GoogleTest would print a mismatched entry as raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.revision << " " << core::enum_text(s.change) << " " << s.path << " "
              << s.old_path.value_or("-");
  }
};

// Keeps the order of the page, so comparing the result also checks that the newest entry comes
// first. Hash, message, author and change set are dropped here.
std::vector<Seen> seen(const SpecHistoryPage& page) {
  std::vector<Seen> out;
  for (const auto& e : page.items) out.push_back({e.revision, e.change, e.path, e.old_path});
  return out;
}

// A version that holds from revision `from` up to, but not including, `to`; without `to` it is
// still open. The other fields keep their defaults, so the derived steps can rest on path and
// range only.
store::SpecObjectRecord row(std::string path, std::int64_t from,
                            std::optional<std::int64_t> to = std::nullopt) {
  store::SpecObjectRecord r;
  r.path = std::move(path);
  r.valid_from = from;
  r.valid_to = to;
  return r;
}

TEST(HistorySteps, DerivedFromVersions) {
  using H = HistoryChange;
  struct Case {
    std::string name;
    std::vector<store::SpecObjectRecord> versions;
    std::vector<Seen> steps;
  };
  // Two versions touch when the valid_to of one equals the valid_from of the other. 3..5 and 5..9
  // touch, so 5 is a modification and not a deletion. 3..9 and 12 leave a gap, so 9 is a deletion
  // and 12 a new addition. 3..8 and 8..10 touch under different paths, so 8 is a rename that names
  // the earlier path.
  std::vector<Case> cases = {
      {"added, modified, deleted",
       {row("a.toml", 5, 9), row("a.toml", 3, 5)},
       {{9, H::deleted, "a.toml", {}},
        {5, H::modified, "a.toml", {}},
        {3, H::added, "a.toml", {}}}},
      {"added again after a gap",
       {row("a.toml", 12), row("a.toml", 3, 9)},
       {{12, H::added, "a.toml", {}}, {9, H::deleted, "a.toml", {}}, {3, H::added, "a.toml", {}}}},
      {"a rename continues the object",
       {row("a.toml", 3, 8), row("b.toml", 8, 10)},
       {{10, H::deleted, "b.toml", {}},
        {8, H::renamed, "b.toml", "a.toml"},
        {3, H::added, "a.toml", {}}}},
      {"a predecessor still open does not continue",
       {row("a.toml", 3), row("b.toml", 6)},
       {{6, H::added, "b.toml", {}}, {3, H::added, "a.toml", {}}}},
      {"nothing stored", {}, {}},
  };
  for (auto& c : cases) {
    auto steps = derive_history_steps(c.versions);
    std::vector<Seen> got;
    for (const auto& s : steps) got.push_back({s.revision, s.change, s.path, s.old_path});
    EXPECT_EQ(got, c.steps) << c.name;
    // A deletion leaves no content behind, so it must carry no hash, while every other step must
    // have one. Presence is checked, not the value, because row() sets no hash.
    for (const auto& s : steps) EXPECT_EQ(s.hash.has_value(), s.change != H::deleted) << c.name;
  }
}

class SpecHistory : public testing::StoreViewsTest {
 protected:
  // The transaction object lives for this one call, so two pages of the same history are read in
  // two transactions.
  td::Result<SpecHistoryPage, ApiError> history(SpecHistoryQuery query,
                                                core::api::PageQuery page = {}) {
    auto t = tx();
    return list_spec_history(t, tenant_, query, page);
  }
  static SpecHistoryQuery by_path(std::string path) {
    SpecHistoryQuery q;
    q.path = std::move(path);
    return q;
  }
  // Leaves the path unset on purpose: a path would take precedence over kind and name.
  static SpecHistoryQuery by_name(core::SpecKind kind, std::string name) {
    SpecHistoryQuery q;
    q.kind = kind;
    q.name = std::move(name);
    return q;
  }
};

// The object moves from a.toml to b.toml at revision 8. Asked for by kind and name it is one story
// with a rename; asked for by path, the same move is a deletion at 8 of the old path and an
// addition at 8 of the new one.
TEST_F(SpecHistory, AnObjectFollowsItsFileAndAPathShowsTheMoveAsADeletion) {
  using H = HistoryChange;
  // Creates the revisions up to 10, the highest number that the versions below refer to.
  revisions(10);
  version("Layer", "base", "layers/a.toml", 3, 5);
  version("Layer", "base", "layers/a.toml", 5, 8);
  version("Layer", "base", "layers/b.toml", 8, 10);

  auto object = history(by_name(core::SpecKind::Layer, "base"));
  ASSERT_THAT(object, testing::IsOk());
  EXPECT_EQ(seen(*object), (std::vector<Seen>{{10, H::deleted, "layers/b.toml", {}},
                                              {8, H::renamed, "layers/b.toml", "layers/a.toml"},
                                              {5, H::modified, "layers/a.toml", {}},
                                              {3, H::added, "layers/a.toml", {}}}));
  EXPECT_EQ(object->next_cursor, std::nullopt);

  auto old_path = history(by_path("layers/a.toml"));
  ASSERT_THAT(old_path, testing::IsOk());
  EXPECT_EQ(seen(*old_path), (std::vector<Seen>{{8, H::deleted, "layers/a.toml", {}},
                                                {5, H::modified, "layers/a.toml", {}},
                                                {3, H::added, "layers/a.toml", {}}}));

  // The path wins over kind and name.
  auto both = by_name(core::SpecKind::Layer, "base");
  // Kind and name stay set, so an entry for a.toml or a rename at 8 would show that they had been
  // used.
  both.path = "layers/b.toml";
  auto path_first = history(both);
  ASSERT_THAT(path_first, testing::IsOk());
  EXPECT_EQ(seen(*path_first), (std::vector<Seen>{{10, H::deleted, "layers/b.toml", {}},
                                                  {8, H::added, "layers/b.toml", {}}}));
}

// An entry takes its message, author and change set from the revision at which the change
// happened: the deletion from 9, the modification from 5, the addition from 3.
TEST_F(SpecHistory, EntriesCarryTheirRevisionsDetails) {
  const Uuid ann = user("Ann");
  revisions(9, ann);
  sql("UPDATE spec_revision SET created_by = NULL WHERE id = 3");
  // Change set 12 belongs to revision 5, so only the modification may show it.
  change_set(12, 5);
  version("Route", "web", "routes/web.toml", 3, 5);
  version("Route", "web", "routes/web.toml", 5, 9);

  auto page = history(by_path("routes/web.toml"));
  ASSERT_THAT(page, testing::IsOk());
  // Has to end the test on a mismatch, because the three indexes below rely on it.
  ASSERT_EQ(page->items.size(), 3u);
  const auto& deleted = page->items[0];
  const auto& modified = page->items[1];
  const auto& added = page->items[2];
  EXPECT_EQ(deleted.hash, std::nullopt);
  EXPECT_EQ(deleted.message, "r9");
  EXPECT_EQ(deleted.change_set, std::nullopt);
  ASSERT_TRUE(deleted.created_by);
  EXPECT_EQ(deleted.created_by->display_name, "Ann");
  EXPECT_EQ(modified.change_set, 12);
  // The fixture hashes the path and the starting revision of a version, so "@5" proves that the
  // entry describes the version that began at 5 and not the one that ended there.
  EXPECT_EQ(modified.hash, core::sha256_hex("routes/web.toml@5"));
  EXPECT_EQ(added.created_by, std::nullopt);  // revision 3 has no author

  // The exact answer of one entry.
  const std::string json = core::to_json(*page);
  // Stops where the value of created_at begins, since the test does not fix that time. Absent
  // values must be written as null, not left out.
  const std::string expected_added =
      "{\"revision\":3,\"change\":\"added\",\"path\":\"routes/web.toml\",\"old_path\":null,"
      "\"hash\":\"" +
      core::sha256_hex("routes/web.toml@3") +
      "\",\"message\":\"r3\",\"change_set\":null,\"created_by\":null,\"created_at\":\"";
  EXPECT_NE(json.find(expected_added), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with("],\"next_cursor\":null}")) << json;
}

// Two versions give three entries, at 9, 5 and 3, so the limit has to count entries and not
// version rows.
TEST_F(SpecHistory, PagesFollowTheCursor) {
  revisions(9);
  version("Monitor", "up", "monitors/up.toml", 3, 5);
  version("Monitor", "up", "monitors/up.toml", 5, 9);

  auto first = history(by_path("monitors/up.toml"), {.limit = 2});
  ASSERT_THAT(first, testing::IsOk());
  ASSERT_EQ(first->items.size(), 2u);
  EXPECT_EQ(first->items[0].revision, 9);
  EXPECT_EQ(first->items[1].revision, 5);
  // The cursor is the revision of the last entry returned, in base64 without padding. The next
  // page continues strictly below it, so 5 is not repeated and only 3 is left.
  EXPECT_EQ(first->next_cursor, "NQ");  // "5"

  auto second = history(by_path("monitors/up.toml"), {.limit = 2, .cursor = first->next_cursor});
  ASSERT_THAT(second, testing::IsOk());
  ASSERT_EQ(second->items.size(), 1u);
  EXPECT_EQ(second->items[0].revision, 3);
  EXPECT_EQ(second->next_cursor, std::nullopt);

  // Exactly a page: no cursor.
  auto exact = history(by_path("monitors/up.toml"), {.limit = 3});
  ASSERT_THAT(exact, testing::IsOk());
  EXPECT_EQ(exact->items.size(), 3u);
  // A full page alone is no reason for a cursor; a further entry must exist.
  EXPECT_EQ(exact->next_cursor, std::nullopt);

  // A limit below 1 counts as 1.
  auto one = history(by_path("monitors/up.toml"), {.limit = -5});
  ASSERT_THAT(one, testing::IsOk());
  EXPECT_EQ(one->items.size(), 1u);
  // The single entry is the deletion at 9, so the cursor holds 9.
  EXPECT_EQ(one->next_cursor, common::encode_number_cursor(9));

  // Nothing stored: an empty first page.
  auto none = history(by_path("monitors/none.toml"));
  ASSERT_THAT(none, testing::IsOk());
  EXPECT_EQ(core::to_json(*none), "{\"items\":[],\"next_cursor\":null}");
}

TEST_F(SpecHistory, RefusedRequests) {
  struct Case {
    std::string name;
    SpecHistoryQuery query;
    std::optional<std::string> cursor;
    std::string code;
    std::string detail;
  };
  // Half of the second query form is refused just as an empty query is.
  SpecHistoryQuery kind_only;
  kind_only.kind = core::SpecKind::Layer;
  SpecHistoryQuery name_only;
  name_only.name = "base";
  // A wrong query is reported before a wrong cursor, as the case with both shows. Padding is
  // refused, and so are leftover bits that are not zero: three characters carry 18 bits for two
  // bytes, so the last two must be 0. The largest number here is one more than a signed 64-bit
  // integer holds.
  std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, "history.query", "give path, or kind and name"},
      {"kind only", kind_only, std::nullopt, "history.query", "give path, or kind and name"},
      {"name only", name_only, std::nullopt, "history.query", "give path, or kind and name"},
      {"shape before cursor", {}, "!!", "history.query", "give path, or kind and name"},
      {"empty cursor", by_path("a.toml"), "", "invalid_cursor", "invalid cursor"},
      {"padded cursor", by_path("a.toml"), "NDI=", "invalid_cursor", "invalid cursor"},
      {"trailing bits", by_path("a.toml"), "NDJ", "invalid_cursor", "invalid cursor"},
      {"not a number", by_path("a.toml"), common::encode_cursor_text("7a"), "invalid_cursor",
       "invalid cursor"},
      {"a lone sign", by_path("a.toml"), common::encode_cursor_text("-"), "invalid_cursor",
       "invalid cursor"},
      {"out of range", by_path("a.toml"), common::encode_cursor_text("9223372036854775808"),
       "invalid_cursor", "invalid cursor"},
  };
  for (const auto& c : cases) {
    auto r = history(c.query, {.cursor = c.cursor});
    // Must be an ASSERT, since error() may be read only from a failed result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().status, 400) << c.name;
    EXPECT_EQ(r.error().title, "Bad Request") << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().detail, c.detail) << c.name;
  }
  // Signed cursors read.
  EXPECT_THAT(history(by_path("a.toml"), {.cursor = common::encode_cursor_text("+7")}),
              testing::IsOk());
  // What counts is that the number can be read, not that such a revision exists.
  EXPECT_THAT(history(by_path("a.toml"), {.cursor = common::encode_cursor_text("-3")}),
              testing::IsOk());
}

class RevisionViews : public testing::StoreViewsTest {};

TEST_F(RevisionViews, AuthorsChangeSetsAndChangedFiles) {
  const Uuid ann = user("Ann");
  revisions(6, ann);
  sql("UPDATE spec_revision SET created_by = NULL WHERE id = 4");
  // Change set 3 belongs to revision 5. Revision 3 must not pick it up merely because the numbers
  // are equal.
  change_set(3, 5);
  version("Workload", "a", "workloads/a.toml", 2, 5);  // renamed at 5 ...
  version("Workload", "a", "workloads/b.toml", 5);     // ... to b
  version("Workload", "c", "workloads/c.toml", 2, 4);  // modified at 4
  version("Workload", "c", "workloads/c.toml", 4);

  auto t = tx();
  // Asks for up to 10 rows, more than the six that exist, so all of them come back, newest first.
  auto rows = store::list_spec_revisions(t, tenant_, std::nullopt, 10);
  ASSERT_THAT(rows, testing::IsOk());
  auto views = build_revision_views(t, tenant_, *rows);
  ASSERT_THAT(views, testing::IsOk());
  ASSERT_EQ(views->size(), 6u);

  struct Case {
    std::int64_t revision;
    std::optional<std::int64_t> change_set;
    bool authored;
    std::int64_t files_changed;
  };
  // files_changed counts distinct paths, not version rows. At 5 one path ends and another begins,
  // which makes 2; at 4 the same path ends and begins again, which makes 1; at 2 two paths begin.
  // Revision 1 has no author although the helper was given one.
  const std::vector<Case> cases = {
      {6, std::nullopt, true, 0},  {5, 3, true, 2},
      {4, std::nullopt, false, 1}, {3, std::nullopt, true, 0},
      {2, std::nullopt, true, 2},  {1, std::nullopt, false, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& v = (*views)[i];
    EXPECT_EQ(v.revision, cases[i].revision);
    EXPECT_EQ(v.change_set, cases[i].change_set) << v.revision;
    EXPECT_EQ(v.created_by.has_value(), cases[i].authored) << v.revision;
    EXPECT_EQ(v.files_changed, cases[i].files_changed) << v.revision;
  }
  // Index 5 is revision 1, the oldest. Its message is a fixed text, unlike the "r3" form of later
  // revisions.
  EXPECT_EQ((*views)[5].tree_hash, core::sha256_hex(""));
  EXPECT_EQ((*views)[5].message, "Empty spec");

  auto none = build_revision_views(t, tenant_, {});
  EXPECT_THAT(none, testing::IsOkAnd(::testing::IsEmpty()));
}

}  // namespace
}  // namespace td::api::views
