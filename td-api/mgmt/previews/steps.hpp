#pragma once
// The steps every preview shares: the base (a change set, or a revision
// with the request's file writes), the changed tree (the cached tree at the
// base, copied, with the readable writes laid over it) and the target (an
// agent, or a host and agent kind, that the caller may read).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error.hpp"
#include "td-api/mgmt/previews/service.hpp"
#include "td-core/api/previews.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/result.hpp"
#include "td-render/lib.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/inventory.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::previews {

template <class T>
using ApiResult = td::Result<T, ApiError>;

struct ResolvedBase {
  std::int64_t revision = 0;
  ChangeFiles changes;
  bool from_change_set = false;
  std::optional<core::Uuid> change_set_id;
};

struct PreviewTree {
  render::SharedSpecTree tree;                // a fresh copy with the changes applied
  render::SharedSpecTree base;                // shared with the tree cache
  std::vector<core::Diagnostic> diagnostics;  // of changed files that do not read, path order
};

struct ResolvedTarget {
  std::optional<render::AgentRenderContext> agent;  // for a target given by agent id
  store::HostRecord host;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::optional<std::string> agent_version;  // normalised

  // What rendering and composition know of the target.
  render::AgentRenderContext render_context() const;
};

// A change set's base and files, else the request's revision (the head
// when none is given) and writes (the last write of a path counts).
ApiResult<ResolvedBase> resolve_preview_base(const auth::TenantAuth& auth, store::Tx& tx,
                                             const PreviewReq& request);

ApiResult<PreviewTree> load_revision_spec_tree(const auth::TenantAuth& auth, store::Tx& tx,
                                               const ChangeFiles& changes, std::int64_t revision);

// A copy of the base with each path put (a parsed file) or removed (null),
// the index rebuilt. The base is never changed.
render::SharedSpecTree apply_spec_overlay(
    const spec::SpecTree& base,
    const std::map<std::string, std::shared_ptr<const spec::SpecObjectFile>, std::less<>>& overlay);

// A host the caller may not read is answered as a missing one.
ApiResult<ResolvedTarget> resolve_render_target(const auth::TenantAuth& auth, store::Tx& tx,
                                                const TargetReq& target);

// A version read leniently, in its normal form; none when it does not read.
std::optional<std::string> normalise_agent_version(const std::optional<std::string>& text);

}  // namespace td::api::mgmt::previews
