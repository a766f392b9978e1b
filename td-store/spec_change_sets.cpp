#include "td-store/spec_change_sets.hpp"

#include <fmt/format.h>

#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

namespace {

StoreResult<std::optional<ChangeSetRecord>> select_one(Tx& tx, std::string_view where,
                                                       const Uuid& tenant_id, const Param& key) {
  return query_opt_row<ChangeSetRecord>(
      tx, fmt::format("FROM change_set WHERE tenant_id = $1 AND {}", where), tenant_id, key);
}

using Pair = std::pair<std::int64_t, std::int64_t>;

}  // namespace

// --- reads --------------------------------------------------------------------------

StoreResult<std::optional<ChangeSetRecord>> select_change_set(Tx& tx, const Uuid& tenant_id,
                                                              const Uuid& change_set_id) {
  return find_tenant_row<ChangeSetRecord>(tx, tenant_id, change_set_id);
}

StoreResult<std::optional<ChangeSetRecord>> fetch_change_set_rows(Tx& tx, const Uuid& tenant_id,
                                                                  const Uuid& change_set_id) {
  return select_one(tx, "id = $2 FOR UPDATE", tenant_id, change_set_id);
}

StoreResult<std::optional<ChangeSetRecord>> select_change_set_by_number(Tx& tx,
                                                                        const Uuid& tenant_id,
                                                                        std::int64_t number) {
  return select_one(tx, "number = $2", tenant_id, number);
}

StoreResult<std::vector<ChangeSetRecord>> list_change_sets(Tx& tx, const Uuid& tenant_id,
                                                           const ChangeSetFilter& filter) {
  // The needs-review condition: in review, not the reviewer's own, some
  // requirement the reviewer can satisfy that no current approval (the
  // latest review of each reviewer on the current digest) satisfies yet,
  // and no approve or reject of the reviewer's own on the current digest.
  static const std::string sql = select_sql<ChangeSetRecord>(
      R"sql(FROM change_set cs
WHERE cs.tenant_id = $1
  AND (cardinality($2::text[]) = 0 OR cs.state::text = ANY ($2::text[]))
  AND ($3::uuid IS NULL OR cs.author_id = $3)
  AND ($4::bigint IS NULL OR cs.number < $4)
  AND ($6::uuid IS NULL OR (
    cs.state = 'in_review' AND cs.author_id <> $6
    AND EXISTS (
      SELECT 1
      FROM jsonb_array_elements(CASE WHEN jsonb_typeof(cs.requirements) = 'array'
                                     THEN cs.requirements ELSE '[]'::jsonb END) AS req(r)
      WHERE ((req.r->>'kind' = 'team'
              AND ($7::uuid[] IS NULL
                   OR EXISTS (SELECT 1 FROM unnest($7::uuid[]) AS t(id)
                              WHERE t.id::text = lower(req.r->>'team_id'))))
             OR (req.r->>'kind' = 'admin' AND $8::boolean))
        AND NOT EXISTS (
          SELECT 1 FROM (
            SELECT DISTINCT ON (rv.reviewer_id) rv.decision, rv.acting_teams
            FROM change_set_review rv
            WHERE rv.tenant_id = cs.tenant_id AND rv.change_set_id = cs.id
              AND rv.digest = cs.digest
            ORDER BY rv.reviewer_id, rv.created_at DESC, rv.id DESC) latest
          WHERE latest.decision = 'approve'
            AND (CASE WHEN req.r->>'kind' = 'admin' THEN '@admin' ELSE req.r->>'team' END)
                = ANY (latest.acting_teams)))
    AND coalesce((
      SELECT own.decision FROM change_set_review own
      WHERE own.tenant_id = cs.tenant_id AND own.change_set_id = cs.id
        AND own.digest = cs.digest AND own.reviewer_id = $6
      ORDER BY own.created_at DESC, own.id DESC LIMIT 1), '') NOT IN ('approve', 'reject')))
ORDER BY cs.number DESC
LIMIT $5)sql");
  return decode_rows<ChangeSetRecord>(
      tx.query(sql, tenant_id, filter.states, filter.author_id, filter.before_number, filter.limit,
               filter.reviewer_id, filter.reviewer_team_ids, filter.reviewer_is_admin));
}

StoreResult<std::vector<std::pair<std::string, std::int64_t>>> count_change_sets_by_state(
    Tx& tx, const Uuid& tenant_id) {
  using P = std::pair<std::string, std::int64_t>;
  return decode_rows<P>(
      tx.query("SELECT state::text AS state, count(*) AS n FROM change_set WHERE tenant_id = $1 "
               "GROUP BY state ORDER BY state::text",
               tenant_id),
      [](const Row& row) -> StoreResult<P> {
        RowReader r(row);
        P p{r.get<std::string>("state"), r.get<std::int64_t>("n")};
        if (auto s = r.status(); !s) return store_fail(s.error());
        return p;
      });
}

StoreResult<std::optional<std::int64_t>> select_change_set_number_by_revision(
    Tx& tx, const Uuid& tenant_id, std::int64_t revision_id) {
  return decode_opt_row<std::int64_t>(
      tx.query_opt("SELECT number FROM change_set WHERE tenant_id = $1 AND merged_revision_id = $2",
                   tenant_id, revision_id),
      [](const Row& row) { return row.get<std::int64_t>(0); });
}

StoreResult<std::vector<std::pair<std::int64_t, std::int64_t>>> select_merged_change_set_numbers(
    Tx& tx, const Uuid& tenant_id, const std::vector<std::int64_t>& revision_ids) {
  return decode_rows<Pair>(
      tx.query("SELECT merged_revision_id, number FROM change_set "
               "WHERE tenant_id = $1 AND merged_revision_id = ANY ($2::bigint[]) "
               "ORDER BY merged_revision_id",
               tenant_id, revision_ids),
      [](const Row& row) -> StoreResult<Pair> {
        RowReader r(row);
        Pair p{r.get<std::int64_t>("merged_revision_id"), r.get<std::int64_t>("number")};
        if (auto s = r.status(); !s) return store_fail(s.error());
        return p;
      });
}

StoreResult<std::vector<std::int64_t>> select_change_set_numbers_between(Tx& tx,
                                                                         const Uuid& tenant_id,
                                                                         std::int64_t lower,
                                                                         std::int64_t upper) {
  return decode_rows<std::int64_t>(
      tx.query("SELECT number FROM change_set WHERE tenant_id = $1 "
               "AND merged_revision_id > $2 AND merged_revision_id <= $3 ORDER BY number",
               tenant_id, lower, upper),
      [](const Row& row) { return row.get<std::int64_t>(0); });
}

StoreResult<std::vector<std::string>> select_external_refs_between(Tx& tx, const Uuid& tenant_id,
                                                                   std::int64_t lower,
                                                                   std::int64_t upper) {
  return decode_rows<std::string>(
      tx.query("SELECT external_ref FROM change_set WHERE tenant_id = $1 "
               "AND merged_revision_id > $2 AND merged_revision_id <= $3 "
               "AND external_ref IS NOT NULL ORDER BY merged_revision_id",
               tenant_id, lower, upper),
      [](const Row& row) { return row.get<std::string>(0); });
}

StoreResult<std::vector<ChangeSetReviewRecord>> list_change_set_reviews(Tx& tx,
                                                                        const Uuid& tenant_id,
                                                                        const Uuid& change_set_id) {
  return query_rows<ChangeSetReviewRecord>(
      tx,
      "FROM change_set_review WHERE tenant_id = $1 AND change_set_id = $2 ORDER BY created_at, id",
      tenant_id, change_set_id);
}

StoreResult<std::vector<ChangeSetReviewRecord>> list_change_set_reviews_of(
    Tx& tx, const Uuid& tenant_id, std::span<const Uuid> change_set_ids) {
  std::vector<Uuid> ids(change_set_ids.begin(), change_set_ids.end());
  return query_rows<ChangeSetReviewRecord>(
      tx,
      "FROM change_set_review WHERE tenant_id = $1 AND change_set_id = ANY($2) "
      "ORDER BY created_at, id",
      tenant_id, ids);
}

StoreResult<std::vector<std::pair<Uuid, std::int64_t>>> count_change_set_files_of(
    Tx& tx, const Uuid& tenant_id, std::span<const Uuid> change_set_ids) {
  using P = std::pair<Uuid, std::int64_t>;
  std::vector<Uuid> ids(change_set_ids.begin(), change_set_ids.end());
  return decode_rows<P>(
      tx.query("SELECT change_set_id, count(*) AS n FROM change_set_file "
               "WHERE tenant_id = $1 AND change_set_id = ANY($2) GROUP BY change_set_id",
               tenant_id, ids),
      [](const Row& row) -> StoreResult<P> {
        RowReader r(row);
        P p{r.get<Uuid>("change_set_id"), r.get<std::int64_t>("n")};
        if (auto s = r.status(); !s) return store_fail(s.error());
        return p;
      });
}

// --- writes -------------------------------------------------------------------------

StoreResult<void> insert_change_set(Tx& tx, const Uuid& tenant_id, const ChangeSetCreate& cs) {
  return discard_count(
      tx.execute("INSERT INTO change_set (id, tenant_id, number, title, description, author_id, "
                 "assistant_chat_id, base_revision_id, digest, reverts_revision_id) "
                 "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                 cs.id, tenant_id, cs.number, cs.title, cs.description, cs.author_id,
                 cs.assistant_chat_id, cs.base_revision_id, cs.digest, cs.reverts_revision_id));
}

StoreResult<void> update_change_set_text(Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id,
                                         std::optional<std::string_view> title,
                                         std::optional<std::string_view> description) {
  return discard_count(
      tx.execute("UPDATE change_set SET title = coalesce($3, title), "
                 "description = coalesce($4, description), updated_at = now() "
                 "WHERE tenant_id = $1 AND id = $2",
                 tenant_id, change_set_id, title, description));
}

StoreResult<void> update_change_set_external_ref(Tx& tx, const Uuid& tenant_id,
                                                 const Uuid& change_set_id,
                                                 std::optional<std::string_view> external_ref) {
  return discard_count(
      tx.execute("UPDATE change_set SET external_ref = $3, updated_at = now() "
                 "WHERE tenant_id = $1 AND id = $2",
                 tenant_id, change_set_id, external_ref));
}

StoreResult<void> mark_change_set_in_review(Tx& tx, const Uuid& tenant_id,
                                            const Uuid& change_set_id) {
  return discard_count(tx.execute(
      "UPDATE change_set SET state = 'in_review', submitted_at = now(), updated_at = now() "
      "WHERE tenant_id = $1 AND id = $2",
      tenant_id, change_set_id));
}

StoreResult<void> set_change_set_base(Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id,
                                      std::int64_t base_revision_id) {
  return discard_count(tx.execute(
      "UPDATE change_set SET base_revision_id = $3, state = 'draft', submitted_at = NULL, "
      "updated_at = now() WHERE tenant_id = $1 AND id = $2",
      tenant_id, change_set_id, base_revision_id));
}

StoreResult<void> mark_change_set_closed(Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id) {
  return discard_count(
      tx.execute("UPDATE change_set SET state = 'closed', closed_at = now(), updated_at = now() "
                 "WHERE tenant_id = $1 AND id = $2",
                 tenant_id, change_set_id));
}

StoreResult<void> mark_change_set_merged(Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id,
                                         std::int64_t merged_revision_id,
                                         const boost::json::value& requirements) {
  return discard_count(tx.execute(
      "UPDATE change_set SET state = 'merged', merged_revision_id = $3, merged_at = now(), "
      "requirements = $4, updated_at = now() WHERE tenant_id = $1 AND id = $2",
      tenant_id, change_set_id, merged_revision_id, requirements));
}

StoreResult<void> store_change_set_validation(Tx& tx, const Uuid& tenant_id,
                                              const Uuid& change_set_id,
                                              const boost::json::value& validation,
                                              const boost::json::value& impact,
                                              const boost::json::value& requirements, bool valid,
                                              const Bytes& validated_digest) {
  return discard_count(tx.execute(
      "UPDATE change_set SET validation = $3, impact = $4, requirements = $5, "
      "validated_digest = CASE WHEN $6 THEN $7 ELSE validated_digest END, updated_at = now() "
      "WHERE tenant_id = $1 AND id = $2 AND digest = $7",
      tenant_id, change_set_id, validation, impact, requirements, valid, validated_digest));
}

StoreResult<void> insert_change_set_review(Tx& tx, const Uuid& tenant_id,
                                           const ChangeSetReviewCreate& review) {
  return discard_count(tx.execute(
      "INSERT INTO change_set_review (id, tenant_id, change_set_id, reviewer_id, decision, "
      "digest, acting_teams, comment) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      review.id, tenant_id, review.change_set_id, review.reviewer_id, review.decision,
      review.digest, review.acting_teams, review.comment));
}

}  // namespace td::store
