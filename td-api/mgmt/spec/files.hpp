#pragma once
// The files of a revision with the object each holds, narrowed by the
// query (prefix, path, kind, owner, agent kind, hosts a selector matches)
// and with the extras it asks for (content, host counts, references); or,
// for one `path` and an Accept header that asks for TOML, the bare file.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "td-api/http/message.hpp"
#include "td-api/mgmt/spec/records.hpp"
#include "td-api/mgmt/spec/revision.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/selector.hpp"

namespace td::api::mgmt::spec {

// What each object refers to and what refers to it, by file path.
struct SpecReferenceIndex {
  std::map<std::string, std::vector<SpecReference>, std::less<>> uses;
  std::map<std::string, std::vector<SpecReference>, std::less<>> used_by;
};

// Builds the reference index of the revision's whole tree; called once,
// and only when the query asks for references. Its error is the answer.
using ReferenceIndexSource =
    std::function<td::Result<SpecReferenceIndex, ApiError>(std::int64_t revision)>;

// The agent kind an object has by its kind: the object's own for Layer,
// Route, Template and Attachment, taldrin-agent for Test, Monitor and
// Usage, vector for Pipeline, none otherwise.
std::optional<core::AgentKind> spec_file_agent_kind(const store::SpecFileEntryRecord& file);
// The selector of Layer, Attachment, Monitor and Usage objects, and of
// Test, Suite and Environment objects that have one; none otherwise.
std::optional<boost::json::value> spec_file_selector(const store::SpecFileEntryRecord& file);

// The entry of one file, without references.
SpecFile build_spec_file_entry(const store::SpecFileEntryRecord& file,
                               std::optional<std::int64_t> matching_hosts, bool include_content);

// The number of the tenant's hosts whose labels the selector matches.
td::Result<std::int64_t, ApiError> count_hosts_matching_selector(store::Tx& tx,
                                                                 const core::Uuid& tenant_id,
                                                                 const core::Selector& selector);

// GET /api/v1/spec/revisions/{rev}/files, in the request's transaction
// (commit it after a successful answer). `headers` are the request's.
// `references` is needed only for include_references.
SpecAnswer list_revision_files(store::Tx& tx, const core::Uuid& tenant_id, std::string_view rev,
                               const SpecFilesQuery& query, const http::Headers& headers,
                               const ReferenceIndexSource& references);

}  // namespace td::api::mgmt::spec
