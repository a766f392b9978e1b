#pragma once
// The reconcile step: for every agent of a tenant, the revision it shall
// run, its configuration rendered at that revision and stored, and its
// desired state written; its managed flags kept, and the class defaults of
// class-mode tokens refreshed. One transaction per pass; each distinct
// render key is rendered once, on a bounded set of threads while the
// transaction waits, and a pass over an unchanged tenant writes no row.

#include <cstddef>
#include <cstdint>
#include <string>

#include "td-controllers/context.hpp"
#include "td-controllers/reconcile/key_memo.hpp"
#include "td-render/lib.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-store/pg/db.hpp"

namespace td::controllers {

struct ReconcileSummary {
  std::uint64_t agents = 0;         // loaded
  std::uint64_t renders = 0;        // distinct render keys rendered
  std::uint64_t changed = 0;        // agents whose desired state was written
  std::uint64_t render_errors = 0;  // agents whose rendering failed

  friend bool operator==(const ReconcileSummary&, const ReconcileSummary&) = default;
};

struct ReconcileOptions {
  render::SpecTreeCache* trees = &render::process_spec_tree_cache();
  std::string agent_base_url;
  const render::RendererTable* renderers = &render::builtin_renderers();
  // Render keys kept from pass to pass; none: every key is computed.
  RenderKeyMemo* keys = &process_render_key_memo();
  // Threads rendering one pass's distinct keys (at least 1).
  std::size_t render_threads = 4;
};

StoreResult<ReconcileSummary> reconcile_tenant(const store::StorePool& pool, const Uuid& tenant,
                                               const ReconcileOptions& options);

// The controller's reconcile step over `reconcile_tenant`, on the blocking
// pool; its result is the pass's number of distinct render keys.
ReconcileStep make_reconcile_step(ReconcileOptions options);

}  // namespace td::controllers
