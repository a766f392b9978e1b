/*
 * Reads and writes the rows that decide which revision an agent gets: rollouts, their stages and
 * assignments, releases and pins. Statements run in the caller's transaction, and most reads pass
 * SQL from FROM onwards to helpers that decode a row type by its RowShape. Updates do not check
 * the state a row was in, so judging a transition is the caller's task, helped by the locking
 * selects. Stages and assignments hang on their rollout by tenant and rollout id, so the rollout
 * is inserted first.
 */
#include "td-store/rollouts.hpp"

#include <fmt/format.h>

#include "td-store/json_text.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

namespace {

// Spliced into the SQL as text wherever active rollouts are meant, so the readers below agree on
// the meaning. A paused or halted rollout is still active; a completed or aborted one is not.
constexpr std::string_view active_states = "('running', 'paused', 'halted')";

// Decodes by position, so the SELECT must list its columns in the order A, B.
template <class A, class B>
StoreResult<std::pair<A, B>> decode_pair(const Row& row) {
  auto a = row.get<A>(0);
  if (!a) return store_fail(std::move(a.error()));
  auto b = row.get<B>(1);
  if (!b) return store_fail(std::move(b.error()));
  return std::pair<A, B>(std::move(*a), std::move(*b));
}

// The where text becomes part of the statement, so pass fixed SQL only and refer to the key as $2.
// It ends the statement, which is why callers can append FOR UPDATE to it.
StoreResult<std::optional<RolloutRecord>> select_rollout(Tx& tx, std::string_view where,
                                                         const Uuid& tenant_id, const Param& key) {
  return query_opt_row<RolloutRecord>(
      tx, fmt::format("FROM rollout WHERE tenant_id = $1 AND {}", where), tenant_id, key);
}

}  // namespace

// --- rollouts -------------------------------------------------------------------------

StoreResult<RolloutRecord> insert_rollout(Tx& tx, const Uuid& tenant_id, const RolloutCreate& r) {
  // Built once, on the first call. State and created_at are not among the inserted columns, so the
  // database fills them in, and RETURNING brings them back for the record.
  static const std::string sql =
      "INSERT INTO rollout (id, tenant_id, number, agent_kind, from_revision_id, "
      "to_revision_id, policy_name, guardrails, created_by) "
      "VALUES ($1, $2, $3, $4::agent_kind, $5, $6, $7, $8, $9) RETURNING " +
      select_list<RolloutRecord>();
  auto row = tx.query_one(sql, r.id, tenant_id, r.number, r.agent_kind, r.from_revision_id,
                          r.to_revision_id, r.policy_name, r.guardrails, r.created_by);
  if (!row) return store_fail(std::move(row.error()));
  auto rec = decode_row<RolloutRecord>(*row);
  if (!rec) return rec;
  std::int32_t idx = 0;
  for (const auto& stage : r.stages) {
    // Stages are numbered by their place in the list: three stages get 0, 1 and 2. The bake time
    // is stored as an interval, so 5400 seconds becomes 01:30:00 and RolloutStage reads it back as
    // 5400. A failure here comes after the rollout row was written, so the caller must abandon the
    // transaction.
    if (auto s = tx.execute(
            "INSERT INTO rollout_stage (tenant_id, rollout_id, idx, name, selector, bake_time, "
            "gate) VALUES ($1, $2, $3, $4, $5::json, make_interval(secs => $6), $7::json)",
            tenant_id, r.id, idx, stage.name, json_column_text(stage.selector),
            static_cast<double>(stage.bake_time_secs), json_column_text(stage.gate));
        !s)
      return store_fail(std::move(s.error()));
    ++idx;
  }
  return rec;
}

StoreResult<std::optional<RolloutRecord>> select_rollout_by_id(Tx& tx, const Uuid& tenant_id,
                                                               const Uuid& rollout_id) {
  return find_tenant_row<RolloutRecord>(tx, tenant_id, rollout_id);
}

StoreResult<std::optional<RolloutRecord>> lock_rollout(Tx& tx, const Uuid& tenant_id,
                                                       const Uuid& rollout_id) {
  return select_rollout(tx, "id = $2 FOR UPDATE", tenant_id, rollout_id);
}

StoreResult<std::optional<RolloutRecord>> select_rollout_by_number(Tx& tx, const Uuid& tenant_id,
                                                                   std::int64_t number) {
  return select_rollout(tx, "number = $2", tenant_id, number);
}

StoreResult<std::vector<RolloutRecord>> fetch_rollout_rows(Tx& tx, const Uuid& tenant_id) {
  return query_rows<RolloutRecord>(
      tx, fmt::format("FROM rollout WHERE tenant_id = $1 AND state IN {}", active_states),
      tenant_id);
}

// Without an active rollout there is no row to lock, so an empty answer does not keep another
// transaction from inserting one.
StoreResult<std::optional<RolloutRecord>> lock_active_rollout_of_kind(Tx& tx, const Uuid& tenant_id,
                                                                      core::AgentKind agent_kind) {
  return select_rollout(
      tx, fmt::format("agent_kind = $2::agent_kind AND state IN {} FOR UPDATE", active_states),
      tenant_id, agent_kind);
}

// An empty list or a missing value switches its condition off. A rollout from revision 10 to 12
// matches the filter revisions 11 and 12 but not 10. For the next page, pass the last number
// received as before_number: 40 continues with the numbers below 40.
StoreResult<std::vector<RolloutRecord>> list_rollouts(Tx& tx, const Uuid& tenant_id,
                                                      const RolloutFilter& f) {
  return query_rows<RolloutRecord>(
      tx,
      "FROM rollout WHERE tenant_id = $1 "
      "AND (cardinality($2::text[]) = 0 OR state::text = ANY ($2::text[])) "
      "AND (cardinality($3::text[]) = 0 "
      "     OR agent_kind::text = ANY ($3::text[])) "
      "AND ($4::bigint IS NULL "
      "     OR (from_revision_id < $4 AND $4 <= to_revision_id)) "
      "AND ($5::bigint IS NULL OR number < $5) "
      "ORDER BY number DESC LIMIT $6",
      tenant_id, f.states, f.agent_kinds, f.revision, f.before_number, f.limit);
}

// DISTINCT ON keeps the first row per kind, and number DESC makes that the newest. With telegraf
// rollouts 3 completed and 7 running, and vector rollouts 2 completed and 5 aborted, the answer is
// 5, 7; rollout 7 meets both conditions but appears once.
StoreResult<std::vector<RolloutRecord>> list_rollouts_for_summary(Tx& tx, const Uuid& tenant_id) {
  return query_rows<RolloutRecord>(
      tx,
      fmt::format("FROM rollout WHERE tenant_id = $1 AND (state IN {} "
                  "OR id IN (SELECT DISTINCT ON (agent_kind) id FROM rollout "
                  "          WHERE tenant_id = $1 ORDER BY agent_kind, number DESC)) "
                  "ORDER BY number",
                  active_states),
      tenant_id);
}

// The state arrives as text and is cast, so a name the enum lacks fails the statement. Unlike a
// stage's finish time, this one is stamped afresh when a finished state is set again.
StoreResult<std::int64_t> update_rollout_state(Tx& tx, const Uuid& tenant_id,
                                               const Uuid& rollout_id, std::string_view state,
                                               std::optional<std::string_view> halt_reason) {
  return tx.execute(
      "UPDATE rollout SET state = $3::rollout_state, halt_reason = $4, "
      "finished_at = CASE WHEN $3 IN ('completed', 'aborted') THEN now() ELSE NULL END "
      "WHERE tenant_id = $1 AND id = $2",
      tenant_id, rollout_id, state, halt_reason);
}

// --- stages -----------------------------------------------------------------------------

StoreResult<std::vector<RolloutStage>> list_rollout_stages(Tx& tx, const Uuid& tenant_id,
                                                           const Uuid& rollout_id) {
  // Stages are inserted without gaps from 0, so in this order a stage's position in the vector
  // equals its idx.
  return query_rows<RolloutStage>(
      tx, "FROM rollout_stage WHERE tenant_id = $1 AND rollout_id = $2 ORDER BY idx", tenant_id,
      rollout_id);
}

// The coalesce calls mean that a stored total or guardrails value cannot be cleared here. A stage
// set to running at 10:00 and again at 11:00 keeps the 10:00 start. Going back to running also
// leaves finished_at in place, and a stage skipped while pending gets a finish time but no start.
StoreResult<std::int64_t> update_rollout_stage_state(
    Tx& tx, const Uuid& tenant_id, const Uuid& rollout_id, std::int32_t idx, core::StageState state,
    std::optional<std::int32_t> agents_total, const std::optional<boost::json::value>& guardrails) {
  return tx.execute(
      "UPDATE rollout_stage SET state = $4::rollout_stage_state, "
      "agents_total = coalesce($5::int, agents_total), "
      "guardrails = coalesce($6::jsonb, guardrails), "
      "started_at = CASE WHEN $4 = 'running' THEN coalesce(started_at, now()) "
      "ELSE started_at END, "
      "finished_at = CASE WHEN $4 IN ('passed', 'breached', 'skipped') "
      "THEN coalesce(finished_at, now()) ELSE finished_at END "
      "WHERE tenant_id = $1 AND rollout_id = $2 AND idx = $3",
      tenant_id, rollout_id, idx, state, agents_total, guardrails);
}

// Here a missing value is written as null and so clears the old one, unlike the totals in
// update_rollout_stage_state.
StoreResult<std::int64_t> set_rollout_stage_waiting(Tx& tx, const Uuid& tenant_id,
                                                    const Uuid& rollout_id, std::int32_t idx,
                                                    std::optional<std::string_view> waiting) {
  return tx.execute(
      "UPDATE rollout_stage SET waiting = $4 "
      "WHERE tenant_id = $1 AND rollout_id = $2 AND idx = $3",
      tenant_id, rollout_id, idx, waiting);
}

StoreResult<std::int64_t> approve_rollout_stage(Tx& tx, const Uuid& tenant_id,
                                                const Uuid& rollout_id, std::int32_t idx,
                                                const Uuid& user_id) {
  return tx.execute(
      "UPDATE rollout_stage SET approved_by = $4, approved_at = now() "
      "WHERE tenant_id = $1 AND rollout_id = $2 AND idx = $3",
      tenant_id, rollout_id, idx, user_id);
}

// Records who started the stage and why; the state and started_at are left to
// update_rollout_stage_state.
StoreResult<std::int64_t> record_rollout_stage_start(Tx& tx, const Uuid& tenant_id,
                                                     const Uuid& rollout_id, std::int32_t idx,
                                                     const Uuid& user_id,
                                                     std::optional<std::string_view> reason) {
  return tx.execute(
      "UPDATE rollout_stage SET started_by = $4, start_reason = $5 "
      "WHERE tenant_id = $1 AND rollout_id = $2 AND idx = $3",
      tenant_id, rollout_id, idx, user_id, reason);
}

// A one-hour bake ended 20 minutes after the start is stored as 20 minutes. The lower bound of
// zero matters because now() is the start of this transaction and may lie before a started_at
// written by a later one.
StoreResult<std::int64_t> end_rollout_stage_bake(Tx& tx, const Uuid& tenant_id,
                                                 const Uuid& rollout_id, std::int32_t idx) {
  return tx.execute(
      "UPDATE rollout_stage SET bake_time = greatest(interval '0', "
      "now() - coalesce(started_at, now())) "
      "WHERE tenant_id = $1 AND rollout_id = $2 AND idx = $3",
      tenant_id, rollout_id, idx);
}

// The condition sits in FILTER and not in WHERE, so a stage with assigned agents but none done
// still appears, with 0. A stage without assignments is absent. A null applied_artifact never
// equals the desired one, so that agent is not counted.
StoreResult<std::vector<std::pair<std::int32_t, std::int64_t>>> count_rollout_stage_progress(
    Tx& tx, const Uuid& tenant_id, const Uuid& rollout_id, std::int64_t revision_id) {
  return decode_rows<std::pair<std::int32_t, std::int64_t>>(
      tx.query("SELECT ra.stage_idx, count(*) FILTER (WHERE a.desired_revision_id = $3 "
               "AND a.applied_artifact = a.desired_artifact) AS done "
               "FROM rollout_assignment ra "
               "JOIN agent_instance a ON a.tenant_id = ra.tenant_id "
               "AND a.id = ra.agent_instance_id "
               "WHERE ra.tenant_id = $1 AND ra.rollout_id = $2 "
               "GROUP BY ra.stage_idx ORDER BY ra.stage_idx",
               tenant_id, rollout_id, revision_id),
      decode_pair<std::int32_t, std::int64_t>);
}

// --- assignments ----------------------------------------------------------------------

StoreResult<std::int64_t> insert_rollout_assignments(
    Tx& tx, const Uuid& tenant_id, const Uuid& rollout_id, std::int32_t stage_idx,
    const std::vector<Uuid>& agent_ids, const std::vector<std::optional<std::string>>& baselines) {
  // UNNEST pads the shorter list with nulls, so a mismatch must be caught here: 3 agents with 2
  // baselines would store the third agent without a baseline and raise no error.
  if (agent_ids.size() != baselines.size()) {
    return store_fail(StoreError::internal(fmt::format(
        "rollout assignments: {} agents but {} baselines", agent_ids.size(), baselines.size())));
  }
  // UNNEST pairs the lists by position. Agents skipped by the conflict rule are not counted, so
  // the result may be smaller than the list.
  return tx.execute(
      "INSERT INTO rollout_assignment (tenant_id, rollout_id, agent_instance_id, stage_idx, "
      "baseline_health) "
      "SELECT $1, $2, x.id, $3, x.h::agent_health FROM UNNEST($4::uuid[], $5::text[]) AS x(id, h) "
      "ON CONFLICT DO NOTHING",
      tenant_id, rollout_id, stage_idx, agent_ids, baselines);
}

StoreResult<std::vector<RolloutAssignmentRecord>> select_rollout_assignments_with_times(
    Tx& tx, const Uuid& tenant_id, const Uuid& rollout_id) {
  return query_rows<RolloutAssignmentRecord>(
      tx,
      "FROM rollout_assignment "
      "WHERE tenant_id = $1 AND rollout_id = $2 ORDER BY stage_idx, agent_instance_id",
      tenant_id, rollout_id);
}

// Without a stage the rows of all stages come back mixed, since the order is by agent alone. The
// int cast gives a null parameter its type.
StoreResult<std::vector<RolloutAssignment>> select_rollout_assignment(
    Tx& tx, const Uuid& tenant_id, const Uuid& rollout_id, std::optional<std::int32_t> stage_idx) {
  return query_rows<RolloutAssignment>(
      tx,
      "FROM rollout_assignment WHERE tenant_id = $1 AND rollout_id = $2 "
      "AND ($3::int IS NULL OR stage_idx = $3) ORDER BY agent_instance_id",
      tenant_id, rollout_id, stage_idx);
}

// Paused and halted rollouts count too, so their agents keep the target revision while the rollout
// stands still.
StoreResult<std::vector<std::pair<Uuid, std::int64_t>>> list_active_assignment_revisions(
    Tx& tx, const Uuid& tenant_id) {
  return decode_rows<std::pair<Uuid, std::int64_t>>(
      tx.query(fmt::format("SELECT ra.agent_instance_id, r.to_revision_id "
                           "FROM rollout_assignment ra JOIN rollout r "
                           "ON r.tenant_id = ra.tenant_id AND r.id = ra.rollout_id "
                           "WHERE ra.tenant_id = $1 AND r.state IN {}",
                           active_states),
               tenant_id),
      decode_pair<Uuid, std::int64_t>);
}

// --- releases and pins ------------------------------------------------------------------

StoreResult<std::vector<ReleaseRecord>> list_releases(Tx& tx, const Uuid& tenant_id) {
  // Qualified: a bare name would sort by the text alias, alphabetically.
  return query_rows<ReleaseRecord>(
      tx, "FROM release WHERE tenant_id = $1 ORDER BY release.agent_kind", tenant_id);
}

StoreResult<std::optional<std::int64_t>> select_release_by_agent_kind(Tx& tx, const Uuid& tenant_id,
                                                                      core::AgentKind agent_kind) {
  return decode_opt_row<std::int64_t>(
      tx.query_opt("SELECT revision_id FROM release "
                   "WHERE tenant_id = $1 AND agent_kind = $2::agent_kind",
                   tenant_id, agent_kind),
      [](const Row& row) { return row.get<std::int64_t>(0); });
}

// Overwrites the origin as a whole: a missing rollout or user id replaces the earlier one with
// null.
StoreResult<std::int64_t> set_release(Tx& tx, const Uuid& tenant_id, core::AgentKind agent_kind,
                                      std::int64_t revision_id, std::optional<Uuid> rollout_id,
                                      std::optional<Uuid> user_id) {
  return tx.execute(
      "UPDATE release SET revision_id = $3, rollout_id = $4, set_by = $5, set_at = now() "
      "WHERE tenant_id = $1 AND agent_kind = $2::agent_kind",
      tenant_id, agent_kind, revision_id, rollout_id, user_id);
}

StoreResult<PinRecord> insert_pin(Tx& tx, const Uuid& tenant_id, const PinCreate& p) {
  // Without a start time the pin begins at the transaction's now(), so list_active_pins already
  // returns it within the same transaction, unless it has expired. The kinds travel as a text
  // array and are cast to the enum, so an unknown name fails the insert.
  static const std::string sql =
      "INSERT INTO pin (id, tenant_id, selector, agent_kinds, agent_instance_id, "
      "revision_id, reason, created_by, starts_at, expires_at) "
      "VALUES ($1, $2, $3::json, $4::text[]::agent_kind[], $5, $6, $7, $8, "
      "coalesce($9, now()), $10) RETURNING " +
      select_list<PinRecord>();
  auto row = tx.query_one(sql, p.id, tenant_id, json_column_text(p.selector), p.agent_kinds,
                          p.agent_instance_id, p.revision_id, p.reason, p.created_by, p.starts_at,
                          p.expires_at);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<PinRecord>(*row);
}

StoreResult<std::optional<PinRecord>> select_pin(Tx& tx, const Uuid& tenant_id,
                                                 const Uuid& pin_id) {
  return find_tenant_row<PinRecord>(tx, tenant_id, pin_id);
}

StoreResult<std::int64_t> delete_pin_by_id(Tx& tx, const Uuid& tenant_id, const Uuid& pin_id) {
  return tx.execute("DELETE FROM pin WHERE tenant_id = $1 AND id = $2", tenant_id, pin_id);
}

StoreResult<std::vector<PinRecord>> list_pins(Tx& tx, const Uuid& tenant_id) {
  return query_rows<PinRecord>(
      tx, "FROM pin WHERE tenant_id = $1 ORDER BY created_at DESC, id DESC", tenant_id);
}

// False sorts before true in PostgreSQL, so testing for a missing agent id puts agent pins first.
// A pin from 10:00 to 11:00 is in force at 10:00 and no longer at 11:00.
StoreResult<std::vector<PinRecord>> list_active_pins(Tx& tx, const Uuid& tenant_id) {
  return query_rows<PinRecord>(tx,
                               "FROM pin WHERE tenant_id = $1 AND starts_at <= now() "
                               "AND (expires_at IS NULL OR expires_at > now()) "
                               "ORDER BY (agent_instance_id IS NULL), created_at DESC, id DESC",
                               tenant_id);
}

}  // namespace td::store
