// The pure parts every change-set handler shares: references, the entity
// tag, the external-reference rule and the requirement evaluation.

#include "td-api/mgmt/change_sets/change_set_view.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "td-core/encoding.hpp"

namespace td::api::mgmt::change_sets {
namespace {

// Each case gives a reference and the number it names, with {} for none. "CS--" leaves a lone
// minus after the prefix, and the twenty nines exceed 64 bits, so both are refused. Prefixes are
// case-sensitive and spaces are not trimmed.
TEST(ChangeSetReference, NumbersAndWhatIsNoNumber) {
  struct Case {
    std::string ref;
    std::optional<std::int64_t> number;
  };
  const Case cases[] = {
      {"12", 12},
      {"CS-12", 12},
      {"+12", 12},
      {"CS-CS-12", 12},
      {"-3", -3},
      {"CS-+7", 7},
      {"cs-12", {}},
      {"CS-", {}},
      {"CS--", {}},
      {"CS-+", {}},
      {"CS-12a", {}},
      {" 12", {}},
      {"12 ", {}},
      {"+-3", {}},
      {"++3", {}},
      {"", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(change_set_number_of(c.ref), c.number) << c.ref;
}

TEST(ExternalReference, TrimsAndCountsCharacters) {
  const std::string three_bytes = "\xE2\x82\xAC";  // one character, three bytes
  std::string two_hundred;
  // This makes 600 bytes but exactly 200 characters, so the case passes only if the limit counts
  // characters.
  for (int i = 0; i < 200; ++i) two_hundred += three_bytes;
  struct Case {
    std::string text;
    // The text expected back, or none where the reference must be refused.
    std::optional<std::string> kept;
  };
  // Some literals are split before the "b" because b is a hex digit and would otherwise be read as
  // part of the \x escape. The 200 and 201 character cases stand on either side of the limit.
  const Case cases[] = {
      {"  CHG-1  ", "CHG-1"},
      {"\tCHG-2\n", "CHG-2"},
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},                               // a no-break space inside is kept
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},  // ideographic spaces trimmed
      {std::string(200, 'x'), std::string(200, 'x')},
      {two_hundred, two_hundred},
      {std::string(201, 'x'), {}},
      {"", {}},
      {"    ", {}},
      {"a\tb", {}},
      {"a\nb", {}},
      {"a\x7F"
       "b",
       {}},
      {"a\xC2\x85"
       "b",
       {}},  // U+0085 inside: a control character
  };
  for (const auto& c : cases) {
    auto kept = validate_external_ref(c.text);
    if (c.kept) {
      ASSERT_TRUE(kept.has_value()) << c.text;
      EXPECT_EQ(*kept, *c.kept);
    } else {
      // The assertion stops the test before error() is read from a result that holds a value.
      ASSERT_FALSE(kept.has_value()) << c.text;
      EXPECT_EQ(kept.error().status, 400);
      EXPECT_EQ(kept.error().code, "change_set.external_ref");
      EXPECT_EQ(kept.error().detail,
                "an external reference has 1 to 200 characters and no control characters");
    }
  }
}

// Sets only the digest and updated_at, the two fields the entity tag is made from.
store::ChangeSetRecord row_with(std::vector<std::uint8_t> digest, std::int64_t micros) {
  store::ChangeSetRecord row;
  row.digest = std::move(digest);
  row.updated_at = core::Timestamp(std::chrono::microseconds(micros));
  return row;
}

TEST(ChangeSetEtag, HashOfDigestAndUpdateTime) {
  const std::vector<std::uint8_t> digest(32, 0xab);
  const auto tag = compute_change_set_etag(row_with(digest, 1'700'000'000'123'456));
  // The first 12 bytes of SHA-256 over ["<hex digest>",<microseconds>].
  const std::string text = "[\"" + core::hex_encode(digest) + "\",1700000000123456]";
  EXPECT_EQ(tag, core::hex_encode(std::span(core::sha256(text).data(), 12)));
  EXPECT_EQ(tag.size(), 24u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
  // One microsecond more must give another tag, and so must another digest at the same time, which
  // the next check covers.
  EXPECT_NE(tag, compute_change_set_etag(row_with(digest, 1'700'000'000'123'457)));
  EXPECT_NE(tag, compute_change_set_etag(
                     row_with(std::vector<std::uint8_t>(32, 0xac), 1'700'000'000'123'456)));
  // Before the epoch the number is negative.
  const std::string before = "[\"" + core::hex_encode(digest) + "\",-5]";
  EXPECT_EQ(compute_change_set_etag(row_with(digest, -5)),
            core::hex_encode(std::span(core::sha256(before).data(), 12)));
}

// Makes a review whose place in time is set by `at`, in microseconds. No change set id is set,
// since the evaluation takes the reviews it is handed as belonging to the row.
store::ChangeSetReviewRecord review(const core::Uuid& reviewer, std::string decision,
                                    std::vector<std::uint8_t> digest,
                                    std::vector<std::string> teams, std::int64_t at) {
  store::ChangeSetReviewRecord r;
  r.id = core::Uuid::v7();
  r.reviewer_id = reviewer;
  r.decision = std::move(decision);
  r.digest = std::move(digest);
  r.acting_teams = std::move(teams);
  r.created_at = core::Timestamp(std::chrono::microseconds(at));
  return r;
}

// Starts from a row that needs only the right approvals: it is in review, its digest is validated
// and its external reference matches. Each test then supplies reviews or alters one part to see
// what that part decides.
class Requirements : public ::testing::Test {
 protected:
  void SetUp() override {
    row_.number = 4;
    row_.state = core::ChangeSetState::in_review;
    row_.digest = current_;
    row_.validated_digest = current_;
    // Three requirements to satisfy, with the four-eyes switch ahead of them. In the view they
    // take the indexes 0 for team, 1 for admin and 2 for external reference.
    row_.requirements = boost::json::parse(
        R"([{"kind":"four_eyes"},
            {"kind":"team","team":"web","team_id":"0190c7a4-0000-7000-8000-000000000001",
             "reasons":["hosts a, b","files x"],"hosts":["a","b"],"host_count":2,
             "files":["x.toml"]},
            {"kind":"admin","reasons":[],"files":["policies/p.toml"]},
            {"kind":"external_ref","pattern":"CHG-[0-9]+","reasons":["policy p"]}])");
    row_.external_ref = "CHG-42";
    actors_[alice_] = {"human", "Alice"};
    actors_[bob_] = {"human", "Bob"};
  }

  // A failed evaluation is recorded and an empty view returned, so the caller goes on. Tests that
  // index into the requirements therefore assert their number first.
  RequirementsView view(const std::vector<store::ChangeSetReviewRecord>& reviews) {
    auto v = change_set_view_requirements(row_, reviews, actors_);
    EXPECT_TRUE(v.has_value());
    return v ? *v : RequirementsView{};
  }

  const std::vector<std::uint8_t> current_ = std::vector<std::uint8_t>(32, 1);
  const std::vector<std::uint8_t> older_ = std::vector<std::uint8_t>(32, 2);
  // Alice's id is made before Bob's, and version 7 uuids begin with a timestamp.
  // ApproversAreListedByReviewerId relies on that order.
  core::Uuid alice_ = core::Uuid::v7();
  core::Uuid bob_ = core::Uuid::v7();
  views::ActorMap actors_;
  store::ChangeSetRecord row_;
};

TEST_F(Requirements, RecordsShowRulesReasonsAndFourEyes) {
  // With no reviews, the team and admin requirements stay open while the external reference is
  // already met by the row itself.
  auto v = view({});
  ASSERT_EQ(v.requirements.size(), 3u);  // four-eyes is no requirement of its own
  const auto& team = v.requirements[0];
  EXPECT_EQ(team.kind, "team");
  EXPECT_EQ(team.rule, "owner team of affected hosts and changed files");
  EXPECT_EQ(team.team, "web");
  EXPECT_EQ(team.reason, "hosts a, b; files x");
  EXPECT_EQ(team.host_count, 2);
  // build_approval_requirement sets no count, so the 1 is the record's own default.
  EXPECT_EQ(team.count, 1);
  EXPECT_TRUE(team.four_eyes);
  EXPECT_FALSE(team.satisfied);
  const auto& admin = v.requirements[1];
  EXPECT_EQ(admin.rule, "admin approval for policies/ and settings/");
  EXPECT_EQ(admin.team, std::nullopt);
  EXPECT_EQ(admin.reason, "");
  const auto& ref = v.requirements[2];
  EXPECT_EQ(ref.rule, "external reference required by an ApprovalPolicy");
  EXPECT_TRUE(ref.satisfied);
  // An external reference is met by text and not by a person, so no approver is listed even though
  // it is satisfied.
  EXPECT_TRUE(ref.satisfied_by.empty());
  EXPECT_FALSE(v.approved);
}

TEST_F(Requirements, OnlyEachReviewersLatestCurrentReviewCounts) {
  struct Case {
    std::string name;
    std::vector<store::ChangeSetReviewRecord> reviews;
    // Concerns the first requirement only, while approved speaks for the whole view. The reject
    // case needs both, because there the team is satisfied and the view still is not approved.
    bool team_satisfied;
    bool approved;
  };
  // Every case but the first changes one thing about a passing pair of approvals. In the comment
  // case, Alice's comment at time 3 replaces her approval at time 1, although Bob's review at time
  // 2 is listed after it. The reviewer who rejects has no entry in the actor map and acts for no
  // team.
  const std::vector<Case> cases = {
      {"approvals for both",
       {review(alice_, "approve", current_, {"web"}, 1),
        review(bob_, "approve", current_, {"@admin"}, 2)},
       true,
       true},
      {"approval at an older digest",
       {review(alice_, "approve", older_, {"web"}, 1),
        review(bob_, "approve", current_, {"@admin"}, 2)},
       false,
       false},
      {"a later comment replaces the approval",
       {review(alice_, "approve", current_, {"web"}, 1), review(alice_, "comment", current_, {}, 3),
        review(bob_, "approve", current_, {"@admin"}, 2)},
       false,
       false},
      {"a current reject blocks",
       {review(alice_, "approve", current_, {"web"}, 1),
        review(bob_, "approve", current_, {"@admin"}, 2),
        review(core::Uuid::v7(), "reject", current_, {}, 4)},
       true,
       false},
      {"approval acting for another team",
       {review(alice_, "approve", current_, {"db"}, 1),
        review(bob_, "approve", current_, {"@admin"}, 2)},
       false,
       false},
  };
  for (const auto& c : cases) {
    auto v = view(c.reviews);
    ASSERT_EQ(v.requirements.size(), 3u) << c.name;
    EXPECT_EQ(v.requirements[0].satisfied, c.team_satisfied) << c.name;
    if (c.team_satisfied) {
      // Alice alone is expected: Bob's approval acts for the admin mark, not for "web".
      EXPECT_EQ(v.requirements[0].satisfied_by, std::vector<std::string>{"Alice"});
    }
    EXPECT_EQ(v.approved, c.approved) << c.name;
  }
}

TEST_F(Requirements, ApprovedOnlyInReviewWithTheValidatedDigest) {
  const std::vector<store::ChangeSetReviewRecord> both = {
      review(alice_, "approve", current_, {"web"}, 1),
      review(bob_, "approve", current_, {"@admin"}, 2)};
  // Shows that the two approvals suffice, so each refusal below comes from the one field changed
  // before it.
  EXPECT_TRUE(view(both).approved);
  row_.state = core::ChangeSetState::draft;
  EXPECT_FALSE(view(both).approved);
  // Each field is put back before the next is changed; otherwise the earlier change alone would
  // explain the refusal.
  row_.state = core::ChangeSetState::in_review;
  // Here the approvals are current but validation was done on other content, which is enough to
  // withhold approval.
  row_.validated_digest = older_;
  EXPECT_FALSE(view(both).approved);
  row_.validated_digest = current_;
  row_.external_ref = "chg-42";  // the whole reference must match
  EXPECT_FALSE(view(both).approved);
}

TEST_F(Requirements, UnreadableRequirementsAreAnInternalError) {
  // The kind is a number where text is expected, so the list as a whole does not read.
  row_.requirements = boost::json::parse(R"([{"kind":1}])");
  auto v = change_set_view_requirements(row_, {}, actors_);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().status, 500);
  EXPECT_EQ(v.error().code, "internal");
  // The column is present and holds a JSON null, which is not the same as an empty optional but
  // must be treated alike.
  row_.requirements = boost::json::value();  // null: none
  auto none = change_set_view_requirements(row_, {}, actors_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->requirements.empty());
}


// The record shows an external reference as satisfied exactly when the
// merge would count it: the whole reference matches, and a pattern the
// matcher cannot read (a look-ahead, a back reference) matches nothing.
TEST_F(Requirements, ExternalReferenceMatchesAsTheMergeReadsIt) {
  struct Case {
    // No pattern means any reference will do, but one must be present. An empty pattern with an
    // empty reference is still not satisfied.
    std::optional<std::string> pattern;
    std::optional<std::string> reference;
    bool satisfied;
  };
  const std::vector<Case> cases = {
      {"CHG-[0-9]+", "CHG-42", true},
      {"CHG-[0-9]+", "see CHG-42", false},
      {"CHG-[0-9]+|OPS-1", "OPS-1", true},
      {"CHG-(?=[0-9])[0-9]+", "CHG-42", false},
      {"(a)\\1", "aa", false},
      {std::nullopt, "anything", true},
      {std::nullopt, std::nullopt, false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    boost::json::object req{{"kind", "external_ref"}, {"reasons", boost::json::array{}}};
    // The member is left out when the case has no pattern, so the evaluation sees it as absent and
    // not as an empty string.
    if (c.pattern) req["pattern"] = *c.pattern;
    // Replaces the fixture's list, so the external reference is the only requirement and no review
    // is needed.
    row_.requirements = boost::json::array{req};
    row_.external_ref = c.reference;
    auto v = view({});
    ASSERT_EQ(v.requirements.size(), 1u);
    EXPECT_EQ(v.requirements[0].satisfied, c.satisfied)
        << c.pattern.value_or("(none)") << " " << c.reference.value_or("(none)");
  }
}

// Approvers are listed in reviewer-id order, whoever approved first.
TEST_F(Requirements, ApproversAreListedByReviewerId) {
  row_.requirements = boost::json::parse(
      R"([{"kind":"team","team":"web","team_id":"0190c7a4-0000-7000-8000-000000000001",
           "reasons":[]}])");
  // States the precondition of the test: if the ids were not in this order, the expected list
  // below would prove nothing.
  ASSERT_LT(alice_, bob_);
  // Bob approves at time 1 and is passed first, so an order by time or by input would give Bob
  // before Alice.
  auto v = view({review(bob_, "approve", current_, {"web"}, 1),
                 review(alice_, "approve", current_, {"web"}, 2)});
  ASSERT_EQ(v.requirements.size(), 1u);
  EXPECT_EQ(v.requirements[0].satisfied_by, (std::vector<std::string>{"Alice", "Bob"}));
}

}  // namespace
}  // namespace td::api::mgmt::change_sets
