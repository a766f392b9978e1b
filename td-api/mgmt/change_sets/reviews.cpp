/*
 * Answers the review list of a change set and records new reviews on it. Both handlers open a
 * tenant transaction from the caller's auth and load the change set by its reference inside that
 * transaction. A vote is checked against the change set's state, its digest and its stored
 * requirements, and those requirements decide which acting keys the review row carries. The new
 * row, its read-back and the audit event share one transaction, and the tenant event is published
 * after that has committed.
 */
#include "td-api/mgmt/change_sets/reviews.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/change_sets/change_set_view.hpp"
#include "td-api/mgmt/change_sets/submit.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/views/actors.hpp"
#include "td-api/views/review.hpp"
#include "td-api/views/reviews.hpp"
#include "td-authz/engine.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/core.hpp"

namespace td::api::mgmt::change_sets {

namespace {

// Tells create_review when holding no acting key is a refusal: only if at least one stored
// requirement passes this test.
bool is_approval_requirement(const StoredReq& req) {
  return !views::is_special_requirement_kind(req.kind);
}

// The requirement keys the caller acts for, in requirement order: "@admin"
// where it may approve as administrator, the team slug where it may approve
// for the team (and the body names the team, when it names any).
td::Result<std::vector<std::string>, ApiError> acting_keys(const auth::TenantAuth& auth,
                                                           const std::vector<StoredReq>& reqs,
                                                           const ReviewBody& body,
                                                           std::optional<core::Uuid> four_eyes) {
  std::vector<std::string> keys;
  for (const auto& req : reqs) {
    authz::AuthzResource resource;
    auth::Action action = auth::Action::review_approve;
    if (req.kind == "admin") {
      action = auth::Action::review_approve_admin;
      // The author travels with the resource so that the authorization check can apply four eyes;
      // create_review sets it only when a four_eyes requirement is stored.
      resource = authz::AuthzResource{.kind = authz::ResourceKind::Requirement,
                                      .four_eyes_author = four_eyes};
    } else if (req.kind == "team" && req.team && req.team_id) {
      // An absent list lets the caller act for every team it may approve for. A present but empty
      // list matches no slug, so only the admin key can remain.
      if (body.acting_teams &&
          std::ranges::find(*body.acting_teams, *req.team) == body.acting_teams->end())
        continue;
      resource = authz::AuthzResource::requirement(*req.team_id, four_eyes);
    } else {
      // Other kinds, and a team requirement without slug or id, give no key and no error.
      continue;
    }
    // A check that fails ends the call with its error, while a plain refusal only leaves this key
    // out.
    auto allowed = auth::check_authz_allowed(auth, action, resource);
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    if (!*allowed) continue;
    // req.team is dereferenced only for the team kind, where the branch above has required it to
    // be set.
    keys.push_back(req.kind == "admin" ? std::string(views::ADMIN_ACTING_MARK) : *req.team);
  }
  return keys;
}

}  // namespace

ChangeSetResult<std::vector<StoredReq>> decode_change_set_requirements(
    const store::ChangeSetRecord& row) {
  if (!row.requirements || row.requirements->is_null()) return std::vector<StoredReq>{};
  auto read = core::from_json<std::vector<StoredReq>>(*row.requirements);
  if (!read)
    return std::unexpected(ChangeSetError::service(
        OtherFailure{fmt::format("requirements of CS-{}: {}", row.number, read.error().detail())}));
  return std::move(*read);
}

common::HandlerAnswer list_reviews(auth::TenantAuth& auth, std::string_view ref) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = load_change_set_by_ref(*tx, auth.tenant_id(), ref, false);
  if (!row) return std::unexpected(std::move(row.error()));
  auto listed = views::list_review_views(*tx, auth.tenant_id(), *row);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // The views are read through the transaction, so they are built before the commit; the answer is
  // made only if the commit succeeds.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(*listed);
}

common::HandlerAnswer create_review(auth::TenantAuth& auth, std::string_view ref,
                                    const ReviewBody& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const core::Uuid& tenant_id = auth.tenant_id();
  auto row = load_change_set_by_ref(*tx, tenant_id, ref, true);
  if (!row) return std::unexpected(std::move(row.error()));

  // The text is reused in the refusals, the stored row and the audit action, so "approve" is
  // audited as "change_set.approve".
  const std::string verb(core::enum_text(body.decision));
  if (auth.principal.is_service())
    return change_set_fail(ChangeSetError::denied("service accounts cannot review"));
  // A comment may go on any change set; votes only on one in review.
  if (body.decision != Decision::comment && row->state != core::ChangeSetState::in_review)
    return change_set_fail(
        ChangeSetError::state("only change sets in review can be approved or rejected"));
  // This stands outside the vote-only branch, so comments pass through it too.
  if (auto same = check_change_set_digest(*row, body.digest); !same)
    return change_set_fail(std::move(same.error()));
  auto reqs = decode_change_set_requirements(*row);
  if (!reqs) return change_set_fail(std::move(reqs.error()));

  // Stays empty for a comment, which is then stored and audited without acting teams.
  std::vector<std::string> keys;
  if (body.decision != Decision::comment) {
    const bool four_eyes =
        std::ranges::any_of(*reqs, [](const StoredReq& req) { return req.kind == "four_eyes"; });
    if (four_eyes && auth.principal.id() == row->author_id)
      return change_set_fail(ChangeSetError::denied("four eyes: the author cannot " + verb));
    auto acting =
        acting_keys(auth, *reqs, body, four_eyes ? std::optional(row->author_id) : std::nullopt);
    if (!acting) return std::unexpected(std::move(acting.error()));
    keys = std::move(*acting);
    // acting_keys drops a team without saying so, hence this second look: naming web and db while
    // holding only web is refused for db instead of being recorded as a narrower vote.
    if (body.acting_teams) {
      for (const auto& slug : *body.acting_teams)
        if (std::ranges::find(keys, slug) == keys.end())
          return change_set_fail(
              ChangeSetError::denied("you cannot " + verb + " for team " + slug));
    }
    // Without any approval requirement a caller with no keys may still vote, and the review is
    // stored with an empty list.
    if (keys.empty() && std::ranges::any_of(*reqs, is_approval_requirement))
      return change_set_fail(
          ChangeSetError::denied("you satisfy none of the approval requirements"));
  }

  store::ChangeSetReviewCreate review;
  review.id = core::Uuid::v7();
  review.change_set_id = row->id;
  review.reviewer_id = auth.principal.id();
  review.decision = verb;
  review.digest = row->digest;
  review.acting_teams = keys;
  review.comment = body.comment;
  if (auto inserted = db(store::insert_change_set_review(*tx, tenant_id, review)); !inserted)
    return std::unexpected(std::move(inserted.error()));
  // The view is built from a stored record, so the rows are read back and the new one is found by
  // the id generated above.
  auto reviews = db(store::list_change_set_reviews(*tx, tenant_id, row->id));
  if (!reviews) return std::unexpected(std::move(reviews.error()));
  const auto stored = std::ranges::find(*reviews, review.id, &store::ChangeSetReviewRecord::id);
  if (stored == reviews->end()) return std::unexpected(make_internal_error("review vanished"));
  auto actors = views::load_actor_map(*tx, std::optional(stored->reviewer_id));
  if (!actors) return std::unexpected(std::move(actors.error()));
  const Review answer = views::build_review_view(*stored, *row, *actors);

  boost::json::array acting;
  for (const auto& key : keys) acting.emplace_back(key);
  boost::json::object details;
  details["acting_teams"] = std::move(acting);
  // Takes the transaction over, so nothing after this may use tx. The earlier returns all leave
  // without committing.
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "change_set." + verb,
                                                     "change_set", row->id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Published only after the commit, so nobody is told of a review that was not kept.
  common::publish_tenant_event_now(*auth.state, tenant_id, "change-sets", "reviewed", row->id);
  return common::json_record_response(answer, 201);
}

}  // namespace td::api::mgmt::change_sets
