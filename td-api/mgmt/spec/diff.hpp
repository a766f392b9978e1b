#pragma once
// The file-level diff between the spec trees of two revisions: one entry
// per path whose text differs, in byte order of the paths, as JSON
// (SpecDiff) or as the concatenated unified diff (text/x-diff).

#include <optional>
#include <string>

#include "td-api/mgmt/spec/records.hpp"
#include "td-api/mgmt/spec/revision.hpp"
#include "td-core/api/queries.hpp"

namespace td::api::mgmt::spec {

struct SpecDiffSides {
  RevisionSnapshot from;
  RevisionSnapshot to;
};

// In the request's transaction: resolves `from`, then `to` (the first
// failure answers), and reads both trees.
td::Result<SpecDiffSides, ApiError> load_spec_diff_sides(store::Tx& tx, const core::Uuid& tenant_id,
                                                         const SpecDiffQuery& query);

// The entries and their concatenated unified text; `rendered` stays empty.
struct SpecDiffResult {
  SpecDiff diff;
  std::string combined;
};
SpecDiffResult build_spec_diff(const RevisionSnapshot& from, const RevisionSnapshot& to);

// The answer of GET /api/v1/spec/diff after the commit: the SpecDiff as
// JSON (no format, or "json") or the combined text as text/x-diff.
SpecAnswer diff_spec_revisions(const SpecDiffSides& sides, std::optional<DiffFormat> format);

}  // namespace td::api::mgmt::spec
