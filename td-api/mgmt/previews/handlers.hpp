#pragma once
// The four previews. Each runs on the blocking pool: the caller's tenant
// transaction holds every read and is committed before anything is
// composed or rendered; nothing is written.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/previews/service.hpp"
#include "td-core/api/change_set_records.hpp"
#include "td-core/api/previews.hpp"
#include "td-spec/compose/explain.hpp"

namespace td::api::mgmt::previews {

common::HandlerAnswer render_preview(auth::TenantAuth& auth, const ChangePreviewService& service,
                                     const PreviewReq& request);
common::HandlerAnswer explain_preview(auth::TenantAuth& auth, const PreviewReq& request);
common::HandlerAnswer impact_preview(auth::TenantAuth& auth, const ChangePreviewService& service,
                                     const PreviewReq& request);
common::HandlerAnswer validate_preview(auth::TenantAuth& auth, const ChangePreviewService& service,
                                       const PreviewReq& request);

// A rendered configuration as a person may see it: secrets drawn as
// `<secret:name@vN>` and the agent's token as a label, never a value.
std::string artifact_preview_content(core::AgentKind kind, std::string_view content,
                                     std::string_view artifact_hash,
                                     const std::vector<std::string>& secret_refs);

// "layer:web01" as "Layer/web01": split at the first colon, the kind's
// first letter upper-cased; a text without a colon is kept.
std::string provenance_object(std::string_view composed);

ProvenanceStep provenance_step_of(const spec::ExplainStep& step);

// The explanation entry: the first step wins, the others were overridden.
ExplainEntry explain_entry_of(const spec::ExplainedKey& key);

// `group_by` split at every comma, empty pieces dropped, none trimmed.
std::vector<std::string> preview_group_keys(const std::optional<std::string>& group_by);

// The findings at the requested levels (all three when none are given;
// sandbox never), and what the check covered.
ValidationResult validation_of(const ChangePreview& preview, std::size_t files,
                               const std::optional<std::vector<PreviewLevel>>& levels);

}  // namespace td::api::mgmt::previews
