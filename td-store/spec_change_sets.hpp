#pragma once
// Change sets and their reviews: numbered proposals of spec edits on a base
// revision, moving through draft, in_review, merged and closed. Which
// transitions are allowed is decided by the callers and guarded by the
// table's constraints; the statements here do not check states.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/types/change_set.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

struct ChangeSetRecord {
  Uuid id;
  std::int64_t number = 0;
  std::string title;
  std::string description;
  Uuid author_id;
  std::optional<Uuid> assistant_chat_id;
  std::int64_t base_revision_id = 0;
  core::ChangeSetState state = core::ChangeSetState::draft;
  Bytes digest;
  std::optional<Bytes> validated_digest;
  std::optional<boost::json::value> validation;
  std::optional<boost::json::value> impact;
  std::optional<boost::json::value> requirements;
  std::optional<std::string> external_ref;
  std::optional<std::int64_t> reverts_revision_id;
  std::optional<std::int64_t> merged_revision_id;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::optional<Timestamp> submitted_at;
  std::optional<Timestamp> merged_at;
  std::optional<Timestamp> closed_at;
};

template <>
struct RowShape<ChangeSetRecord> {
  using T = ChangeSetRecord;
  static constexpr std::string_view table = "change_set";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("number", &T::number), col("title", &T::title),
      col("description", &T::description), col("author_id", &T::author_id),
      col("assistant_chat_id", &T::assistant_chat_id),
      col("base_revision_id", &T::base_revision_id), col("state", &T::state).text(),
      col("digest", &T::digest), col("validated_digest", &T::validated_digest),
      col("validation", &T::validation), col("impact", &T::impact),
      col("requirements", &T::requirements), col("external_ref", &T::external_ref),
      col("reverts_revision_id", &T::reverts_revision_id),
      col("merged_revision_id", &T::merged_revision_id), col("created_at", &T::created_at),
      col("updated_at", &T::updated_at), col("submitted_at", &T::submitted_at),
      col("merged_at", &T::merged_at), col("closed_at", &T::closed_at));
};

struct ChangeSetReviewRecord {
  Uuid id;
  Uuid change_set_id;
  Uuid reviewer_id;
  std::string decision;  // approve, reject, comment
  Bytes digest;
  std::vector<std::string> acting_teams;  // team slugs; "@admin" for an administrator
  std::optional<std::string> comment;
  Timestamp created_at{};
};

template <>
struct RowShape<ChangeSetReviewRecord> {
  using T = ChangeSetReviewRecord;
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("change_set_id", &T::change_set_id),
                     col("reviewer_id", &T::reviewer_id), col("decision", &T::decision),
                     col("digest", &T::digest), col("acting_teams", &T::acting_teams),
                     col("comment", &T::comment), col("created_at", &T::created_at));
};

struct ChangeSetCreate {
  Uuid id;
  std::int64_t number = 0;  // from the change_set counter
  std::string title;
  std::string description;
  Uuid author_id;
  std::optional<Uuid> assistant_chat_id;
  std::int64_t base_revision_id = 0;
  Bytes digest;
  std::optional<std::int64_t> reverts_revision_id;
};

struct ChangeSetFilter {
  std::vector<core::ChangeSetState> states;  // empty: every state
  std::optional<Uuid> author_id;
  std::optional<std::int64_t> before_number;  // keyset cursor
  std::int64_t limit = 50;
  // Only change sets that need a review by this user.
  std::optional<Uuid> reviewer_id;
  // The reviewer's teams; none lets every team requirement count.
  std::optional<std::vector<Uuid>> reviewer_team_ids;
  bool reviewer_is_admin = false;
};

struct ChangeSetReviewCreate {
  Uuid id;
  Uuid change_set_id;
  Uuid reviewer_id;
  std::string decision;
  Bytes digest;
  std::vector<std::string> acting_teams;
  std::optional<std::string> comment;
};

// --- reads --------------------------------------------------------------------------

StoreResult<std::optional<ChangeSetRecord>> select_change_set(Tx& tx, const Uuid& tenant_id,
                                                              const Uuid& change_set_id);
// The same, with the row locked until the transaction ends.
StoreResult<std::optional<ChangeSetRecord>> fetch_change_set_rows(Tx& tx, const Uuid& tenant_id,
                                                                  const Uuid& change_set_id);
StoreResult<std::optional<ChangeSetRecord>> select_change_set_by_number(Tx& tx,
                                                                        const Uuid& tenant_id,
                                                                        std::int64_t number);
// Newest number first.
StoreResult<std::vector<ChangeSetRecord>> list_change_sets(Tx& tx, const Uuid& tenant_id,
                                                           const ChangeSetFilter& filter);
StoreResult<std::vector<std::pair<std::string, std::int64_t>>> count_change_sets_by_state(
    Tx& tx, const Uuid& tenant_id);
StoreResult<std::optional<std::int64_t>> select_change_set_number_by_revision(
    Tx& tx, const Uuid& tenant_id, std::int64_t revision_id);
// (merged revision, number) of the change sets merged as any of the revisions.
StoreResult<std::vector<std::pair<std::int64_t, std::int64_t>>> select_merged_change_set_numbers(
    Tx& tx, const Uuid& tenant_id, const std::vector<std::int64_t>& revision_ids);
// Numbers of the change sets merged as revisions in (lower, upper], ascending.
StoreResult<std::vector<std::int64_t>> select_change_set_numbers_between(Tx& tx,
                                                                         const Uuid& tenant_id,
                                                                         std::int64_t lower,
                                                                         std::int64_t upper);
// Their external references, in merge order.
StoreResult<std::vector<std::string>> select_external_refs_between(Tx& tx, const Uuid& tenant_id,
                                                                   std::int64_t lower,
                                                                   std::int64_t upper);
StoreResult<std::vector<ChangeSetReviewRecord>> list_change_set_reviews(Tx& tx,
                                                                        const Uuid& tenant_id,
                                                                        const Uuid& change_set_id);
// The reviews of every listed change set, ordered by created_at, then id.
StoreResult<std::vector<ChangeSetReviewRecord>> list_change_set_reviews_of(
    Tx& tx, const Uuid& tenant_id, std::span<const Uuid> change_set_ids);
// (change set id, overlay paths) of the listed change sets that have any.
StoreResult<std::vector<std::pair<Uuid, std::int64_t>>> count_change_set_files_of(
    Tx& tx, const Uuid& tenant_id, std::span<const Uuid> change_set_ids);

// --- writes (a missing change set changes nothing) -------------------------------------

StoreResult<void> insert_change_set(Tx& tx, const Uuid& tenant_id, const ChangeSetCreate& cs);
StoreResult<void> update_change_set_text(Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id,
                                         std::optional<std::string_view> title,
                                         std::optional<std::string_view> description);
StoreResult<void> update_change_set_external_ref(Tx& tx, const Uuid& tenant_id,
                                                 const Uuid& change_set_id,
                                                 std::optional<std::string_view> external_ref);
StoreResult<void> mark_change_set_in_review(Tx& tx, const Uuid& tenant_id,
                                            const Uuid& change_set_id);
// Rebases: back to draft, submission cleared.
StoreResult<void> set_change_set_base(Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id,
                                      std::int64_t base_revision_id);
StoreResult<void> mark_change_set_closed(Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id);
StoreResult<void> mark_change_set_merged(Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id,
                                         std::int64_t merged_revision_id,
                                         const boost::json::value& requirements);
// Stores a validation's results, only while the change set's digest is
// still the validated one; the validated digest moves only when `valid`.
StoreResult<void> store_change_set_validation(Tx& tx, const Uuid& tenant_id,
                                              const Uuid& change_set_id,
                                              const boost::json::value& validation,
                                              const boost::json::value& impact,
                                              const boost::json::value& requirements, bool valid,
                                              const Bytes& validated_digest);
StoreResult<void> insert_change_set_review(Tx& tx, const Uuid& tenant_id,
                                           const ChangeSetReviewCreate& review);

}  // namespace td::store
