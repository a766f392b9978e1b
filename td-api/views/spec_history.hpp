#pragma once
// The history of one spec file (by path) or one spec object (by kind and
// name): the revisions at which it was added, modified, renamed or
// deleted, newest first, page by page. It is derived from the stored
// object versions on every request; the cursor is the revision of the last
// entry shown.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/error.hpp"
#include "td-core/api/actor_ref.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/queries.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/spec.hpp"

namespace td::api::views {

enum class HistoryChange { added, modified, deleted, renamed };

}  // namespace td::api::views

namespace td::core {
template <>
struct EnumText<::td::api::views::HistoryChange> {
  static constexpr std::string_view name = "HistoryChange";
  static constexpr std::string_view schema = "HistoryChange";
  static constexpr std::array<std::string_view, 4> texts = {"added", "modified", "deleted",
                                                            "renamed"};
};
}  // namespace td::core

namespace td::api::views {

struct HistoryEntry {
  std::int64_t revision = 0;
  HistoryChange change = HistoryChange::added;
  std::string path;                     // for deleted: the path that went away
  std::optional<std::string> old_path;  // renamed only
  std::optional<std::string> hash;      // none for deleted
  std::string message;
  std::optional<std::int64_t> change_set;
  std::optional<ActorRef> created_by;
  core::Timestamp created_at{};

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;

  static constexpr auto describe() {
    using core::field;
    return core::record<HistoryEntry>(
        "HistoryEntry", {}, field("revision", &HistoryEntry::revision),
        field("change", &HistoryEntry::change), field("path", &HistoryEntry::path),
        field("old_path", &HistoryEntry::old_path), field("hash", &HistoryEntry::hash),
        field("message", &HistoryEntry::message), field("change_set", &HistoryEntry::change_set),
        field("created_by", &HistoryEntry::created_by),
        field("created_at", &HistoryEntry::created_at));
  }
};

using SpecHistoryPage = core::api::Page<HistoryEntry>;

// One change before the revision's details are joined.
struct HistoryStep {
  std::int64_t revision = 0;
  HistoryChange change = HistoryChange::added;
  std::string path;
  std::optional<std::string> old_path;
  std::optional<store::Bytes> hash;

  friend bool operator==(const HistoryStep&, const HistoryStep&) = default;
};

// The versions in any order; the steps newest revision first (steps of one
// revision in the order they were found, oldest version first).
std::vector<HistoryStep> derive_history_steps(std::vector<store::SpecObjectRecord> versions);

// The path form reads at most this many versions, the newest.
inline constexpr std::int64_t kHistoryPathVersionLimit = 10000;

// `path` wins over `kind` and `name`; without either form 400
// history.query. A cursor that does not read is 400 invalid_cursor.
td::Result<SpecHistoryPage, ApiError> list_spec_history(store::Tx& tx, const core::Uuid& tenant_id,
                                                        const SpecHistoryQuery& query,
                                                        const core::api::PageQuery& page);

}  // namespace td::api::views
