/*
 * Pins the overlay digest to fixed hex values, then drives the overlay and impact functions
 * against a database through one tenant fixture. A change set starts as a draft with an empty
 * overlay; writes alter its file rows, and the stored digest follows only when
 * update_change_set_digest runs. Submission reads that stored digest, so a test that writes files
 * and then submits must recompute it in between. The impact tests store artifacts first, since
 * impact rows refer to them, then replace the rows and list them back. Apart from the rewriting
 * test, which needs two transactions, the tests leave their change sets uncommitted.
 */
#include "td-store/spec_overlay.hpp"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "td-core/encoding.hpp"
#include "td-store/spec.hpp"
#include "td-store/spec_change_sets.hpp"
#include "testing/store_spec.hpp"

namespace td::store {
namespace {

using td::testing::ok;

std::string hex(const core::Sha256Digest& d) { return core::hex_encode(d); }
// Gives the hash as Bytes, the form in which file and impact records hold it, so that expected
// values compare directly with what the database returns.
Bytes hash_of(std::string_view text) { return digest_bytes(core::sha256(text)); }

// The hex values fix the byte layout, so any change to the encoding shows here. With base 7 and no
// overlay the input is just eight bytes, seven zeros and 0x07.
TEST(ChangeSetDigest, FixedVectors) {
  EXPECT_EQ(hex(compute_change_set_digest(7, {})),
            "a3eb8db89fc5123ccfd49585059f292bc40a1c0d550b860f24f84efb4760fbf2");

  // Given with routes before layers, against byte order. Sorted, the input is 70 bytes: 8 for the
  // base, 13 + 1 + 1 + 32 for the file with content, and 13 + 1 + 1 for the deletion.
  std::vector<OverlayDigestEntry> overlay = {
      {"routes/z.toml", std::nullopt},
      {"layers/a.toml", hash_of("kind = \"Layer\"\n")},
  };
  const std::string expected = "1aa59ed660ee88fbb17401f32fb283df7ef0c70f4fce8da72d8b1d2ec8e98c2f";
  EXPECT_EQ(hex(compute_change_set_digest(7, overlay)), expected);
  // The order in which the caller holds the entries must not matter, because overlay rows may be
  // read in another order than they were written.
  std::reverse(overlay.begin(), overlay.end());
  EXPECT_EQ(hex(compute_change_set_digest(7, overlay)), expected);

  // A deletion and the empty text at one path differ.
  std::vector<OverlayDigestEntry> deleted = {{"x", std::nullopt}};
  std::vector<OverlayDigestEntry> empty = {{"x", hash_of("")}};
  // For base 3 the deletion hashes 11 bytes (8, "x", 0x00, 0x00), the empty text 43, because 0x01
  // and the 32-byte hash of "" follow the separator.
  EXPECT_EQ(hex(compute_change_set_digest(3, deleted)),
            "0c7c8d59d03677141e47045c84fc7c2b603f12d0e5887a949e94f3ebae12560d");
  EXPECT_EQ(hex(compute_change_set_digest(3, empty)),
            "d2f6ff86de9b2f489c275ee95b0c48abf40a1e3a5bcb4c545c937f237f32635a");
  // The base enters the digest.
  EXPECT_NE(compute_change_set_digest(4, deleted), compute_change_set_digest(3, deleted));
}

class Overlay : public td::testing::StoreTenantTest {
 protected:
  // The base fixture is set up first, since the author is created with what it provides. Each
  // change set made by create names this author.
  void SetUp() override {
    StoreTenantTest::SetUp();
    author_ = create_user("author");
  }

  // Inserts a change set with the digest of an empty overlay on its base, so the row is consistent
  // before any path is written. Numbers come from the tenant's change set counter and rise in
  // order of creation, which the tests on ordering rely on.
  Uuid create(Tx& t, std::int64_t base = 1) {
    ChangeSetCreate cs;
    cs.id = Uuid::v7();
    cs.number = ok(next_tenant_counter(t, tenant_, counter_change_set));
    cs.title = "cs";
    cs.author_id = author_;
    cs.base_revision_id = base;
    cs.digest = digest_bytes(compute_change_set_digest(base, {}));
    ok(insert_change_set(t, tenant_, cs));
    return cs.id;
  }

  // Binds the validation to the digest now stored in the row, not to a fresh one. After writing
  // files, call update_change_set_digest first, or the validation covers the overlay as it was
  // before.
  void validate_and_submit(Tx& t, const Uuid& cs) {
    auto digest = ok(select_change_set(t, tenant_, cs))->digest;
    ok(store_change_set_validation(t, tenant_, cs, boost::json::parse("{}"),
                                   boost::json::parse("{}"), boost::json::parse("[]"), true,
                                   digest));
    ok(mark_change_set_in_review(t, tenant_, cs));
  }

  // Impact rows refer to stored artifacts.
  void store_artifacts(Tx& t, std::initializer_list<std::string_view> texts) {
    // The conflict clause lets a text be stored again without an error. Only the hash matters to
    // impact rows here, so the content stays empty.
    for (auto text : texts)
      ok(
          t.execute("INSERT INTO artifact (tenant_id, hash, agent_kind, content, size) "
                    "VALUES ($1, $2, 'vector', ''::bytea, 0) ON CONFLICT DO NOTHING",
                    tenant_, hash_of(text)));
  }

  Uuid author_;
};

// Follows one overlay from two writes back to nothing. The file rows, the contents and the digest
// must agree at each stage.
TEST_F(Overlay, WritesRemovesAndDeletesPaths) {
  auto t = tx();
  auto cs = create(t);
  const auto base_digest = compute_change_set_digest(1, {});
  ok(write_change_set_file(t, tenant_, cs, "layers/a.toml", OverlayWrite::text("A\n"),
                           std::nullopt));
  // The base hash is recorded beside the deletion, so the row tells which file the change set
  // removes although it has no blob of its own.
  ok(write_change_set_file(t, tenant_, cs, "layers/old.toml", OverlayWrite::deletion(),
                           hash_of("old\n")));
  auto digest = ok(update_change_set_digest(t, tenant_, cs));
  // The expected digest is built from path and blob hash alone. The base hash given for
  // layers/old.toml does not enter it.
  std::vector<OverlayDigestEntry> expected = {{"layers/a.toml", hash_of("A\n")},
                                              {"layers/old.toml", std::nullopt}};
  EXPECT_EQ(digest, compute_change_set_digest(1, expected));
  EXPECT_EQ(ok(select_change_set(t, tenant_, cs))->digest, digest_bytes(digest));

  auto files = ok(select_change_set_file_by_change_set_id(t, tenant_, cs));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "layers/a.toml");
  EXPECT_EQ(files[0].blob_hash, hash_of("A\n"));
  EXPECT_FALSE(files[0].base_hash);
  EXPECT_EQ(files[1].path, "layers/old.toml");
  EXPECT_FALSE(files[1].blob_hash);
  EXPECT_EQ(files[1].base_hash, hash_of("old\n"));

  auto contents = ok(select_change_set_file_contents(t, tenant_, cs));
  // The contents come in no particular order, so they are sorted before being checked by index;
  // the file rows above are already ordered by path.
  std::sort(contents.begin(), contents.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0].content, "A\n");
  EXPECT_FALSE(contents[1].content);
  // The overlay's text is an ordinary blob.
  EXPECT_EQ(ok(select_spec_blob_by_hash(t, tenant_, hash_of("A\n"))), "A\n");

  // Writing the base text back removes the path; removing an absent one
  // does nothing.
  ok(write_change_set_file(t, tenant_, cs, "layers/a.toml", OverlayWrite::remove(), std::nullopt));
  ok(write_change_set_file(t, tenant_, cs, "layers/old.toml", OverlayWrite::remove(),
                           std::nullopt));
  ok(write_change_set_file(t, tenant_, cs, "nothing.toml", OverlayWrite::remove(), std::nullopt));
  EXPECT_TRUE(ok(select_change_set_file_by_change_set_id(t, tenant_, cs)).empty());
  // With the last path gone the digest equals that of the untouched change set: it depends on the
  // present overlay, not on the writes that led there.
  EXPECT_EQ(ok(update_change_set_digest(t, tenant_, cs)), base_digest);
}

// PostgreSQL's now() stands still within a transaction. The first write is therefore committed and
// the second made in a new transaction, so that updated_at can move forward. Both the blob hash
// and the base hash are replaced in the one row.
TEST_F(Overlay, RewritingAPathKeepsOneRowWithTheNewHash) {
  Uuid cs;
  {
    auto t = tx();
    cs = create(t);
    ok(write_change_set_file(t, tenant_, cs, "a.toml", OverlayWrite::text("1"), std::nullopt));
    ok(t.commit());
  }
  auto t = tx();
  auto first = ok(select_change_set_file_by_change_set_id(t, tenant_, cs));
  ok(write_change_set_file(t, tenant_, cs, "a.toml", OverlayWrite::text("2"), hash_of("b")));
  auto second = ok(select_change_set_file_by_change_set_id(t, tenant_, cs));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].blob_hash, hash_of("2"));
  EXPECT_EQ(second[0].base_hash, hash_of("b"));
  EXPECT_GT(second[0].updated_at, first[0].updated_at);
}

// Walks one change set through an unchanged rewrite, a real edit, a leftover submission time and a
// new base. Only a digest that differs from the stored one may undo a submission.
TEST_F(Overlay, DigestChangesSendReviewsBackToDraft) {
  auto t = tx();
  auto cs = create(t);
  ok(write_change_set_file(t, tenant_, cs, "a.toml", OverlayWrite::text("1"), std::nullopt));
  auto d1 = ok(update_change_set_digest(t, tenant_, cs));
  validate_and_submit(t, cs);

  // The same write again keeps the digest, the state and the submission.
  ok(write_change_set_file(t, tenant_, cs, "a.toml", OverlayWrite::text("1"), std::nullopt));
  EXPECT_EQ(ok(update_change_set_digest(t, tenant_, cs)), d1);
  auto rec = ok(select_change_set(t, tenant_, cs));
  EXPECT_EQ(rec->state, core::ChangeSetState::in_review);
  EXPECT_TRUE(rec->submitted_at);

  ok(write_change_set_file(t, tenant_, cs, "a.toml", OverlayWrite::text("2"), std::nullopt));
  auto d2 = ok(update_change_set_digest(t, tenant_, cs));
  EXPECT_NE(d2, d1);
  rec = ok(select_change_set(t, tenant_, cs));
  EXPECT_EQ(rec->state, core::ChangeSetState::draft);
  EXPECT_FALSE(rec->submitted_at);
  EXPECT_EQ(rec->validated_digest, digest_bytes(d1));  // needs a new validation

  // A draft that still carries a submission time loses it too.
  ok(t.execute("UPDATE change_set SET submitted_at = now() WHERE id = $1", cs));
  ok(write_change_set_file(t, tenant_, cs, "b.toml", OverlayWrite::deletion(), std::nullopt));
  ok(update_change_set_digest(t, tenant_, cs));
  rec = ok(select_change_set(t, tenant_, cs));
  EXPECT_EQ(rec->state, core::ChangeSetState::draft);
  EXPECT_FALSE(rec->submitted_at);

  // Rebasing alone changes the digest.
  add_revisions(t, tenant_, 2);
  auto before = ok(update_change_set_digest(t, tenant_, cs));
  // No path is written between the two digests, so the difference can only come from the base id,
  // now 2 instead of 1.
  ok(set_change_set_base(t, tenant_, cs, 2));
  EXPECT_NE(ok(update_change_set_digest(t, tenant_, cs)), before);

  // An id that no change set has must give an error instead of a digest of nothing.
  EXPECT_FALSE(update_change_set_digest(t, tenant_, Uuid::v7()));
}

// Four change sets share p.toml in different states and a fifth touches only q.toml. The draft and
// the one in review must remain, in order of number.
TEST_F(Overlay, OpenChangeSetsByPath) {
  auto t = tx();
  add_revisions(t, tenant_, 2);
  auto draft = create(t);
  auto review = create(t);
  auto merged = create(t);
  auto closed = create(t);
  auto elsewhere = create(t);
  for (auto cs : {draft, review, merged, closed})
    ok(write_change_set_file(t, tenant_, cs, "p.toml", OverlayWrite::text("x"), std::nullopt));
  ok(write_change_set_file(t, tenant_, elsewhere, "q.toml", OverlayWrite::text("x"), std::nullopt));
  // A change set is merged from review, so both go through submission. The digest is brought up to
  // date first because validate_and_submit reads the stored one.
  for (auto cs : {review, merged}) {
    ok(update_change_set_digest(t, tenant_, cs));
    validate_and_submit(t, cs);
  }
  ok(mark_change_set_merged(t, tenant_, merged, 2, boost::json::parse("[]")));
  ok(mark_change_set_closed(t, tenant_, closed));

  auto open = ok(select_open_change_sets_by_path(t, tenant_, "p.toml"));
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].first, draft);
  EXPECT_EQ(open[1].first, review);
  EXPECT_LT(open[0].second, open[1].second);
  EXPECT_TRUE(ok(select_open_change_sets_by_path(t, tenant_, "none.toml")).empty());
}

TEST_F(Overlay, ImpactIsWrittenInChunksOfUnnestedArrays) {
  // Log every statement on the impact table with the number of rows it
  // touched.
  auto app = td::testing::open_app_session(db_);
  // Statement-level triggers fire once per statement, even when it touches no row, so the log
  // shows how the work was split. PostgreSQL allows a transition table only on a trigger for a
  // single event, hence one trigger for inserts and one for deletes.
  ok(app.run_script(R"sql(
CREATE TABLE taldrin.impact_statement_log (seq serial, op text, n bigint);
CREATE FUNCTION taldrin.log_impact_statement() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO taldrin.impact_statement_log (op, n) SELECT TG_OP, count(*) FROM touched;
  RETURN NULL;
END $$;
CREATE TRIGGER log_insert AFTER INSERT ON taldrin.change_set_impact
  REFERENCING NEW TABLE AS touched FOR EACH STATEMENT EXECUTE FUNCTION taldrin.log_impact_statement();
CREATE TRIGGER log_delete AFTER DELETE ON taldrin.change_set_impact
  REFERENCING OLD TABLE AS touched FOR EACH STATEMENT EXECUTE FUNCTION taldrin.log_impact_statement();
)sql"));

  auto t = tx();
  auto cs = create(t);
  store_artifacts(t, {"before", "after0", "after1", "after2"});
  std::vector<ImpactEntry> entries;
  // Mixes rows with both, one or neither artifact, so nulls must keep their place in the arrays.
  // The second hash cycles through the three stored texts: i = 9 gives 9 % 5 % 3 = 1, thus
  // "after1". The agents do not exist, which impact rows permit.
  for (int i = 0; i < 12001; ++i) {
    ImpactEntry e{Uuid::v7(), std::nullopt, std::nullopt};
    if (i % 2 == 0) e.before_artifact = hash_of("before");
    if (i % 3 == 0) e.after_artifact = hash_of("after" + std::to_string(i % 5 % 3));
    entries.push_back(std::move(e));
  }
  ok(replace_change_set_impact(t, tenant_, cs, entries));

  auto log = ok(t.query("SELECT op, n FROM impact_statement_log ORDER BY seq"));
  std::vector<std::pair<std::string, std::int64_t>> statements;
  for (const auto& row : log)
    statements.emplace_back(ok(row.get<std::string>("op")), ok(row.get<std::int64_t>("n")));
  // The delete comes first and finds nothing to remove, yet is logged with 0. Then 12001 entries
  // at 5000 per statement make 5000, 5000 and 2001.
  std::vector<std::pair<std::string, std::int64_t>> want = {
      {"DELETE", 0}, {"INSERT", 5000}, {"INSERT", 5000}, {"INSERT", 2001}};
  EXPECT_EQ(statements, want);

  auto rows = ok(list_change_set_impact(t, tenant_, cs));
  ASSERT_EQ(rows.size(), 12001u);
  // Sorting by agent id lines the rows up with entries, as long as ids from Uuid::v7 made one
  // after another sort in that order. The indices checked next cover both artifacts (0 and 12000),
  // neither (1) and only the second (3).
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.agent_instance_id < b.agent_instance_id; });
  for (std::size_t i : {0u, 1u, 3u, 12000u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].agent_instance_id, entries[i].agent_instance_id);
    EXPECT_EQ(rows[i].before_artifact, entries[i].before_artifact);
    EXPECT_EQ(rows[i].after_artifact, entries[i].after_artifact);
    EXPECT_FALSE(rows[i].host_id);
  }

  // Replacing with nothing leaves nothing.
  ok(replace_change_set_impact(t, tenant_, cs, {}));
  EXPECT_TRUE(ok(list_change_set_impact(t, tenant_, cs)).empty());
}

TEST_F(Overlay, ImpactArtifactsOtherThanWholeDigestsReadAsNone) {
  auto t = tx();
  auto cs = create(t);
  const Bytes digest = hash_of("whole");
  struct Case {
    std::size_t length;
    bool kept;
  };
  // Lengths just below and above 32, and the empty value, surround the one that is kept.
  const Case cases[] = {{0, false}, {31, false}, {32, true}, {33, false}};
  std::vector<ImpactEntry> entries;
  for (const auto& c : cases) {
    Bytes hash(c.length, std::uint8_t{0x5a});
    if (c.length == 32) hash = digest;
    ok(t.execute("INSERT INTO artifact (tenant_id, hash, agent_kind, content, size) "
                 "VALUES ($1, $2, 'vector', ''::bytea, 0)",
                 tenant_, hash));
    // The odd value stands before, the whole digest after, and the reverse.
    entries.push_back({Uuid::v7(), hash, digest});
    // Two entries per case test each column separately, and the whole digest beside the odd value
    // shows that one unreadable column does not blank the other.
    entries.push_back({Uuid::v7(), digest, hash});
  }
  ok(replace_change_set_impact(t, tenant_, cs, entries));

  auto rows = ok(list_change_set_impact(t, tenant_, cs));
  ASSERT_EQ(rows.size(), entries.size());
  // The list order is not relied on, so rows are looked up by agent. The map points into rows,
  // which must not be changed while it is in use.
  std::map<Uuid, const ChangeSetImpactRow*> by_agent;
  for (const auto& row : rows) by_agent[row.agent_instance_id] = &row;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Entries come in pairs, so entry 5 belongs to cases[2], the 32-byte one, and being odd has
    // the value under test in after_artifact.
    const auto& c = cases[i / 2];
    SCOPED_TRACE(::testing::Message() << c.length << " bytes, entry " << i);
    const ChangeSetImpactRow& row = *by_agent.at(entries[i].agent_instance_id);
    const auto& odd = i % 2 == 0 ? row.before_artifact : row.after_artifact;
    const auto& whole = i % 2 == 0 ? row.after_artifact : row.before_artifact;
    if (c.kept)
      EXPECT_EQ(odd, digest);
    else
      EXPECT_FALSE(odd);
    EXPECT_EQ(whole, digest);
  }
}

TEST_F(Overlay, ImpactRowsCarryTheirAgentWhileItExists) {
  auto t = tx();
  auto cs = create(t);
  auto kept = create_agent(t, tenant_, "telegraf", "web-1");
  auto gone = create_agent(t, tenant_, "vector", "web-2");
  store_artifacts(t, {"a", "b", "c"});
  std::vector<ImpactEntry> entries = {{kept, hash_of("a"), hash_of("b")},
                                      {gone, std::nullopt, hash_of("c")}};
  ok(replace_change_set_impact(t, tenant_, cs, entries));
  // The impact row must outlive its agent: the artifact hashes stay, while what is joined from
  // agent and host reads as none.
  ok(t.execute("DELETE FROM agent_instance WHERE id = $1", gone));

  auto rows = ok(list_change_set_impact(t, tenant_, cs));
  ASSERT_EQ(rows.size(), 2u);
  if (rows[0].agent_instance_id != kept) std::swap(rows[0], rows[1]);
  EXPECT_EQ(rows[0].host_name, "web-1");
  EXPECT_EQ(rows[0].kind, core::AgentKind::telegraf);
  EXPECT_EQ(rows[0].version, "1.2.3");
  EXPECT_TRUE(rows[0].host_id);
  EXPECT_EQ(*rows[0].labels, boost::json::parse(R"({"env":"prod"})"));
  EXPECT_EQ(rows[1].agent_instance_id, gone);
  EXPECT_FALSE(rows[1].host_id);
  EXPECT_FALSE(rows[1].host_name);
  EXPECT_FALSE(rows[1].kind);
  EXPECT_FALSE(rows[1].labels);
  EXPECT_EQ(rows[1].after_artifact, hash_of("c"));

  // Two entries for one agent break the key.
  std::vector<ImpactEntry> twice = {{kept, std::nullopt, std::nullopt},
                                    {kept, std::nullopt, std::nullopt}};
  // The failed statement aborts the PostgreSQL transaction, so nothing more can run in it. Hence
  // the rollback and a fresh transaction with its own change set below.
  auto r = replace_change_set_impact(t, tenant_, cs, twice);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_unique_violation());
  t.rollback();

  // An artifact hash without its artifact is refused.
  auto t2 = tx();
  auto cs2 = create(t2);
  // The agent was rolled back together with its transaction, but impact rows need no existing
  // agent, so the violation comes from the artifact hash alone.
  std::vector<ImpactEntry> unknown = {{kept, std::nullopt, hash_of("never stored")}};
  r = replace_change_set_impact(t2, tenant_, cs2, unknown);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_foreign_key_violation());
}

}  // namespace
}  // namespace td::store
