#pragma once
// The checks of a change against what it refers to (connections, the
// revisions agents still receive) and the approvals it needs before it
// may be merged.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-controllers/changeset/check.hpp"
#include "td-controllers/changeset/record.hpp"
#include "td-core/types/connection.hpp"

namespace td::controllers::changeset {

struct ConnectionRef {
  std::string name;
  core::ConnectionKind kind = core::ConnectionKind::inventory;
  boost::json::value config;
};
using ConnectionsByName = std::map<std::string, ConnectionRef, std::less<>>;
// Label key to the connection that owns it.
using ConnectionLabelKeys = std::map<std::string, core::Uuid, std::less<>>;

// Changed Placements, Targets and Secrets against the connections they
// name; one finding per problem.
void check_connection_references(ChangeCheck& check, const ConnectionsByName& connections,
                                 const ConnectionLabelKeys& label_keys);

// None when the team may have a logs or metrics writer of the Grafana
// Cloud connection, else why not.
std::optional<std::string> check_cloud_writer_access(std::string_view connection,
                                                     const boost::json::value& config,
                                                     std::string_view team,
                                                     std::string_view signal);

// Whether `prefix` grants `path`: a non-empty prefix that ends at a path
// segment boundary of it, and a path without "." or ".." segments.
bool source_path_within_prefix(std::string_view path, std::string_view prefix);

// One finding per deleted Secret that an object of the revision still
// names in a `secretRef`; `delivered_by` says what delivers the revision.
void check_deleted_secrets_in_use(ChangeCheck& check, std::span<const DeletedSecret> deleted,
                                  std::int64_t revision, const spec::SpecTree& tree,
                                  std::span<const std::string> delivered_by);

// Replaces the check's requirements.
void compute_approval_requirements(ChangeCheck& check, const spec::SpecTree& base,
                                   std::span<const api::TeamIdSlug> teams);

}  // namespace td::controllers::changeset
