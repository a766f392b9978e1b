/*
 * Supports run notifications with three queries: a check for unfinished runs, a list of finished
 * runs awaiting notice, and a claim that sets notified_at and so takes the run off that list.
 */
#include "td-store/suite_notify.hpp"

#include <string>

#include "td-store/pg/rows.hpp"

namespace td::store {

StoreResult<bool> has_open_suite_runs(Tx& tx, const Uuid& tenant) {
  auto open = tx.query_value<bool>(
      "SELECT EXISTS (SELECT 1 FROM suite_run WHERE tenant_id = $1 AND state <> 'finished')",
      tenant);
  if (!open) return store_fail(std::move(open.error()));
  return *open;
}

StoreResult<std::vector<Uuid>> select_unnotified_suite_runs(Tx& tx, const Uuid& tenant,
                                                            std::int64_t limit) {
  // This read locks nothing, so two callers may list the same run; mark_suite_run_notified decides
  // which of them gets it.
  auto ids = decode_column<Uuid>(
      tx.query("SELECT id FROM suite_run WHERE tenant_id = $1 AND state = 'finished' "
               "AND notified_at IS NULL AND suite_name IS NOT NULL "
               "ORDER BY finished_at, id LIMIT $2",
               tenant, limit));
  if (!ids) return store_fail(std::move(ids.error()));
  return std::move(*ids);
}

StoreResult<std::optional<SuiteRunRecord>> mark_suite_run_notified(Tx& tx, const Uuid& tenant,
                                                                   const Uuid& run_id) {
  // RETURNING gives the row as it is after the update, so the record already carries its
  // notified_at.
  static const std::string sql =
      "UPDATE suite_run SET notified_at = now() WHERE tenant_id = $1 AND id = $2 "
      "AND state = 'finished' AND notified_at IS NULL RETURNING " +
      select_list<SuiteRunRecord>();
  return decode_opt_row<SuiteRunRecord>(tx.query_opt(sql, tenant, run_id));
}

}  // namespace td::store
