/*
 * Pins down the wording, status and code that clients see for change-set failures, and what goes
 * to the error log. Most kinds are checked through one table; a failed authorization evaluation
 * has its own test because it also logs. Wrapped service errors are compared with the shared
 * mapping's own answer instead of fixed values. The last test covers the state guard and passes
 * its failure through the same conversion.
 */
#include "td-api/mgmt/change_sets/errors.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <span>

#include "testing/frame_log.hpp"

namespace td::api::mgmt::change_sets {
namespace {

// Holds a log capture as a member, so each test starts with a fresh one and sees only the entries
// of its own run.
class ChangeSetErrors : public ::testing::Test {
 protected:
  std::vector<std::string> logged_errors() const { return frame_log_.texts(); }

  td::testing::FrameErrorLog frame_log_;
};

// Builds a finding whose message follows from its code, so findings with different codes never
// compare equal.
core::Diagnostic finding(std::string code) {
  core::Diagnostic d;
  d.level = core::Level::spec;
  d.code = std::move(code);
  d.message = "message of " + d.code;
  d.file = "hosts/a.toml";
  return d;
}

// Checks the accessor, the full answer and the text of each error in the table. A change of
// wording or code in the conversion must be repeated here.
TEST_F(ChangeSetErrors, EveryKindHasItsStatusCodeAndDetail) {
  struct Case {
    ChangeSetError error;
    ChangeSetErrorKind kind;
    std::uint16_t status;
    std::string code;
    std::string detail;
  };
  // The negative and zero revisions show that numbers are printed as given, without a range check.
  // The second path holds quotes, a backslash and a line break to exercise the escaping.
  const std::vector<Case> cases = {
      {ChangeSetError::state("change set is merged"), ChangeSetErrorKind::State, 409,
       "change_set.state", "change set is merged"},
      {ChangeSetError::digest_mismatch(), ChangeSetErrorKind::DigestMismatch, 409,
       "change_set.digest_mismatch", "the change set changed since you read it"},
      {ChangeSetError::not_validated({}), ChangeSetErrorKind::NotValidated, 422,
       "change_set.not_validated", "the current digest has no successful validation"},
      {ChangeSetError::stale_base(7, 9), ChangeSetErrorKind::StaleBase, 409,
       "change_set.stale_base", "the base r7 is not the latest revision r9; rebase"},
      {ChangeSetError::stale_base(-3, 0), ChangeSetErrorKind::StaleBase, 409,
       "change_set.stale_base", "the base r-3 is not the latest revision r0; rebase"},
      {ChangeSetError::invalid({}), ChangeSetErrorKind::Invalid, 422, "change_set.invalid",
       "validation fails against the current state"},
      {ChangeSetError::not_approved(), ChangeSetErrorKind::NotApproved, 409,
       "change_set.not_approved", "the approvals do not satisfy the requirements"},
      {ChangeSetError::denied("only the author closes"), ChangeSetErrorKind::Denied, 403,
       "authz.denied", "only the author closes"},
      {ChangeSetError::rollout_policy("a window is closed"), ChangeSetErrorKind::RolloutPolicy, 422,
       "rollout.policy", "a window is closed"},
      {ChangeSetError::rebase(), ChangeSetErrorKind::Rebase, 400, "change_set.rebase",
       "rebase onto a later existing revision"},
      {ChangeSetError::invalid_path("a/b.toml"), ChangeSetErrorKind::InvalidPath, 400,
       "spec.invalid_path", R"(invalid path "a/b.toml")"},
      {ChangeSetError::invalid_path("say \"hi\"\\\n.toml"), ChangeSetErrorKind::InvalidPath, 400,
       "spec.invalid_path", R"(invalid path "say \"hi\"\\\n.toml")"},
      {ChangeSetError::base_hash("hosts/a.toml exists"), ChangeSetErrorKind::BaseHash, 409,
       "change_set.base_hash", "hosts/a.toml exists"},
      {ChangeSetError::service(ServiceConflict{"secret.exists", "the secret exists"}),
       ChangeSetErrorKind::Service, 409, "secret.exists", "the secret exists"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output; the detail is included because several rows share a
    // code.
    SCOPED_TRACE(c.code + " " + c.detail);
    EXPECT_EQ(c.error.kind(), c.kind);
    // The conversion takes its argument by value, so c.error is copied and its text can still be
    // read below.
    const ApiError e = problem_from_change_set_error(c.error);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.title, status_title(c.status));
    // Both validation kinds are built with empty lists in the table, so no row may yield findings.
    EXPECT_TRUE(e.diagnostics.empty());
    EXPECT_EQ(e.retry_after, std::nullopt);
    // For Service the detail comes from the shared mapping and need not equal the text, so the two
    // are not compared here.
    if (c.kind != ChangeSetErrorKind::Service) {
      EXPECT_EQ(c.error.text(), c.detail);
    }
  }
  // None of the table's errors may write to the error log, client mistakes and conflicts included.
  EXPECT_TRUE(logged_errors().empty());
}

TEST_F(ChangeSetErrors, FindingsMoveIntoTheAnswerInOrder) {
  // The codes run a, c, b on purpose: an answer that sorted its findings would fail the
  // comparison.
  const std::vector<core::Diagnostic> three = {finding("spec.a"), finding("spec.c"),
                                               finding("spec.b")};
  // Both factories have the same signature, so one loop over function pointers covers the two
  // kinds that carry findings.
  for (auto make : {&ChangeSetError::not_validated, &ChangeSetError::invalid}) {
    // Passing the const list copies it, which leaves three intact for the comparison.
    const ApiError e = problem_from_change_set_error(make(three));
    EXPECT_EQ(e.status, 422);
    EXPECT_EQ(e.diagnostics, three);
  }
}

TEST_F(ChangeSetErrors, AuthorizationCauseIsLoggedNeverAnswered) {
  const ChangeSetError error = ChangeSetError::authorization_failed("policy p1 does not compile");
  // The text holds the cause, while the answer below must show only the general sentence.
  EXPECT_EQ(error.text(), "authorization: policy p1 does not compile");
  const ApiError e = problem_from_change_set_error(error);
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.code, "authz.evaluation_failed");
  EXPECT_EQ(e.detail, "authorization could not be evaluated");
  // An assertion rather than an expectation, since the next line indexes the first entry and must
  // not run on an empty log.
  ASSERT_EQ(logged_errors().size(), 1u);
  EXPECT_NE(logged_errors()[0].find("policy p1 does not compile"), std::string::npos);
}

// A wrapped service error is answered as it is everywhere else; its text
// shows in logs only.
TEST_F(ChangeSetErrors, ServiceErrorsAnswerAsEverywhereElseAndKeepTheirText) {
  auto conflict = store::StoreError::conflict("row moved");
  auto corrupt = store::StoreError::internal("bad zstd frame");
  auto database = store::StoreError::database("relation missing");
  struct Case {
    ServiceError error;
    std::string text;
  };
  // Covers each kind of store error and the other service failures. The prefixes differ by source:
  // a corrupt frame reads "corrupt stored data: ...", a catalog failure "catalog: ...".
  const std::vector<Case> cases = {
      {database, "relation missing"},
      {corrupt, "corrupt stored data: bad zstd frame"},
      {conflict, "concurrent write: row moved"},
      {secrets::SecretsError::from_db(store::StoreError::database("gone")), "gone"},
      {secrets::SecretsError::wrong_key(),
       "the secret key is missing or does not match the database"},
      {secrets::SecretsError::decrypt(), "decryption failed"},
      {secrets::SecretsError::other("no transit"), "no transit"},
      {EgressDenied{"host not allowed"}, "host not allowed"},
      {CatalogFailure{"bundle missing"}, "catalog: bundle missing"},
      {OtherFailure{"broken"}, "broken"},
      {InvalidRequest{"x.invalid", "bad x"}, "bad x"},
      {ServiceConflict{"x.conflict", "x taken"}, "x taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ChangeSetError error = ChangeSetError::service(c.error);
    EXPECT_EQ(error.text(), c.text);
    // The log is cleared before each of the two conversions, so that each capture holds the
    // entries of one call and the two can be compared.
    frame_log_.clear();
    const ApiError direct = problem_from_service_error(c.error);
    const auto direct_logs = logged_errors();
    frame_log_.clear();
    // Comparing with the direct answer keeps this test valid when the shared mapping changes, as
    // long as the wrapper adds nothing of its own.
    EXPECT_EQ(problem_from_change_set_error(error), direct);
    EXPECT_EQ(logged_errors(), direct_logs);
  }
  // The store shorthand must end in the same kind as wrapping by hand, and a store conflict must
  // answer 409.
  EXPECT_EQ(ChangeSetError::store(conflict).kind(), ChangeSetErrorKind::Service);
  EXPECT_EQ(problem_from_change_set_error(ChangeSetError::store(conflict)).status, 409);
}

TEST_F(ChangeSetErrors, OnlyMergedAndClosedChangeSetsFailTheStateGuard) {
  struct Case {
    core::ChangeSetState state;
    std::optional<std::string> detail;
  };
  // An empty detail means the guard lets the state pass.
  const std::vector<Case> cases = {
      {core::ChangeSetState::draft, std::nullopt},
      {core::ChangeSetState::in_review, std::nullopt},
      {core::ChangeSetState::merged, "change set is merged"},
      {core::ChangeSetState::closed, "change set is closed"},
  };
  for (const auto& c : cases) {
    store::ChangeSetRecord row;
    row.state = c.state;
    auto open = ensure_change_set_open(row);
    // Stops the test on a mismatch, because error() below may be read only when the guard has
    // failed.
    ASSERT_EQ(open.has_value(), !c.detail);
    if (open) continue;
    EXPECT_EQ(open.error().kind(), ChangeSetErrorKind::State);
    const ApiError e = problem_from_change_set_error(std::move(open.error()));
    EXPECT_EQ(e.status, 409);
    EXPECT_EQ(e.code, "change_set.state");
    EXPECT_EQ(e.detail, c.detail);
  }
}

}  // namespace
}  // namespace td::api::mgmt::change_sets
