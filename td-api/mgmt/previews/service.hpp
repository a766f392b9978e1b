#pragma once
// What the previews need of the change-set workflow, which lives above the
// API: the render inputs of a changed tree and the whole check of a
// proposed change. `serve` installs the controllers' implementation in the
// application state; without one the routes that need it are not offered.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/hash.hpp"
#include "td-core/selector.hpp"
#include "td-core/uuid.hpp"
#include "td-render/lib.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::previews {

// Path to the file's new content; none deletes the file. Path order.
using ChangeFiles = std::map<std::string, std::optional<std::string>, std::less<>>;

// One agent whose configuration the change affects.
struct PreviewedAgent {
  std::string agent_kind;  // kind text
  std::optional<std::string> agent_version;
  core::Uuid host_id;
  std::string host_name;
  std::optional<core::Uuid> owner_team_id;
  core::Labels labels;                         // the host's
  std::optional<core::Sha256Digest> artifact;  // none when the new render failed
};

struct ChangePreview {
  std::vector<core::Diagnostic> diagnostics;
  std::vector<PreviewedAgent> agents;
  std::vector<StoredReq> requirements;
};

struct ProposedFiles {
  std::int64_t base_revision = 0;
  ChangeFiles files;
  std::optional<core::Uuid> change_set;  // only a change set has staged secret values
};

class ChangePreviewService {
 public:
  virtual ~ChangePreviewService() = default;
  // The inputs of rendering `changed`, laid over `base`: the Secret rules
  // it declares, the latest enabled secret versions and, for a change set,
  // the values it stages for the Secrets it adds as the versions they will
  // get when it is merged.
  virtual store::StoreResult<render::RenderInputs> render_inputs(
      store::Tx& tx, const core::Uuid& tenant, const spec::SpecTree& base,
      const spec::SpecTree& changed, const std::optional<core::Uuid>& change_set) const = 0;
  // The check a change set's validation runs, over the caller's
  // transaction; writes nothing.
  virtual store::StoreResult<ChangePreview> preview_change(store::Tx& tx,
                                                           const auth::TenantAuth& auth,
                                                           const ProposedFiles& change) const = 0;
};

}  // namespace td::api::mgmt::previews
