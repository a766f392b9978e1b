/*
 * Checks the digests of spec contents and the storage of spec revisions, first as pure functions
 * and then against a database with a fresh tenant. A revision is written as a map from path to
 * file, or to none for a deletion, on top of a parent revision. Each object row is valid from one
 * revision up to, but not including, another, and the reads at a revision, the histories and the
 * change counts are all checked against that. Writers take their turn on a per-tenant counter row,
 * which the concurrency tests observe from a second thread. Helpers build small files whose
 * canonical text is arbitrary, because storage does not parse it here.
 */
#include "td-store/spec.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "td-core/encoding.hpp"
#include "td-core/json_write.hpp"
#include "td-store/pg/pg_json.hpp"
#include "testing/store_spec.hpp"
#include "testing/written_json.hpp"

namespace td::store {
namespace {

using core::AgentKind;
using core::SpecKind;
using td::testing::ok;

// Hashes read from records are Bytes and computed ones are Sha256Digest. Turning both to hex lets
// them be compared, and a failure prints something readable.
std::string hex(const Bytes& b) { return core::hex_encode(b); }
std::string hex(const core::Sha256Digest& d) { return core::hex_encode(d); }

// Leaves agent kind, versions, precedence and selector unset; a test that needs them fills them in
// on the result.
SpecFileWrite file(SpecKind kind, std::string name, std::string text) {
  SpecFileWrite f;
  f.object.kind = kind;
  f.object.name = std::move(name);
  f.object.owner_team = "platform";
  f.canonical_text = std::move(text);
  return f;
}

// The agent kind and the precedence of 10 reappear as expected column values in the index test, so
// changing them here changes that test too.
SpecFileWrite layer(std::string name, std::string text) {
  auto f = file(SpecKind::Layer, std::move(name), std::move(text));
  f.object.agent_kind = AgentKind::vector;
  f.object.precedence = 10;
  return f;
}

// Keeps the order of the records, so comparing the result with a list checks the ordering by path
// as well as the membership.
std::vector<std::string> paths_of(const std::vector<SpecFileRecord>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

using Strings = std::vector<std::string>;

// --- pure digests -------------------------------------------------------------------

TEST(SpecDigest, TreeHashFixedVectors) {
  auto a = core::sha256("kind = \"Layer\"\n");
  auto b = core::sha256("second");
  // A tree without files feeds no bytes to the hash, so this is the SHA-256 of empty input.
  EXPECT_EQ(hex(compute_spec_tree_hash({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Given out of order; a path that is a prefix of another sorts first and
  // bytes compare unsigned ("é" after "a").
  std::vector<SpecTreeEntry> files = {{"routes/z.toml", b},
                                      {"layers/\xc3\xa9.toml", a},
                                      {"layers/a.toml.bak", b},
                                      {"layers/a.toml", a}};
  // The order hashed is layers/a.toml, layers/a.toml.bak, layers/é.toml, routes/z.toml. With
  // signed bytes 0xc3 would be negative and é would come before a.
  const std::string expected = "2f067b7ce6803c3c91435e0e05014983b5419848a606dac1b3f4cb1022be4963";
  EXPECT_EQ(hex(compute_spec_tree_hash(files)), expected);
  std::reverse(files.begin(), files.end());
  EXPECT_EQ(hex(compute_spec_tree_hash(files)), expected);
}

// Both first lists join to "abc"; only the lengths in front of the parts keep them apart. One
// empty string still contributes its length, so its digest differs from that of no strings, which
// again is the hash of empty input.
TEST(SpecDigest, LengthPrefixedFixedVectors) {
  EXPECT_EQ(hex(digest_length_prefixed({"ab", "c"})),
            "601d5476e2ccfe2c87a2bba7a322659734a05749d5b5aa781f513e4912db0d5f");
  EXPECT_EQ(hex(digest_length_prefixed({"a", "bc"})),
            "3fafa1cf2f19a7c1129beb20cf0983f73a489a221fc0dd2f16d1be292d089205");
  EXPECT_EQ(hex(digest_length_prefixed({""})),
            "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
  EXPECT_EQ(hex(digest_length_prefixed(std::span<const std::string_view>())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// --- revisions ----------------------------------------------------------------------

class SpecStore : public td::testing::StoreTenantTest {};

// A tenant is created with an empty revision 1, so the first write has a parent and gets number 2.
// Reading a revision that does not exist gives none and is no error.
TEST_F(SpecStore, NewTenantStartsAtRevisionOneWithoutFiles) {
  auto t = tx();
  EXPECT_EQ(ok(select_head_revision_id(t, tenant_)), 1);
  EXPECT_EQ(ok(lock_revision_counter(t, tenant_)), 1);
  auto rev = ok(select_spec_revision(t, tenant_, 1));
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->message, "Empty spec");
  EXPECT_EQ(hex(rev->tree_hash), hex(compute_spec_tree_hash({})));
  EXPECT_TRUE(ok(select_spec_files_at_revision(t, tenant_, 1)).empty());
  EXPECT_TRUE(ok(spec_revision_exists(t, tenant_, 1)));
  EXPECT_FALSE(ok(spec_revision_exists(t, tenant_, 2)));
  EXPECT_FALSE(ok(select_spec_revision(t, tenant_, 2)));

  SpecRevisionChanges changes;
  changes["layers/a.toml"] = layer("a", "a = 1\n");
  auto author = create_user("ada");
  EXPECT_EQ(
      ok(write_spec_revision(t, tenant_, 1, compute_spec_tree_hash({}), "first", author, changes)),
      2);
  auto second = ok(select_spec_revision(t, tenant_, 2));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->created_by, author);
  EXPECT_EQ(second->message, "first");
  EXPECT_EQ(ok(select_head_revision_id(t, tenant_)), 2);
  // Counters are separate by name: the revision counter already stands at 2, yet the first change
  // set number is 1.
  EXPECT_EQ(ok(next_tenant_counter(t, tenant_, counter_change_set)), 1);
  EXPECT_EQ(ok(next_tenant_counter(t, tenant_, counter_change_set)), 2);
}

// Builds revisions 2 to 4 and then reads them from several sides. A row is visible at revision r
// when valid_from <= r and valid_to is none or greater than r.
TEST_F(SpecStore, TemporalRowsForAddDeleteMoveAndSwap) {
  auto t = tx();
  {
    SpecRevisionChanges c;
    c["layers/a.toml"] = layer("a", "A\n");
    c["layers/b.toml"] = layer("b", "B\n");
    c["routes/r.toml"] = file(SpecKind::Route, "r", "R\n");
    c["routes/r.toml"]->object.agent_kind = AgentKind::vector;
    // The caller supplies the tree hash. This test does not read it back, so {} will do.
    ASSERT_EQ(ok(write_spec_revision(t, tenant_, 1, {}, "r2", std::nullopt, c)), 2);
  }
  {
    // Revision 3: delete the route, move layer a to a new path, swap the
    // texts of a and b by swapping their paths.
    SpecRevisionChanges c;
    c["routes/r.toml"] = std::nullopt;
    // Both names and both paths are still in use by open rows when they change places, so the old
    // rows must end before the new ones can take over without breaking a unique key.
    c["layers/a.toml"] = layer("b", "B\n");
    c["layers/b.toml"] = layer("a", "A\n");
    ASSERT_EQ(ok(write_spec_revision(t, tenant_, 2, {}, "r3", std::nullopt, c)), 3);
  }
  {
    SpecRevisionChanges c;
    c["layers/moved/a.toml"] = layer("a", "A2\n");
    // Since revision 3 this path holds layer a, so removing it is the other half of the move to
    // layers/moved/a.toml. Layer b stays at layers/a.toml.
    c["layers/b.toml"] = std::nullopt;
    ASSERT_EQ(ok(write_spec_revision(t, tenant_, 3, {}, "r4", std::nullopt, c)), 4);
  }

  EXPECT_EQ(paths_of(ok(select_spec_files_at_revision(t, tenant_, 2))),
            (Strings{"layers/a.toml", "layers/b.toml", "routes/r.toml"}));
  auto at3 = ok(select_spec_files_at_revision(t, tenant_, 3));
  ASSERT_EQ(paths_of(at3), (Strings{"layers/a.toml", "layers/b.toml"}));
  EXPECT_EQ(at3[0].content, "B\n");
  EXPECT_EQ(at3[1].content, "A\n");
  EXPECT_EQ(hex(at3[0].blob_hash), hex(core::sha256("B\n")));
  EXPECT_EQ(paths_of(ok(select_spec_files_at_revision(t, tenant_, 4))),
            (Strings{"layers/a.toml", "layers/moved/a.toml"}));

  // A path counts as changed whether a row ends or starts there, so the deleted route is listed
  // although revision 3 no longer has it.
  EXPECT_EQ(ok(select_paths_changed_at_revision(t, tenant_, 3)),
            (Strings{"layers/a.toml", "layers/b.toml", "routes/r.toml"}));
  // layers/a.toml is missing because layer b has lain there unchanged since revision 3.
  EXPECT_EQ(ok(select_paths_changed_at_revision(t, tenant_, 4)),
            (Strings{"layers/b.toml", "layers/moved/a.toml"}));

  // The route deleted at 3 ends at 3.
  auto route = ok(select_spec_object_history_by_name(t, tenant_, "Route", "r"));
  ASSERT_EQ(route.size(), 1u);
  // Valid from 2 to 3 means that the route was seen at revision 2 only; the end is the first
  // revision without it.
  EXPECT_EQ(route[0].valid_from, 2);
  EXPECT_EQ(route[0].valid_to, 3);
  EXPECT_EQ(route[0].kind, SpecKind::Route);
  EXPECT_EQ(route[0].agent_kind, AgentKind::vector);

  // Layer a: at layers/a.toml in 2, at layers/b.toml in 3, moved in 4.
  auto a = ok(select_spec_object_history_by_name(t, tenant_, "Layer", "a"));
  // History by name follows the object across paths, newest first. Each move ends one row and
  // starts another, so the valid_to of an older row is the valid_from of the next newer one.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].path, "layers/moved/a.toml");
  EXPECT_EQ(a[0].valid_from, 4);
  EXPECT_FALSE(a[0].valid_to);
  EXPECT_EQ(a[1].path, "layers/b.toml");
  EXPECT_EQ(a[1].valid_to, 4);
  EXPECT_EQ(a[2].path, "layers/a.toml");
  EXPECT_EQ(a[2].valid_to, 3);

  // History by path shows only the rows that lay there, newest first.
  auto by_path = ok(select_spec_object_history_by_path(t, tenant_, "layers/a.toml", 10));
  ASSERT_EQ(by_path.size(), 2u);
  EXPECT_EQ(by_path[0].name, "b");
  EXPECT_EQ(by_path[1].name, "a");
  EXPECT_EQ(ok(select_spec_object_history_by_path(t, tenant_, "layers/a.toml", 1)).size(), 1u);

  // The repeated 4 is counted once; 1, which changed no path, and 9, which does not exist, are
  // left out instead of given as zero. In revision 3 a swapped path has both an ending and a
  // starting row but counts once, so the total is 3.
  auto counts = ok(count_changed_paths_by_revision(t, tenant_, {1, 2, 3, 4, 4, 9}));
  std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{2, 3}, {3, 3}, {4, 2}};
  EXPECT_EQ(counts, expected);
}

// Which index columns a file fills depends on its kind, not only on what the object carries.
// Values that have no meaning for a kind are dropped, and some agent kinds are filled in.
TEST_F(SpecStore, IndexColumnsFollowTheKind) {
  auto t = tx();
  SpecRevisionChanges c;
  auto l = layer("l", "l\n");
  l.object.agent_versions = ">=1.2";
  c["layers/l.toml"] = l;  // no selector given: the empty one
  auto p = file(SpecKind::Pipeline, "p", "p\n");
  // Versions, precedence and selector are set on the pipeline only to show that none of them
  // reaches its row.
  p.object.agent_versions = "ignored";
  p.object.precedence = 3;
  p.object.selector = boost::json::parse(R"({"matchLabels":{"a":"b"}})");
  c["pipelines/p.toml"] = p;
  c["monitors/m.toml"] = file(SpecKind::Monitor, "m", "m\n");
  c["secrets/s.toml"] = file(SpecKind::Secret, "API_KEY", "s\n");
  auto e = file(SpecKind::Environment, "e", "e\n");
  e.object.selector = boost::json::parse(R"({"matchLabels":{"zone":"x"}})");
  c["environments/e.toml"] = e;
  c["suites/s.toml"] = file(SpecKind::Suite, "s", "s\n");
  ASSERT_EQ(ok(write_spec_revision(t, tenant_, 1, {}, "m", std::nullopt, c)), 2);

  auto rows = ok(
      t.query("SELECT kind, agent_kind::text AS agent_kind, agent_versions, precedence, selector "
              "FROM spec_object ORDER BY path"));
  struct Want {
    std::string kind;
    std::optional<std::string> agent_kind, agent_versions;
    std::optional<std::int64_t> precedence;
    std::optional<std::string> selector;
  };
  // Listed by path, as the query returns the rows. The pipeline and the monitor get an agent kind
  // although none was set. A selector of "{}" is stored for a layer or monitor without one,
  // whereas null marks kinds that take none.
  std::vector<Want> want = {
      {"Environment", {}, {}, {}, R"({"matchLabels":{"zone":"x"}})"},
      {"Layer", "vector", ">=1.2", 10, "{}"},
      {"Monitor", "taldrin-agent", {}, {}, "{}"},
      {"Pipeline", "vector", {}, {}, {}},
      {"Secret", {}, {}, {}, {}},
      {"Suite", {}, {}, {}, {}},
  };
  ASSERT_EQ(rows.size(), static_cast<int>(want.size()));
  for (int i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].kind);
    EXPECT_EQ(ok(rows[i].get<std::string>("kind")), want[i].kind);
    EXPECT_EQ(ok(rows[i].get<std::optional<std::string>>("agent_kind")), want[i].agent_kind);
    EXPECT_EQ(ok(rows[i].get<std::optional<std::string>>("agent_versions")),
              want[i].agent_versions);
    EXPECT_EQ(ok(rows[i].get<std::optional<std::int64_t>>("precedence")), want[i].precedence);
    auto sel = ok(rows[i].get<std::optional<boost::json::value>>("selector"));
    // Presence is checked apart from the value, so a null where "{}" is expected fails here and is
    // not skipped by the condition below.
    EXPECT_EQ(sel.has_value(), want[i].selector.has_value());
    if (sel && want[i].selector) {
      EXPECT_EQ(*sel, boost::json::parse(*want[i].selector));
    }
  }
}

TEST_F(SpecStore, AnIndexedSelectorIsServedAsWritten) {
  auto t = tx();
  SpecRevisionChanges c;
  // Entries are matched to texts by position, which counts on path order following i. That holds
  // for up to ten texts: layers/l10.toml would sort before layers/l2.toml.
  for (std::size_t i = 0; i < testing::kWrittenJsonTexts.size(); ++i) {
    auto l = layer("l" + std::to_string(i), "l" + std::to_string(i) + "\n");
    l.object.selector = boost::json::parse(testing::kWrittenJsonTexts[i]);
    c["layers/l" + std::to_string(i) + ".toml"] = l;
  }
  ASSERT_EQ(ok(write_spec_revision(t, tenant_, 1, {}, "m", std::nullopt, c)), 2);
  auto entries = ok(select_spec_file_entries_at_revision(t, tenant_, 2));
  ASSERT_EQ(entries.size(), testing::kWrittenJsonTexts.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].path);
    ASSERT_TRUE(entries[i].selector);
    // Compares text, not values, because boost::json treats objects with the same members in a
    // different order as equal and would hide a reordering.
    EXPECT_EQ(core::to_json_text(*entries[i].selector), testing::kWrittenJsonTexts[i]);
  }
}

// The same tree hash is computed in C++ and in SQL. The two must stay in step, as a revision's
// hash would otherwise depend on which side produced it.
TEST_F(SpecStore, TreeHashMatchesTheDatabaseDefinition) {
  auto t = tx();
  SpecRevisionChanges c;
  c["layers/a.toml"] = layer("a", "A\n");
  c["layers/a.toml.bak"] = layer("b", "B\n");
  c["layers/\xc3\xa9.toml"] = layer("c", "C\n");
  // In byte order the capital Z comes before the lower-case layers, while many language collations
  // put it last. The query therefore needs the "C" collation to agree with the C++ side.
  c["Z.toml"] = layer("d", "D\n");
  std::vector<SpecTreeEntry> tree;
  // Dereferencing f is fine here because the map has no deletions; an entry of none has no text to
  // hash.
  for (const auto& [path, f] : c) tree.push_back({path, core::sha256(f->canonical_text)});
  auto hash = compute_spec_tree_hash(tree);
  ASSERT_EQ(ok(write_spec_revision(t, tenant_, 1, hash, "m", std::nullopt, c)), 2);

  // The definition the schema migrations recompute tree hashes with.
  auto sql_hash = ok(t.query_value<Bytes>(
      "SELECT sha256(coalesce(string_agg(convert_to(s.path, 'UTF8') || '\\x00'::bytea || "
      "s.blob_hash, ''::bytea ORDER BY s.path COLLATE \"C\"), ''::bytea)) "
      "FROM spec_object s WHERE s.tenant_id = $1 AND s.valid_from <= 2 "
      "AND (s.valid_to IS NULL OR s.valid_to > 2)",
      tenant_));
  EXPECT_EQ(hex(sql_hash), hex(hash));
  EXPECT_EQ(hex(ok(select_spec_revision(t, tenant_, 2))->tree_hash), hex(hash));
}

// Storing a text twice yields the same hash and one row, whether it comes from a direct insert or
// through a revision.
TEST_F(SpecStore, BlobsAreStoredOncePerTextAndReadAsText) {
  auto t = tx();
  auto h1 = ok(insert_spec_blob(t, tenant_, "same"));
  auto h2 = ok(insert_spec_blob(t, tenant_, "same"));
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(h1, core::sha256("same"));
  EXPECT_EQ(ok(t.query_value<std::int64_t>("SELECT count(*) FROM spec_blob")), 1);

  SpecRevisionChanges c;
  c["layers/a.toml"] = layer("a", "same");
  c["layers/b.toml"] = layer("b", "same");
  ok(write_spec_revision(t, tenant_, 1, {}, "m", std::nullopt, c));
  EXPECT_EQ(ok(t.query_value<std::int64_t>("SELECT count(*) FROM spec_blob")), 1);

  // The view is five bytes long, with 0xff and 0xfe in the middle. Each of the two reads back as
  // its own U+FFFD, and the hash returned by the insert still finds the blob.
  auto bad = ok(insert_spec_blob(t, tenant_, std::string_view("ok\xff\xfe!", 5)));
  EXPECT_EQ(ok(select_spec_blob_by_hash(t, tenant_, digest_bytes(bad))),
            "ok\xef\xbf\xbd\xef\xbf\xbd!");
  EXPECT_FALSE(ok(select_spec_blob_by_hash(t, tenant_, digest_bytes(core::sha256("none")))));
}

TEST_F(SpecStore, ListRevisionsPagesDownFromTheHead) {
  auto t = tx();
  // Parents 1 to 4 yield revisions 2 to 5, so with the initial one there are five to page through.
  for (std::int64_t parent = 1; parent < 5; ++parent)
    ok(write_spec_revision(t, tenant_, parent, {}, "m", std::nullopt, {}));
  auto ids = [](const std::vector<SpecRevisionRecord>& revs) {
    std::vector<std::int64_t> out;
    for (const auto& r : revs) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(ok(list_spec_revisions(t, tenant_, std::nullopt, 2))),
            (std::vector<std::int64_t>{5, 4}));
  // The cursor is exclusive: starting from 4 the page begins at 3, so the last id of one page can
  // be passed on for the next without a repeat.
  EXPECT_EQ(ids(ok(list_spec_revisions(t, tenant_, 4, 10))), (std::vector<std::int64_t>{3, 2, 1}));
}

// The first write is committed, so head is 2 when a second writer still names parent 1.
TEST_F(SpecStore, WriteOnAStaleParentIsAConflictAndWritesNothing) {
  {
    auto t = tx();
    ok(write_spec_revision(t, tenant_, 1, {}, "m", std::nullopt, {}));
    ok(t.commit());
  }
  auto t = tx();
  SpecRevisionChanges c;
  c["layers/a.toml"] = layer("a", "A\n");
  auto r = write_spec_revision(t, tenant_, 1, {}, "stale", std::nullopt, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Conflict);
  // Taking the next number gives 3, while a child of revision 1 would have to be 2. That mismatch
  // is how a stale parent is noticed.
  EXPECT_EQ(r.error().message, "revision counter at 3, expected 2");
  // These queries run in the same transaction, so the conflict is reported without a failed SQL
  // statement, which would have aborted it.
  EXPECT_EQ(ok(t.query_value<std::int64_t>("SELECT count(*) FROM spec_object")), 0);
  EXPECT_FALSE(ok(spec_revision_exists(t, tenant_, 3)));
  t.rollback();
  auto again = tx();
  // The number taken by the losing write is given back by the rollback, so the counter stands at 2
  // and leaves no gap.
  EXPECT_EQ(ok(lock_revision_counter(again, tenant_)), 2);
}

// Within a revision a kind and name may belong to one path only. The database's unique key
// enforces this, so the error is of kind Database and not a Conflict.
TEST_F(SpecStore, TwoKeysInOneRevisionWithTheSameNameFail) {
  auto t = tx();
  SpecRevisionChanges c;
  c["layers/a.toml"] = layer("a", "1");
  c["layers/b.toml"] = layer("a", "2");
  auto r = write_spec_revision(t, tenant_, 1, {}, "m", std::nullopt, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Database);
  EXPECT_TRUE(r.error().is_unique_violation());
}

TEST_F(SpecStore, CountersAreSerialisedUntilCommit) {
  auto first = tx();
  EXPECT_EQ(ok(next_tenant_counter(first, tenant_, counter_rollout)), 1);

  std::promise<int> pid;
  // The thread hands over its backend pid before it asks for the number, since that call blocks
  // and the main thread needs the pid to watch for the wait.
  auto second = std::async(std::launch::async, [&] {
    auto t = tx();
    pid.set_value(backend_pid(t));
    auto n = next_tenant_counter(t, tenant_, counter_rollout);
    if (n) ok(t.commit());
    return n;
  });
  // Committing only once the second session is seen waiting proves that the lock holds it back.
  // Without this step the first could commit early and the test would pass with no contention.
  wait_until_blocked(pid.get_future().get());
  ok(first.commit());
  EXPECT_EQ(ok(second.get()), 2);
}

// The second writer waits on the counter lock and, once through, sees a newer head but still
// writes on revision 1. Waiting alone does not protect it; the parent check turns the late write
// into a conflict.
TEST_F(SpecStore, ConcurrentMergeOnTheSameParentLosesWithAConflict) {
  auto first = tx();
  ASSERT_EQ(ok(lock_revision_counter(first, tenant_)), 1);

  std::promise<int> pid;
  auto second = std::async(std::launch::async, [&]() -> StoreResult<std::int64_t> {
    auto t = tx();
    pid.set_value(backend_pid(t));
    auto head = lock_revision_counter(t, tenant_);  // waits for the first merge
    if (!head) return head;
    // A writer that built on revision 1 anyway.
    return write_spec_revision(t, tenant_, 1, {}, "late", std::nullopt, {});
  });
  wait_until_blocked(pid.get_future().get());
  ASSERT_EQ(ok(write_spec_revision(first, tenant_, 1, {}, "first", std::nullopt, {})), 2);
  ok(first.commit());
  auto late = second.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, StoreError::Kind::Conflict);
  EXPECT_EQ(late.error().message, "revision counter at 3, expected 2");
  auto t = tx();
  EXPECT_EQ(ok(select_head_revision_id(t, tenant_)), 2);
}

// A tenant without a counter row gets an error. Numbering does not quietly begin at 1 for an
// unknown tenant.
TEST_F(SpecStore, MissingCounterRowFails) {
  auto stray = *Uuid::parse("0190c0de-0000-7000-8000-0000000000ff");
  auto t = tx(stray);
  EXPECT_FALSE(next_tenant_counter(t, stray, counter_audit));
}

TEST_F(SpecStore, RevisionsInUseComeFromAgentsAndClassDefaults) {
  auto t = tx();
  // The revisions named below have to exist first, up to 6, the highest one used.
  add_revisions(t, tenant_, 6);
  auto a = create_agent(t, tenant_);
  auto b = create_agent(t, tenant_);
  create_agent(t, tenant_);  // wants nothing yet
  ok(
      t.execute("UPDATE agent_instance SET desired_revision_id = 5, applied_revision_id = 3 "
                "WHERE id = $1",
                a));
  ok(t.execute("UPDATE agent_instance SET desired_revision_id = 3 WHERE id = $1", b));
  auto token = Uuid::v7();
  ok(t.execute(
      "INSERT INTO enrollment_token (id, tenant_id, name, token_prefix, token_hash, agent_kind) "
      "VALUES ($1, $2, 'tok', 'p', '\\x00'::bytea, 'telegraf')",
      token, tenant_));
  ok(
      t.execute("INSERT INTO class_default (tenant_id, enrollment_token_id, agent_version, "
                "desired_revision_id) VALUES ($1, $2, '1.30', 6)",
                tenant_, token));
  // Agent a contributes 5 and 3, agent b 3 again, and the class default 6. The result is ascending
  // and free of duplicates, and the agent without revisions adds nothing.
  EXPECT_EQ(ok(select_revisions_in_use(t, tenant_)), (std::vector<std::int64_t>{3, 5, 6}));
}

TEST_F(SpecStore, AnotherTenantSeesNoneOfIt) {
  create_tenant(other_tenant_, "beta");
  {
    auto t = tx();
    SpecRevisionChanges c;
    c["layers/a.toml"] = layer("a", "A\n");
    ok(write_spec_revision(t, tenant_, 1, {}, "m", std::nullopt, c));
    // The commit matters: rows left uncommitted would be hidden from the other transaction anyway,
    // and the test would say nothing about the separation of tenants.
    ok(t.commit());
  }
  auto t = tx(other_tenant_);
  EXPECT_EQ(ok(select_head_revision_id(t, other_tenant_)), 1);
  EXPECT_TRUE(ok(select_spec_files_at_revision(t, other_tenant_, 2)).empty());
  // Even naming the first tenant, row-level security hides its rows.
  EXPECT_FALSE(ok(select_spec_revision(t, tenant_, 2)));
}

}  // namespace
}  // namespace td::store
