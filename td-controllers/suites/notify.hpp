#pragma once
// The completion notifications of a finished suite run: the run is
// claimed (marked notified) in the same transaction that prepares its
// notifications, which commits before any request leaves; then each
// matching entry of the Suite's `notify` list is delivered once and
// audited "suite.notify". Nothing is retried.
//
// Blocking (database, name lookups, HTTP): run it on the blocking pool.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "td-api/config/ip.hpp"
#include "td-controllers/suites/delivery.hpp"
#include "td-core/result.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-secrets/key_manager.hpp"
#include "td-spec/objects/suite.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/suite_runs.hpp"

namespace td::controllers::suites {

struct NotifyInputs {
  const store::StorePool* db = nullptr;
  render::SpecTreeCache* trees = nullptr;
  secrets::KeyManagerHandle keys;  // null: secrets cannot be opened
  std::span<const api::IpNetwork> deny;
  std::chrono::milliseconds timeout = NOTIFICATION_TIMEOUT;
  std::optional<std::filesystem::path> ca_file;  // [notifications] ca_file
};

// The entries whose `on` is empty or holds the result, in list order.
std::vector<spec::SuiteNotify> select_matching_notifications(
    const std::vector<spec::SuiteNotify>& entries, std::string_view result);

// New failures, fixes and failures that stay, in the current cases' order.
SuiteRunComparison build_suite_run_comparison(const core::Uuid& previous_run,
                                              const std::vector<store::SuiteRunCaseRecord>& previous,
                                              const std::vector<store::SuiteRunCaseRecord>& current);

// Success also when nothing is sent (already claimed, not a Suite's run,
// no entry matches). An error means a database, spec tree or audit step
// failed.
Result<void> notify_finished_suite_run(const NotifyInputs& in, const core::Uuid& tenant,
                                       const core::Uuid& run_id);

}  // namespace td::controllers::suites
