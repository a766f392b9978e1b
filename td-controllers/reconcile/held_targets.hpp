#pragma once
// Applying a held target-set run that an approver accepts: the held list
// is planned again against the present state and written as the set's next
// version; the answer is the run's effect, with the version written.
//
// The effect is the connection-run record of the API views, so this lives
// above them.

#include <cstdint>
#include <optional>
#include <string>

#include "td-api/views/connection_runs.hpp"
#include "td-core/uuid.hpp"
#include "td-render/lib.hpp"
#include "td-render/reconcile/targets.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-store/connections.hpp"
#include "td-store/pg/db.hpp"

namespace td::controllers {

struct HeldRunError {
  enum class Kind {
    Internal,  // the run cannot be applied as it is ("not a target set run", ...)
    Conflict,  // the set is gone: code "targets.gone"
    Store,     // a statement failed
  };
  Kind kind = Kind::Internal;
  std::string code;  // of a conflict
  std::string message;
  std::optional<store::StoreError> store;  // of Kind::Store
};

// The planned effect as a connection run records it.
api::views::Effect target_set_run_effect(const render::TargetSetPlan& plan, std::string set);

// Applies the held run (its `target_set` and its payload's `targets` list)
// on the caller's transaction. The guards the new plan trips are not
// checked again: the approver's decision stands. Nothing is written when
// it fails; the caller records the run as applied with the effect.
td::Result<api::views::Effect, HeldRunError> apply_held_target_set_run(
    render::SpecTreeCache& cache, store::Tx& tx, const core::Uuid& tenant,
    const store::ConnectionRecord& connection, const store::ConnectionRunRecord& run,
    const render::PlanRendering& rendering);

}  // namespace td::controllers
