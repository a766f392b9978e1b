#pragma once
// The change-set record as answers show it, with its requirements and the
// stored validation result, and the bodies of file writes and updates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/api/actor_ref.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/types/change_set.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// One approval a change set needs and how far it is given.
struct ApprovalRequirement {
  std::string kind;  // team, admin or external_ref
  std::string rule;
  std::optional<std::string> team;
  std::optional<std::string> pattern;
  std::int64_t count = 1;
  bool four_eyes = false;
  std::string reason;
  std::vector<std::string> hosts;
  std::int64_t host_count = 0;
  std::vector<std::string> files;
  bool satisfied = false;
  std::vector<std::string> satisfied_by;

  static constexpr auto describe() {
    return record<ApprovalRequirement>(
        "ApprovalRequirement", {}, field("kind", &ApprovalRequirement::kind),
        field("rule", &ApprovalRequirement::rule), field("team", &ApprovalRequirement::team),
        field("pattern", &ApprovalRequirement::pattern),
        field("count", &ApprovalRequirement::count),
        field("four_eyes", &ApprovalRequirement::four_eyes),
        field("reason", &ApprovalRequirement::reason), field("hosts", &ApprovalRequirement::hosts),
        field("host_count", &ApprovalRequirement::host_count),
        field("files", &ApprovalRequirement::files),
        field("satisfied", &ApprovalRequirement::satisfied),
        field("satisfied_by", &ApprovalRequirement::satisfied_by));
  }
};

// What a validation covered. Each member is written only when present, so
// that nothing counted reads apart from a count of zero; a member absent
// or null when stored reads as absent, which a reader that needs a number
// takes as zero or empty.
struct Checked {
  std::optional<std::uint64_t> files;
  std::optional<std::uint64_t> artifacts;
  std::optional<std::vector<std::string>> agent_versions;

  friend bool operator==(const Checked&, const Checked&) = default;
  static constexpr auto describe() {
    return record<Checked>("Checked", {}, field("files", &Checked::files).defaulted().omit_absent(),
                           field("artifacts", &Checked::artifacts).defaulted().omit_absent(),
                           field("agent_versions", &Checked::agent_versions)
                               .defaulted()
                               .omit_absent());
  }
};

struct ValidationResult {
  bool ok = false;
  std::vector<core::Diagnostic> diagnostics;
  std::optional<Checked> checked;

  static constexpr auto describe() {
    return record<ValidationResult>("ValidationResult", {}, field("ok", &ValidationResult::ok),
                                    field("diagnostics", &ValidationResult::diagnostics),
                                    field("checked", &ValidationResult::checked).defaulted().omit_absent());
  }
};

struct ChangeSet {
  core::Uuid id;
  std::int64_t number = 0;
  std::string title;
  std::string description;
  std::optional<std::string> external_ref;
  core::ChangeSetState state = core::ChangeSetState::draft;
  ActorRef author;
  std::optional<core::Uuid> assistant_chat_id;
  std::int64_t base_revision = 0;
  std::string digest;
  bool validated = false;
  bool approved = false;
  std::uint64_t files_changed = 0;
  std::optional<ValidationResult> validation;
  std::optional<ImpactSummary> impact;
  std::vector<ApprovalRequirement> requirements;
  std::optional<std::int64_t> merged_revision;
  std::optional<std::int64_t> reverts_revision;
  core::Timestamp created_at;
  core::Timestamp updated_at;
  std::optional<std::vector<core::Diagnostic>> diagnostics;  // the create answer only

  static constexpr auto describe() {
    return record<ChangeSet>(
        "ChangeSet", {}, field("id", &ChangeSet::id), field("number", &ChangeSet::number),
        field("title", &ChangeSet::title), field("description", &ChangeSet::description),
        field("external_ref", &ChangeSet::external_ref), field("state", &ChangeSet::state),
        field("author", &ChangeSet::author),
        field("assistant_chat_id", &ChangeSet::assistant_chat_id),
        field("base_revision", &ChangeSet::base_revision), field("digest", &ChangeSet::digest),
        field("validated", &ChangeSet::validated), field("approved", &ChangeSet::approved),
        field("files_changed", &ChangeSet::files_changed),
        field("validation", &ChangeSet::validation), field("impact", &ChangeSet::impact),
        field("requirements", &ChangeSet::requirements),
        field("merged_revision", &ChangeSet::merged_revision),
        field("reverts_revision", &ChangeSet::reverts_revision),
        field("created_at", &ChangeSet::created_at), field("updated_at", &ChangeSet::updated_at),
        field("diagnostics", &ChangeSet::diagnostics).omit_absent());
  }
};

struct FilesBody {
  std::vector<FileChange> changes;
  static constexpr auto describe() {
    return record<FilesBody>("FilesBody", {}, field("changes", &FilesBody::changes));
  }
};

// Merge-patch of the descriptive fields: a null title or description keeps
// the value, a null external reference clears it.
struct UpdateBody {
  std::optional<std::string> title;
  std::optional<std::string> description;
  core::Tristate<std::string> external_ref;
  static constexpr auto describe() {
    return record<UpdateBody>("UpdateBody", {}, field("title", &UpdateBody::title),
                              field("description", &UpdateBody::description),
                              field("external_ref", &UpdateBody::external_ref));
  }
};

}  // namespace td::api
