#include "td-store/rollouts.hpp"

#include <fmt/format.h>

#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

namespace {

constexpr std::string_view rollout_columns =
    "id, number, agent_kind::text AS agent_kind, from_revision_id, to_revision_id, policy_name, "
    "guardrails, state::text AS state, created_by, created_at, finished_at, halt_reason";

constexpr std::string_view stage_columns =
    "idx, name, selector, extract(epoch FROM bake_time)::float8 AS bake_time_secs, "
    "state::text AS state, agents_total, guardrails, started_at, finished_at, gate, waiting, "
    "approved_by, approved_at, started_by, start_reason";

constexpr std::string_view pin_columns =
    "id, selector, agent_kinds::text[] AS agent_kinds, agent_instance_id, revision_id, reason, "
    "created_by, created_at, starts_at, expires_at";

constexpr std::string_view active_states = "('running', 'paused', 'halted')";

StoreResult<RolloutStage> decode_stage_row(const Row& row) {
  RowReader r(row);
  RolloutStage s;
  s.idx = r.get<std::int32_t>("idx");
  s.name = r.get<std::string>("name");
  s.selector = r.get<boost::json::value>("selector");
  s.bake_time_secs = r.get<double>("bake_time_secs");
  s.state = r.get<std::string>("state");
  s.agents_total = r.get<std::optional<std::int32_t>>("agents_total");
  s.guardrails = r.get<std::optional<boost::json::value>>("guardrails");
  s.started_at = r.get<std::optional<Timestamp>>("started_at");
  s.finished_at = r.get<std::optional<Timestamp>>("finished_at");
  s.gate = r.get<boost::json::value>("gate");
  s.waiting = r.get<std::optional<std::string>>("waiting");
  s.approved_by = r.get<std::optional<Uuid>>("approved_by");
  s.approved_at = r.get<std::optional<Timestamp>>("approved_at");
  s.started_by = r.get<std::optional<Uuid>>("started_by");
  s.start_reason = r.get<std::optional<std::string>>("start_reason");
  if (auto st = r.status(); !st) return store_fail(st.error());
  return s;
}

StoreResult<ReleaseRecord> decode_release_row(const Row& row) {
  RowReader r(row);
  ReleaseRecord rec;
  rec.agent_kind = r.get<std::string>("agent_kind");
  rec.revision_id = r.get<std::int64_t>("revision_id");
  rec.rollout_id = r.get<std::optional<Uuid>>("rollout_id");
  rec.set_at = r.get<Timestamp>("set_at");
  rec.set_by = r.get<std::optional<Uuid>>("set_by");
  if (auto s = r.status(); !s) return store_fail(s.error());
  return rec;
}

template <class A, class B>
StoreResult<std::pair<A, B>> decode_pair(const Row& row) {
  auto a = row.get<A>(0);
  if (!a) return store_fail(std::move(a.error()));
  auto b = row.get<B>(1);
  if (!b) return store_fail(std::move(b.error()));
  return std::pair<A, B>(std::move(*a), std::move(*b));
}

StoreResult<std::optional<RolloutRecord>> select_rollout(Tx& tx, std::string_view where,
                                                         const Uuid& tenant_id,
                                                         const Param& key) {
  return decode_opt_row<RolloutRecord>(
      tx.query_opt(fmt::format("SELECT {} FROM rollout WHERE tenant_id = $1 AND {}",
                               rollout_columns, where),
                   tenant_id, key),
      decode_rollout_row);
}

}  // namespace

StoreResult<RolloutRecord> decode_rollout_row(const Row& row) {
  RowReader r(row);
  RolloutRecord rec;
  rec.id = r.get<Uuid>("id");
  rec.number = r.get<std::int64_t>("number");
  rec.agent_kind = r.get<std::string>("agent_kind");
  rec.from_revision_id = r.get<std::int64_t>("from_revision_id");
  rec.to_revision_id = r.get<std::int64_t>("to_revision_id");
  rec.policy_name = r.get<std::optional<std::string>>("policy_name");
  rec.guardrails = r.get<boost::json::value>("guardrails");
  rec.state = r.get<std::string>("state");
  rec.created_by = r.get<std::optional<Uuid>>("created_by");
  rec.created_at = r.get<Timestamp>("created_at");
  rec.finished_at = r.get<std::optional<Timestamp>>("finished_at");
  rec.halt_reason = r.get<std::optional<std::string>>("halt_reason");
  if (auto s = r.status(); !s) return store_fail(s.error());
  return rec;
}

StoreResult<PinRecord> decode_pin_row(const Row& row) {
  RowReader r(row);
  PinRecord rec;
  rec.id = r.get<Uuid>("id");
  rec.selector = r.get<std::optional<boost::json::value>>("selector");
  rec.agent_kinds = r.get<std::optional<std::vector<std::string>>>("agent_kinds");
  rec.agent_instance_id = r.get<std::optional<Uuid>>("agent_instance_id");
  rec.revision_id = r.get<std::int64_t>("revision_id");
  rec.reason = r.get<std::string>("reason");
  rec.created_by = r.get<std::optional<Uuid>>("created_by");
  rec.created_at = r.get<Timestamp>("created_at");
  rec.starts_at = r.get<Timestamp>("starts_at");
  rec.expires_at = r.get<std::optional<Timestamp>>("expires_at");
  if (auto s = r.status(); !s) return store_fail(s.error());
  return rec;
}

// --- rollouts -------------------------------------------------------------------------

StoreResult<RolloutRecord> insert_rollout(Tx& tx, const Uuid& tenant_id, const RolloutCreate& r) {
  auto row = tx.query_one(
      fmt::format("INSERT INTO rollout (id, tenant_id, number, agent_kind, from_revision_id, "
                  "to_revision_id, policy_name, guardrails, created_by) "
                  "VALUES ($1, $2, $3, $4::agent_kind, $5, $6, $7, $8, $9) RETURNING {}",
                  rollout_columns),
      r.id, tenant_id, r.number, r.agent_kind, r.from_revision_id, r.to_revision_id,
      r.policy_name, r.guardrails, r.created_by);
  if (!row) return store_fail(std::move(row.error()));
  auto rec = decode_rollout_row(*row);
  if (!rec) return rec;
  std::int32_t idx = 0;
  for (const auto& stage : r.stages) {
    if (auto s = tx.execute(
            "INSERT INTO rollout_stage (tenant_id, rollout_id, idx, name, selector, bake_time, "
            "gate) VALUES ($1, $2, $3, $4, $5, make_interval(secs => $6), $7)",
            tenant_id, r.id, idx, stage.name, stage.selector,
            static_cast<double>(stage.bake_time_secs), stage.gate);
        !s)
      return store_fail(std::move(s.error()));
    ++idx;
  }
  return rec;
}

StoreResult<std::optional<RolloutRecord>> select_rollout_by_id(Tx& tx, const Uuid& tenant_id,
                                                               const Uuid& rollout_id) {
  return select_rollout(tx, "id = $2", tenant_id, rollout_id);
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
  return decode_rows<RolloutRecord>(
      tx.query(fmt::format("SELECT {} FROM rollout WHERE tenant_id = $1 AND state IN {}",
                           rollout_columns, active_states),
               tenant_id),
      decode_rollout_row);
}

StoreResult<std::optional<RolloutRecord>> lock_active_rollout_of_kind(Tx& tx,
                                                                      const Uuid& tenant_id,
                                                                      std::string_view agent_kind) {
  return select_rollout(tx,
                        fmt::format("agent_kind = $2::agent_kind AND state IN {} FOR UPDATE",
                                    active_states),
                        tenant_id, agent_kind);
}

StoreResult<std::vector<RolloutRecord>> list_rollouts(Tx& tx, const Uuid& tenant_id,
                                                      const RolloutFilter& f) {
  return decode_rows<RolloutRecord>(
      tx.query(fmt::format("SELECT {} FROM rollout WHERE tenant_id = $1 "
                           "AND (cardinality($2::text[]) = 0 OR state::text = ANY ($2::text[])) "
                           "AND (cardinality($3::text[]) = 0 "
                           "     OR agent_kind::text = ANY ($3::text[])) "
                           "AND ($4::bigint IS NULL "
                           "     OR (from_revision_id < $4 AND $4 <= to_revision_id)) "
                           "AND ($5::bigint IS NULL OR number < $5) "
                           "ORDER BY number DESC LIMIT $6",
                           rollout_columns),
               tenant_id, f.states, f.agent_kinds, f.revision, f.before_number, f.limit),
      decode_rollout_row);
}

StoreResult<std::vector<RolloutRecord>> list_rollouts_for_summary(Tx& tx, const Uuid& tenant_id) {
  return decode_rows<RolloutRecord>(
      tx.query(fmt::format("SELECT {} FROM rollout WHERE tenant_id = $1 AND (state IN {} "
                           "OR id IN (SELECT DISTINCT ON (agent_kind) id FROM rollout "
                           "          WHERE tenant_id = $1 ORDER BY agent_kind, number DESC)) "
                           "ORDER BY number",
                           rollout_columns, active_states),
               tenant_id),
      decode_rollout_row);
}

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
  return decode_rows<RolloutStage>(
      tx.query(fmt::format("SELECT {} FROM rollout_stage WHERE tenant_id = $1 AND rollout_id = $2 "
                           "ORDER BY idx",
                           stage_columns),
               tenant_id, rollout_id),
      decode_stage_row);
}

StoreResult<std::int64_t> update_rollout_stage_state(
    Tx& tx, const Uuid& tenant_id, const Uuid& rollout_id, std::int32_t idx,
    std::string_view state, std::optional<std::int32_t> agents_total,
    const std::optional<boost::json::value>& guardrails) {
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

StoreResult<std::int64_t> record_rollout_stage_start(Tx& tx, const Uuid& tenant_id,
                                                     const Uuid& rollout_id, std::int32_t idx,
                                                     const Uuid& user_id,
                                                     std::optional<std::string_view> reason) {
  return tx.execute(
      "UPDATE rollout_stage SET started_by = $4, start_reason = $5 "
      "WHERE tenant_id = $1 AND rollout_id = $2 AND idx = $3",
      tenant_id, rollout_id, idx, user_id, reason);
}

StoreResult<std::int64_t> end_rollout_stage_bake(Tx& tx, const Uuid& tenant_id,
                                                 const Uuid& rollout_id, std::int32_t idx) {
  return tx.execute(
      "UPDATE rollout_stage SET bake_time = greatest(interval '0', "
      "now() - coalesce(started_at, now())) "
      "WHERE tenant_id = $1 AND rollout_id = $2 AND idx = $3",
      tenant_id, rollout_id, idx);
}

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
    const std::vector<Uuid>& agent_ids,
    const std::vector<std::optional<std::string>>& baselines) {
  if (agent_ids.size() != baselines.size()) {
    return store_fail(StoreError::internal(fmt::format(
        "rollout assignments: {} agents but {} baselines", agent_ids.size(), baselines.size())));
  }
  return tx.execute(
      "INSERT INTO rollout_assignment (tenant_id, rollout_id, agent_instance_id, stage_idx, "
      "baseline_health) "
      "SELECT $1, $2, x.id, $3, x.h::agent_health FROM UNNEST($4::uuid[], $5::text[]) AS x(id, h) "
      "ON CONFLICT DO NOTHING",
      tenant_id, rollout_id, stage_idx, agent_ids, baselines);
}

StoreResult<std::vector<RolloutAssignmentRecord>> select_rollout_assignments_with_times(
    Tx& tx, const Uuid& tenant_id, const Uuid& rollout_id) {
  return decode_rows<RolloutAssignmentRecord>(
      tx.query("SELECT agent_instance_id, stage_idx, assigned_at, "
               "baseline_health::text AS baseline_health FROM rollout_assignment "
               "WHERE tenant_id = $1 AND rollout_id = $2 ORDER BY stage_idx, agent_instance_id",
               tenant_id, rollout_id),
      [](const Row& row) -> StoreResult<RolloutAssignmentRecord> {
        RowReader r(row);
        RolloutAssignmentRecord rec;
        rec.agent_instance_id = r.get<Uuid>("agent_instance_id");
        rec.stage_idx = r.get<std::int32_t>("stage_idx");
        rec.assigned_at = r.get<Timestamp>("assigned_at");
        rec.baseline_health = r.get<std::optional<std::string>>("baseline_health");
        if (auto s = r.status(); !s) return store_fail(s.error());
        return rec;
      });
}

StoreResult<std::vector<RolloutAssignment>> select_rollout_assignment(
    Tx& tx, const Uuid& tenant_id, const Uuid& rollout_id,
    std::optional<std::int32_t> stage_idx) {
  return decode_rows<RolloutAssignment>(
      tx.query("SELECT agent_instance_id, stage_idx, baseline_health::text AS baseline_health "
               "FROM rollout_assignment WHERE tenant_id = $1 AND rollout_id = $2 "
               "AND ($3::int IS NULL OR stage_idx = $3) ORDER BY agent_instance_id",
               tenant_id, rollout_id, stage_idx),
      [](const Row& row) -> StoreResult<RolloutAssignment> {
        RowReader r(row);
        RolloutAssignment rec;
        rec.agent_instance_id = r.get<Uuid>("agent_instance_id");
        rec.stage_idx = r.get<std::int32_t>("stage_idx");
        rec.baseline_health = r.get<std::optional<std::string>>("baseline_health");
        if (auto s = r.status(); !s) return store_fail(s.error());
        return rec;
      });
}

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

StoreResult<std::vector<std::pair<Uuid, Uuid>>> list_active_assignment_rollouts(
    Tx& tx, const Uuid& tenant_id) {
  return decode_rows<std::pair<Uuid, Uuid>>(
      tx.query(fmt::format("SELECT ra.agent_instance_id, ra.rollout_id "
                           "FROM rollout_assignment ra JOIN rollout r "
                           "ON r.tenant_id = ra.tenant_id AND r.id = ra.rollout_id "
                           "WHERE ra.tenant_id = $1 AND r.state IN {}",
                           active_states),
               tenant_id),
      decode_pair<Uuid, Uuid>);
}

// --- releases and pins ------------------------------------------------------------------

StoreResult<std::vector<ReleaseRecord>> list_releases(Tx& tx, const Uuid& tenant_id) {
  // Qualified: a bare name would sort by the text alias, alphabetically.
  return decode_rows<ReleaseRecord>(
      tx.query("SELECT agent_kind::text AS agent_kind, revision_id, rollout_id, set_at, set_by "
               "FROM release WHERE tenant_id = $1 ORDER BY release.agent_kind",
               tenant_id),
      decode_release_row);
}

StoreResult<std::optional<std::int64_t>> select_release_by_agent_kind(
    Tx& tx, const Uuid& tenant_id, std::string_view agent_kind) {
  return decode_opt_row<std::int64_t>(
      tx.query_opt("SELECT revision_id FROM release "
                   "WHERE tenant_id = $1 AND agent_kind = $2::agent_kind",
                   tenant_id, agent_kind),
      [](const Row& row) { return row.get<std::int64_t>(0); });
}

StoreResult<std::int64_t> set_release(Tx& tx, const Uuid& tenant_id, std::string_view agent_kind,
                                      std::int64_t revision_id, std::optional<Uuid> rollout_id,
                                      std::optional<Uuid> user_id) {
  return tx.execute(
      "UPDATE release SET revision_id = $3, rollout_id = $4, set_by = $5, set_at = now() "
      "WHERE tenant_id = $1 AND agent_kind = $2::agent_kind",
      tenant_id, agent_kind, revision_id, rollout_id, user_id);
}

StoreResult<PinRecord> insert_pin(Tx& tx, const Uuid& tenant_id, const PinCreate& p) {
  auto row = tx.query_one(
      fmt::format("INSERT INTO pin (id, tenant_id, selector, agent_kinds, agent_instance_id, "
                  "revision_id, reason, created_by, starts_at, expires_at) "
                  "VALUES ($1, $2, $3, $4::text[]::agent_kind[], $5, $6, $7, $8, "
                  "coalesce($9, now()), $10) RETURNING {}",
                  pin_columns),
      p.id, tenant_id, p.selector, p.agent_kinds, p.agent_instance_id, p.revision_id, p.reason,
      p.created_by, p.starts_at, p.expires_at);
  if (!row) return store_fail(std::move(row.error()));
  return decode_pin_row(*row);
}

StoreResult<std::optional<PinRecord>> select_pin(Tx& tx, const Uuid& tenant_id,
                                                 const Uuid& pin_id) {
  return decode_opt_row<PinRecord>(
      tx.query_opt(
          fmt::format("SELECT {} FROM pin WHERE tenant_id = $1 AND id = $2", pin_columns),
          tenant_id, pin_id),
      decode_pin_row);
}

StoreResult<std::int64_t> delete_pin_by_id(Tx& tx, const Uuid& tenant_id, const Uuid& pin_id) {
  return tx.execute("DELETE FROM pin WHERE tenant_id = $1 AND id = $2", tenant_id, pin_id);
}

StoreResult<std::vector<PinRecord>> list_pins(Tx& tx, const Uuid& tenant_id) {
  return decode_rows<PinRecord>(
      tx.query(fmt::format("SELECT {} FROM pin WHERE tenant_id = $1 "
                           "ORDER BY created_at DESC, id DESC",
                           pin_columns),
               tenant_id),
      decode_pin_row);
}

StoreResult<std::vector<PinRecord>> list_active_pins(Tx& tx, const Uuid& tenant_id) {
  return decode_rows<PinRecord>(
      tx.query(fmt::format("SELECT {} FROM pin WHERE tenant_id = $1 AND starts_at <= now() "
                           "AND (expires_at IS NULL OR expires_at > now()) "
                           "ORDER BY (agent_instance_id IS NULL), created_at DESC, id DESC",
                           pin_columns),
               tenant_id),
      decode_pin_row);
}

}  // namespace td::store
