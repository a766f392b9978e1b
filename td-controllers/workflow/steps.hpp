#pragma once
// The self-contained steps of a merge that other callers share: is the
// change set still the one the caller read, do the current reviews satisfy
// the requirements, may the caller make the changes, which agent kinds the
// change touches, the tree hash of the new revision, what the revision
// index keeps of an object, and the owner text of a staged secret value.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/error.hpp"
#include "td-api/mgmt/change_sets/errors.hpp"
#include "td-authz/engine.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/hash.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-core/uuid.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/spec.hpp"
#include "td-store/spec_change_sets.hpp"

namespace td::controllers::workflow {

using api::mgmt::change_sets::ChangeSetError;
using api::mgmt::change_sets::ChangeSetResult;
using core::Uuid;

// How the workflow asks about the caller of a request.
class ActingPrincipal {
 public:
  virtual ~ActingPrincipal() = default;
  virtual Uuid user_id() const = 0;
  virtual bool is_service_account() const = 0;
  // The caller's team of that slug, when the caller belongs to one.
  virtual std::optional<Uuid> team_id_by_slug(std::string_view slug) const = 0;
  // Fails only when the decision cannot be made (AuthorizationFailed).
  virtual ChangeSetResult<bool> is_allowed(authz::TenantAction action,
                                           const authz::AuthzResource& resource) const = 0;
  // The positions of the denied resources, ascending.
  virtual ChangeSetResult<std::vector<std::size_t>> denied_among(
      authz::TenantAction action, std::span<const authz::AuthzResource> resources) const = 0;
};

// One agent whose configuration the change concerns.
struct ImpactedAgent {
  Uuid host_id;
  std::string host;  // the host's name
  std::optional<Uuid> owner_team;
  core::Labels labels;
  std::string kind;  // agent kind text
};

using SharedObjectFile = std::shared_ptr<const spec::SpecObjectFile>;

// What the merge reads of the check of a proposed change.
struct ProposedChange {
  std::vector<core::Diagnostic> diagnostics;
  std::shared_ptr<const spec::SpecTree> proposed;  // the base with the overlay laid over it
  // Every overlay path: its new file, or null where the overlay deletes it.
  std::map<std::string, SharedObjectFile> changes;
  // The paths whose object differs from the base's.
  std::set<std::string> changed_paths;
  std::vector<ImpactedAgent> impact;
  std::vector<api::StoredReq> requirements;
};

// "the change set changed since you read it" unless `expected` is the
// digest in lower-case hexadecimal, byte for byte.
ChangeSetResult<void> check_change_set_digest(const store::ChangeSetRecord& change_set,
                                              std::string_view expected);

struct EvaluatedRequirement {
  std::string kind;
  std::vector<std::string> reasons;
  std::vector<std::string> hosts;
  std::vector<std::string> files;
  std::vector<Uuid> satisfied_by;
  std::optional<std::string> team;
  std::optional<std::string> pattern;
  std::uint64_t host_count = 0;
  bool four_eyes = false;
  bool satisfied = false;
};

struct ApprovalEvaluation {
  bool approved = false;
  std::vector<EvaluatedRequirement> requirements;
};

// Each reviewer's latest review at the current digest counts (reviews in
// created_at, id order); reviewers by id bytes; the author's approval does
// not count when a four_eyes requirement exists.
ApprovalEvaluation evaluate_change_set_approvals(
    const store::ChangeSetRecord& change_set, std::span<const api::StoredReq> requirements,
    std::span<const store::ChangeSetReviewRecord> reviews);

// spec.edit on every changed file (both owners when the owner moves),
// secret.write on every changed Secret, host.configure on the impacted
// hosts in chunks of at most 2000; the first denial is 403 authz.denied.
ChangeSetResult<void> authorize_change_set_merge(const ActingPrincipal& principal,
                                                 const spec::SpecTree& base,
                                                 const ProposedChange& change);

// The agent kinds of the impacted agents and of the objects at the changed
// paths, before and after; ascending by name.
std::set<std::string> collect_merge_agent_kinds(const spec::SpecTree& base,
                                                const ProposedChange& change);
// The agent kind an object implies, if any.
std::optional<core::AgentKind> object_agent_kind(const spec::SpecObject& object);

// SHA-256 over path, 0x00 and the SHA-256 of the canonical text of every
// file, in byte order of paths.
core::Sha256Digest compute_merge_tree_hash(const spec::SpecTree& tree);

// What the revision index keeps of the file's object.
store::SpecFileWrite build_spec_file_write(const spec::SpecObjectFile& file);

// "staged/<change set id>/<name>": the owner of a staged value.
std::string format_staged_secret_owner(const Uuid& change_set_id, std::string_view name);

}  // namespace td::controllers::workflow
