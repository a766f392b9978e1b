#include "td-api/views/connection_runs.hpp"

#include "td-core/record/core.hpp"

namespace td::api::views {

td::Result<Effect, core::ReadError> read_connection_run_effect(const boost::json::value& stored) {
  return core::from_json<Effect>(stored);
}

ConnectionRun build_connection_run_view(const store::ConnectionRunRecord& row,
                                        const ActorMap& actors) {
  auto effect = read_connection_run_effect(row.effect);
  return ConnectionRun{.id = row.id,
                       .trigger = row.trigger,
                       .state = row.state,
                       .effect = effect ? std::move(*effect) : Effect{},
                       .exceeded = row.exceeded,
                       .approver = row.approver,
                       .error = row.error,
                       .created_by = resolve_actor(actors, row.created_by),
                       .created_at = row.created_at,
                       .decided_by = resolve_actor(actors, row.decided_by),
                       .decided_at = row.decided_at,
                       .target_set = row.target_set};
}

td::Result<std::vector<ConnectionRun>, ApiError> load_connection_run_views(
    store::Tx& tx, const std::vector<store::ConnectionRunRecord>& rows) {
  std::vector<core::Uuid> ids;
  for (const auto& row : rows) {
    if (row.created_by) ids.push_back(*row.created_by);
    if (row.decided_by) ids.push_back(*row.decided_by);
  }
  auto actors = load_actor_map(tx, ids);
  if (!actors) return std::unexpected(std::move(actors.error()));
  std::vector<ConnectionRun> views;
  views.reserve(rows.size());
  for (const auto& row : rows) views.push_back(build_connection_run_view(row, *actors));
  return views;
}

}  // namespace td::api::views
