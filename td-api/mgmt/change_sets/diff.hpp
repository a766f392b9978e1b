#pragma once
// What a change set changes against its base revision: the file diffs, and
// on request the diffs of the rendered configurations of a sample of the
// agents it impacts (one per distinct pair of artifacts, hosts the caller
// may read only).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/queries.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/spec_overlay.hpp"

namespace td::api::mgmt::change_sets {

struct ChangeSetDiffQuery {
  std::optional<DiffFormat> format;
  std::optional<bool> rendered;
  static constexpr auto describe() {
    return core::record<ChangeSetDiffQuery>("ChangeSetDiffQuery", {},
                                            core::field("format", &ChangeSetDiffQuery::format),
                                            core::field("rendered", &ChangeSetDiffQuery::rendered));
  }
};

// The rows whose host the caller may read, in their order; each distinct
// host is decided once, in batches of at most 2000.
td::Result<std::vector<store::ChangeSetImpactRow>, ApiError> authorize_rows_by_distinct_id(
    const auth::TenantAuth& auth, std::vector<store::ChangeSetImpactRow> rows);

// What an agent of the kind would be served for the stored content, with no
// token and no secret value; an unknown kind gets the content as text.
std::string artifact_preview_text(std::string_view agent_kind, std::string_view content);

// The preview text of the stored artifact; empty without a hash or when
// no such artifact is stored.
td::Result<std::string, ApiError> load_artifact_preview_text(
    store::Tx& tx, const core::Uuid& tenant_id, std::string_view agent_kind,
    const std::optional<store::Bytes>& hash);

common::HandlerAnswer diff_change_set(auth::TenantAuth& auth, std::string_view ref,
                                      const ChangeSetDiffQuery& query);

}  // namespace td::api::mgmt::change_sets
