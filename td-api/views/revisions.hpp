#pragma once
// Spec revisions as answers show them: with the author, the change set
// merged into the revision and how many files it changed. Three statements
// for any number of revisions (authors, change sets, counts), the first
// left out when no revision has an author.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "td-api/error.hpp"
#include "td-core/api/actor_ref.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/spec.hpp"

namespace td::api::views {

struct Revision {
  std::int64_t revision = 0;
  std::string tree_hash;
  std::string message;
  std::optional<std::int64_t> change_set;  // merged into this revision
  std::optional<ActorRef> created_by;
  core::Timestamp created_at{};
  std::int64_t files_changed = 0;  // distinct paths a version began or ended at

  friend bool operator==(const Revision&, const Revision&) = default;

  static constexpr auto describe() {
    using core::field;
    return core::record<Revision>(
        "Revision", {}, field("revision", &Revision::revision),
        field("tree_hash", &Revision::tree_hash), field("message", &Revision::message),
        field("change_set", &Revision::change_set), field("created_by", &Revision::created_by),
        field("created_at", &Revision::created_at),
        field("files_changed", &Revision::files_changed));
  }
};

// In the order of the rows.
td::Result<std::vector<Revision>, ApiError> build_revision_views(
    store::Tx& tx, const core::Uuid& tenant_id, const std::vector<store::SpecRevisionRecord>& rows);

}  // namespace td::api::views
