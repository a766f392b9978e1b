/*
 * Runs the change set statements inside transactions on a tenant fixture and checks their effect
 * through the reads. The helpers bring a row to the state that most cases start from: inserted as
 * a draft, validated on its own digest, then moved to review, in that order because the table
 * refuses a review without a validated digest. Expected refusals are recognised by constraint name
 * or error kind. The needs-review cases go through the list filter and vary reviewer, teams and
 * admin flag against stored requirements and reviews. Work is committed only where another
 * transaction has to see it.
 */
#include "td-store/spec_change_sets.hpp"

#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "td-store/spec.hpp"
#include "testing/store_spec.hpp"

namespace td::store {
namespace {

using td::testing::ok;

// Turns a short label into a full-length digest, so that "d1" and "d2" can stand for two different
// overlay contents.
Bytes digest_of(std::string_view text) { return digest_bytes(core::sha256(text)); }

// Must stay equal to the team_id in the default requirements of create(). If they differ, the
// default reviewer of needs_review() no longer matches any change set made with those defaults.
const Uuid ops_team = *Uuid::parse("0190c0de-0000-7000-8000-0000000000e1");

// Users and helpers shared by the cases. Nothing here makes admin_user_ an administrator; a case
// has to say so through the admin flag of the filter.
class ChangeSets : public td::testing::StoreTenantTest {
 protected:
  void SetUp() override {
    StoreTenantTest::SetUp();
    author_ = create_user("author");
    alice_ = create_user("alice");
    bob_ = create_user("bob");
    admin_user_ = create_user("root");
  }

  // A change set in review on digest "d1", needing the given requirements.
  Uuid create(
      Tx& t, std::string title, const Uuid& author,
      std::string_view requirements =
          R"([{"kind":"team","team_id":"0190c0de-0000-7000-8000-0000000000e1","team":"ops"}])",
      bool in_review = true) {
    ChangeSetCreate cs;
    cs.id = Uuid::v7();
    // Each call draws the next number of the tenant, so the order of creation is also the order of
    // the numbers.
    cs.number = ok(next_tenant_counter(t, tenant_, counter_change_set));
    cs.title = std::move(title);
    cs.author_id = author;
    cs.base_revision_id = 1;
    cs.digest = digest_of("d1");
    ok(insert_change_set(t, tenant_, cs));
    if (in_review) {
      // The digest passed here has to be the one just inserted, since results for another digest
      // are not stored, and `valid` has to be true, since otherwise validated_digest stays empty
      // and the next call is refused.
      ok(store_change_set_validation(t, tenant_, cs.id, boost::json::parse("{}"),
                                     boost::json::parse("{}"), boost::json::parse(requirements),
                                     true, cs.digest));
      ok(mark_change_set_in_review(t, tenant_, cs.id));
    }
    return cs.id;
  }

  // The default digest is the one create() stores, so a review counts as current unless a test
  // names another label. Ids are drawn in call order, which decides between reviews with equal
  // times.
  void review(Tx& t, const Uuid& cs, const Uuid& reviewer, std::string decision,
              std::vector<std::string> teams, std::string_view digest = "d1") {
    ChangeSetReviewCreate r;
    r.id = Uuid::v7();
    r.change_set_id = cs;
    r.reviewer_id = reviewer;
    r.decision = std::move(decision);
    r.digest = digest_of(digest);
    r.acting_teams = std::move(teams);
    ok(insert_change_set_review(t, tenant_, r));
  }

  // By default the reviewer is a plain member of the ops team. A missing team list is not the same
  // as an empty one: nullopt lets every team requirement count, while an empty vector describes a
  // reviewer without teams. Titles come back newest number first, so expectations name the change
  // set created last at the front.
  std::vector<std::string> needs_review(
      Tx& t, const Uuid& reviewer,
      std::optional<std::vector<Uuid>> teams = std::vector<Uuid>{ops_team}, bool admin = false) {
    ChangeSetFilter f;
    f.reviewer_id = reviewer;
    f.reviewer_team_ids = std::move(teams);
    f.reviewer_is_admin = admin;
    std::vector<std::string> titles;
    for (const auto& cs : ok(list_change_sets(t, tenant_, f))) titles.push_back(cs.title);
    return titles;
  }

  Uuid author_, alice_, bob_, admin_user_;
};

using Titles = std::vector<std::string>;

TEST_F(ChangeSets, CreateReadAndNumberPerTenant) {
  auto t = tx();
  ChangeSetCreate cs;
  cs.id = Uuid::v7();
  // The tenant's counter starts at 1, which the lookups by number 1 and 2 below depend on.
  cs.number = ok(next_tenant_counter(t, tenant_, counter_change_set));
  cs.title = "Add layer";
  cs.description = "why";
  cs.author_id = author_;
  cs.base_revision_id = 1;
  cs.digest = digest_of("x");
  cs.reverts_revision_id = 1;
  ok(insert_change_set(t, tenant_, cs));

  auto rec = ok(select_change_set(t, tenant_, cs.id));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->number, 1);
  EXPECT_EQ(rec->state, core::ChangeSetState::draft);
  EXPECT_EQ(rec->title, "Add layer");
  EXPECT_EQ(rec->description, "why");
  EXPECT_EQ(rec->digest, cs.digest);
  EXPECT_EQ(rec->reverts_revision_id, 1);
  EXPECT_FALSE(rec->validated_digest);
  EXPECT_FALSE(rec->validation);
  EXPECT_FALSE(rec->submitted_at);
  EXPECT_EQ(ok(select_change_set_by_number(t, tenant_, 1))->id, cs.id);
  EXPECT_FALSE(ok(select_change_set_by_number(t, tenant_, 2)));
  EXPECT_FALSE(ok(select_change_set(t, tenant_, Uuid::v7())));
  // The locking read gives the same row as the plain one, and an id without a row is an empty
  // optional, not an error.
  EXPECT_EQ(ok(fetch_change_set_rows(t, tenant_, cs.id))->digest, cs.digest);
  EXPECT_FALSE(ok(fetch_change_set_rows(t, tenant_, Uuid::v7())));

  // For the text fields nullopt means "leave as it is", so title and description can be changed
  // one at a time.
  ok(update_change_set_text(t, tenant_, cs.id, std::nullopt, "new description"));
  rec = ok(select_change_set(t, tenant_, cs.id));
  EXPECT_EQ(rec->title, "Add layer");
  EXPECT_EQ(rec->description, "new description");
  ok(update_change_set_text(t, tenant_, cs.id, "New title", std::nullopt));
  EXPECT_EQ(ok(select_change_set(t, tenant_, cs.id))->title, "New title");

  ok(update_change_set_external_ref(t, tenant_, cs.id, "PR-7"));
  EXPECT_EQ(ok(select_change_set(t, tenant_, cs.id))->external_ref, "PR-7");
  // Here nullopt clears the column, unlike in update_change_set_text, where it keeps the stored
  // value.
  ok(update_change_set_external_ref(t, tenant_, cs.id, std::nullopt));
  EXPECT_FALSE(ok(select_change_set(t, tenant_, cs.id))->external_ref);
  // Writes on a missing change set change nothing and do not fail.
  ok(mark_change_set_closed(t, tenant_, Uuid::v7()));
}

TEST_F(ChangeSets, ExternalRefLengthIsChecked) {
  // Both lengths, 0 and 201, lie just outside what the table accepts.
  for (std::string ref : {std::string(), std::string(201, 'x')}) {
    // A new transaction for each length, because PostgreSQL refuses further statements in a
    // transaction once one has failed.
    auto t = tx();
    auto id = create(t, "cs", author_, "[]", false);
    auto r = update_change_set_external_ref(t, tenant_, id, ref);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().constraint, "change_set_external_ref_check");
  }
  auto t = tx();
  auto id = create(t, "cs", author_, "[]", false);
  // With 201 refused above, accepting 200 pins the upper limit exactly.
  ok(update_change_set_external_ref(t, tenant_, id, std::string(200, 'x')));
}

TEST_F(ChangeSets, ReviewNeedsAValidatedCurrentDigest) {
  {
    auto t = tx();
    auto id = create(t, "cs", author_, "[]", false);
    // The draft has never been validated, so its validated digest is null and the table's check,
    // not the C++ code, refuses the move.
    auto r = mark_change_set_in_review(t, tenant_, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().constraint, "change_set_check1");
  }
  {
    auto t = tx();
    auto id = create(t, "cs", author_, "[]", false);
    // A validation of an older digest stores nothing.
    ok(store_change_set_validation(t, tenant_, id, boost::json::parse(R"({"ok":true})"),
                                   boost::json::parse("{}"), boost::json::parse("[]"), true,
                                   digest_of("old")));
    auto rec = ok(select_change_set(t, tenant_, id));
    EXPECT_FALSE(rec->validation);
    EXPECT_FALSE(rec->validated_digest);
    // A failed validation is stored but does not validate the digest.
    ok(store_change_set_validation(t, tenant_, id, boost::json::parse(R"({"ok":false})"),
                                   boost::json::parse(R"({"agents":3})"), boost::json::parse("[]"),
                                   false, digest_of("d1")));
    rec = ok(select_change_set(t, tenant_, id));
    EXPECT_EQ(*rec->validation, boost::json::parse(R"({"ok":false})"));
    EXPECT_EQ(*rec->impact, boost::json::parse(R"({"agents":3})"));
    EXPECT_FALSE(rec->validated_digest);
    // Has to be the last statement of its block: the refusal leaves this transaction unusable, so
    // the successful path below opens its own.
    EXPECT_FALSE(mark_change_set_in_review(t, tenant_, id));
  }
  auto t = tx();
  auto id = create(t, "cs", author_, "[]", false);
  ok(store_change_set_validation(t, tenant_, id, boost::json::parse("{}"), boost::json::parse("{}"),
                                 boost::json::parse("[]"), true, digest_of("d1")));
  ok(mark_change_set_in_review(t, tenant_, id));
  auto rec = ok(select_change_set(t, tenant_, id));
  EXPECT_EQ(rec->state, core::ChangeSetState::in_review);
  EXPECT_EQ(rec->validated_digest, digest_of("d1"));
  EXPECT_TRUE(rec->submitted_at);

  // A rebase goes back to draft and clears the submission.
  add_revisions(t, tenant_, 2);
  ok(set_change_set_base(t, tenant_, id, 2));
  rec = ok(select_change_set(t, tenant_, id));
  EXPECT_EQ(rec->state, core::ChangeSetState::draft);
  EXPECT_EQ(rec->base_revision_id, 2);
  EXPECT_FALSE(rec->submitted_at);
}

TEST_F(ChangeSets, MergedAndClosedAreFinal) {
  auto t = tx();
  add_revisions(t, tenant_, 8);
  auto merged = create(t, "m", author_);
  // The requirements given at the merge replace those stored by the validation: create() left the
  // ops team entry, and the read below finds only the admin entry.
  ok(mark_change_set_merged(t, tenant_, merged, 3, boost::json::parse(R"([{"kind":"admin"}])")));
  auto rec = ok(select_change_set(t, tenant_, merged));
  EXPECT_EQ(rec->state, core::ChangeSetState::merged);
  EXPECT_EQ(rec->merged_revision_id, 3);
  EXPECT_TRUE(rec->merged_at);
  EXPECT_EQ(*rec->requirements, boost::json::parse(R"([{"kind":"admin"}])"));
  EXPECT_EQ(ok(select_change_set_number_by_revision(t, tenant_, 3)), rec->number);
  EXPECT_FALSE(ok(select_change_set_number_by_revision(t, tenant_, 4)));

  auto draft = create(t, "d", author_, "[]", false);
  ok(mark_change_set_closed(t, tenant_, draft));
  rec = ok(select_change_set(t, tenant_, draft));
  EXPECT_EQ(rec->state, core::ChangeSetState::closed);
  EXPECT_TRUE(rec->closed_at);
  // The cases below run in transactions of their own and can find the two rows only once these are
  // committed.
  ok(t.commit());

  struct Case {
    const char* name;
    std::function<StoreResult<void>(Tx&)> write;
  };
  // The first four cases write to a row that is already merged or closed. The last one uses a
  // fresh change set and collides on revision 3, which `merged` already holds.
  std::vector<Case> cases = {
      {"close a merged one", [&](Tx& t) { return mark_change_set_closed(t, tenant_, merged); }},
      {"rebase a merged one", [&](Tx& t) { return set_change_set_base(t, tenant_, merged, 4); }},
      {"rebase a closed one", [&](Tx& t) { return set_change_set_base(t, tenant_, draft, 4); }},
      {"merge a closed one",
       [&](Tx& t) {
         return mark_change_set_merged(t, tenant_, draft, 5, boost::json::parse("[]"));
       }},
      {"merge another as the same revision", [&](Tx& t) {
         auto other = create(t, "o", author_);
         return mark_change_set_merged(t, tenant_, other, 3, boost::json::parse("[]"));
       }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sharing one transaction would hide mistakes: after the first refusal every later statement
    // would fail too, and each remaining case would seem to pass. Nothing is committed, so each
    // case starts from the same two rows.
    auto w = tx();
    auto r = c.write(w);
    ASSERT_FALSE(r);
    // Only the kind is compared, so the test holds whichever constraint refuses the write.
    EXPECT_EQ(r.error().kind, StoreError::Kind::Database);
  }
}

TEST_F(ChangeSets, NumbersAndExternalRefsOfMergedRevisions) {
  auto t = tx();
  add_revisions(t, tenant_, 9);
  std::vector<std::int64_t> numbers;
  // numbers[i] belongs to revision 4 + i, so numbers[2] is the change set merged as revision 6.
  // Only even revisions get a reference: ref-4, ref-6 and ref-8.
  for (std::int64_t rev = 4; rev <= 9; ++rev) {
    auto id = create(t, "cs", author_);
    if (rev % 2 == 0)
      ok(update_change_set_external_ref(t, tenant_, id, "ref-" + std::to_string(rev)));
    ok(mark_change_set_merged(t, tenant_, id, rev, boost::json::parse("[]")));
    numbers.push_back(ok(select_change_set_number_by_revision(t, tenant_, rev)).value());
  }
  // Revisions 6, 7 and 8 only.
  EXPECT_EQ(ok(select_change_set_numbers_between(t, tenant_, 5, 8)),
            (std::vector<std::int64_t>{numbers[2], numbers[3], numbers[4]}));
  // Revision 7 lies in the range but has no reference; it is left out instead of giving an empty
  // string.
  EXPECT_EQ(ok(select_external_refs_between(t, tenant_, 5, 8)), (Titles{"ref-6", "ref-8"}));
  // No change set was merged as revision 2, so it has no pair in the result. Revisions 5 and 9 map
  // to numbers[1] and numbers[5].
  auto merged = ok(select_merged_change_set_numbers(t, tenant_, {2, 5, 9}));
  std::vector<std::pair<std::int64_t, std::int64_t>> want = {{5, numbers[1]}, {9, numbers[5]}};
  EXPECT_EQ(merged, want);
}

TEST_F(ChangeSets, ListFiltersByStateAuthorAndCursor) {
  auto t = tx();
  // The four get numbers 1 to 4 and end up as draft, in review, closed and in review.
  create(t, "one", author_, "[]", false);
  create(t, "two", alice_);
  auto three = create(t, "three", author_, "[]", false);
  ok(mark_change_set_closed(t, tenant_, three));
  create(t, "four", author_);

  auto titles = [&](ChangeSetFilter f) {
    Titles out;
    for (const auto& cs : ok(list_change_sets(t, tenant_, f))) out.push_back(cs.title);
    return out;
  };
  EXPECT_EQ(titles({}), (Titles{"four", "three", "two", "one"}));
  EXPECT_EQ(titles({.states = {core::ChangeSetState::in_review}}), (Titles{"four", "two"}));
  EXPECT_EQ(titles({.states = {core::ChangeSetState::draft, core::ChangeSetState::closed}}),
            (Titles{"three", "one"}));
  EXPECT_EQ(titles({.author_id = author_}), (Titles{"four", "three", "one"}));
  // The cursor is exclusive: before 4 leaves 3, 2 and 1, and the limit keeps the first two.
  EXPECT_EQ(titles({.before_number = 4, .limit = 2}), (Titles{"three", "two"}));
  EXPECT_EQ(titles({.before_number = 2}), (Titles{"one"}));

  // A state without change sets has no entry, so merged is absent, not counted as 0.
  std::vector<std::pair<std::string, std::int64_t>> counts = {
      {"closed", 1}, {"draft", 1}, {"in_review", 2}};
  EXPECT_EQ(ok(count_change_sets_by_state(t, tenant_)), counts);
}

TEST_F(ChangeSets, NeedsReviewFollowsApprovalsOnTheCurrentDigest) {
  auto t = tx();
  auto cs = create(t, "ops change", author_);
  create(t, "dev change", author_,
         R"([{"kind":"team","team_id":"0190c0de-0000-7000-8000-0000000000e2","team":"dev"}])");
  create(t, "draft", author_, "[]", false);

  // The dev change stays hidden because its team id is not in the list passed for Alice.
  EXPECT_EQ(needs_review(t, alice_), (Titles{"ops change"}));
  EXPECT_EQ(needs_review(t, bob_), (Titles{"ops change"}));
  // Without a team list every team requirement counts.
  EXPECT_EQ(needs_review(t, bob_, std::nullopt), (Titles{"dev change", "ops change"}));
  // The author never reviews their own.
  EXPECT_EQ(needs_review(t, author_, std::nullopt), Titles{});

  // Alice approves for ops: done for Bob as well.
  review(t, cs, alice_, "approve", {"ops"});
  EXPECT_EQ(needs_review(t, bob_), Titles{});
  EXPECT_EQ(needs_review(t, alice_), Titles{});

  // The overlay moves the digest on and a new validation brings it back to
  // review: the old approval no longer counts.
  ok(t.execute("UPDATE change_set SET digest = $2, state = 'draft' WHERE id = $1", cs,
               digest_of("d2")));
  // The digest must be the new one. Results for "d1" would not be stored, as the row now holds
  // "d2".
  ok(store_change_set_validation(
      t, tenant_, cs, boost::json::parse("{}"), boost::json::parse("{}"),
      boost::json::parse(
          R"([{"kind":"team","team_id":"0190c0de-0000-7000-8000-0000000000e1","team":"ops"}])"),
      true, digest_of("d2")));
  ok(mark_change_set_in_review(t, tenant_, cs));
  EXPECT_EQ(needs_review(t, bob_), (Titles{"ops change"}));
  // Alice is asked again too, since her approval was given on "d1".
  EXPECT_EQ(needs_review(t, alice_), (Titles{"ops change"}));
}

TEST_F(ChangeSets, OwnReviewsHideOnlyApproveOrRejectOnTheCurrentDigest) {
  auto t = tx();
  auto cs = create(t, "cs", author_);
  // A comment is no decision, so the change set stays on Bob's own list.
  review(t, cs, bob_, "comment", {});
  EXPECT_EQ(needs_review(t, bob_), (Titles{"cs"}));
  review(t, cs, bob_, "reject", {"ops"}, "d0");  // an older digest
  EXPECT_EQ(needs_review(t, bob_), (Titles{"cs"}));
  review(t, cs, bob_, "reject", {"ops"});
  EXPECT_EQ(needs_review(t, bob_), Titles{});
  // A rejection does not satisfy the requirement for others.
  EXPECT_EQ(needs_review(t, alice_), (Titles{"cs"}));
}

TEST_F(ChangeSets, LatestReviewWinsWithTheGreaterIdOnEqualTimes) {
  auto t = tx();
  auto cs = create(t, "cs", author_);
  // One transaction: both reviews get the same created_at; the later id wins.
  review(t, cs, bob_, "approve", {"ops"});
  review(t, cs, bob_, "comment", {});
  // Bob's comment is now his latest review and displaces his approval, so the requirement is open
  // again for Alice and for Bob himself.
  EXPECT_EQ(needs_review(t, alice_), (Titles{"cs"}));
  EXPECT_EQ(needs_review(t, bob_), (Titles{"cs"}));
  review(t, cs, bob_, "approve", {"ops"});
  EXPECT_EQ(needs_review(t, alice_), Titles{});

  auto reviews = ok(list_change_set_reviews(t, tenant_, cs));
  ASSERT_EQ(reviews.size(), 3u);
  EXPECT_EQ(reviews[0].decision, "approve");
  EXPECT_EQ(reviews[1].decision, "comment");
  EXPECT_EQ(reviews[2].acting_teams, (Titles{"ops"}));
  EXPECT_EQ(reviews[2].digest, digest_of("d1"));
  // The tie-break follows the call order only because Uuid::v7 gives growing ids, even for calls
  // this close together.
  EXPECT_LT(reviews[0].id, reviews[1].id);
}

TEST_F(ChangeSets, AdminRequirementsNeedAnAdminApproval) {
  auto t = tx();
  auto cs = create(t, "cs", author_, R"([{"kind":"admin"}])");
  EXPECT_EQ(needs_review(t, admin_user_, std::vector<Uuid>{}, false), Titles{});
  EXPECT_EQ(needs_review(t, admin_user_, std::vector<Uuid>{}, true), (Titles{"cs"}));
  // An approval given for a team does not meet an admin requirement.
  review(t, cs, alice_, "approve", {"ops"});
  EXPECT_EQ(needs_review(t, admin_user_, std::vector<Uuid>{}, true), (Titles{"cs"}));
  // The "@admin" entry among the acting teams is what makes this count; nothing else in the test
  // marks Bob as an administrator.
  review(t, cs, bob_, "approve", {"@admin"});
  EXPECT_EQ(needs_review(t, admin_user_, std::vector<Uuid>{}, true), Titles{});
}

TEST_F(ChangeSets, ReviewDecisionIsChecked) {
  auto t = tx();
  auto cs = create(t, "cs", author_);
  // Filled by position, so it depends on the field order of ChangeSetReviewCreate. The decision is
  // a plain string in C++, and the table's check is what rejects "maybe". The review() helper is
  // no use here because it expects the insert to succeed.
  ChangeSetReviewCreate r{Uuid::v7(), cs, bob_, "maybe", digest_of("d1"), {}, std::nullopt};
  auto res = insert_change_set_review(t, tenant_, r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().constraint, "change_set_review_decision_check");
}

TEST_F(ChangeSets, LockingReadSerialisesWriters) {
  Uuid id;
  {
    auto t = tx();
    id = create(t, "cs", author_, "[]", false);
    ok(t.commit());
  }
  auto first = tx();
  // Takes the row lock and keeps it until `first` commits.
  ASSERT_TRUE(ok(fetch_change_set_rows(first, tenant_, id)));
  // Hands the backend's process id from the other thread to this one before that thread blocks on
  // the row.
  std::promise<int> pid;
  auto second = std::async(std::launch::async, [&] {
    auto t = tx();
    pid.set_value(backend_pid(t));
    auto rec = fetch_change_set_rows(t, tenant_, id);  // waits for the first writer
    return rec ? std::optional<std::string>((*rec)->title) : std::nullopt;
  });
  // Without this wait the second read might start only after the commit, and the test would pass
  // even if the read took no lock.
  wait_until_blocked(pid.get_future().get());
  ok(update_change_set_text(first, tenant_, id, "renamed", std::nullopt));
  ok(first.commit());
  // The blocked read returns the title committed while it waited, not the "cs" stored when it
  // started.
  EXPECT_EQ(second.get(), "renamed");
}

}  // namespace
}  // namespace td::store
