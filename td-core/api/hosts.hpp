#pragma once
// Changes of inventory hosts: one host's kind, availability, owner and
// manual labels; the owner of the hosts a selector matches; one action on
// many hosts.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/record/describe.hpp"
#include "td-core/types/host.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

enum class HostBulkAction { labels, forget };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::HostBulkAction> {
  static constexpr std::string_view name = "HostBulkAction";
  static constexpr std::string_view schema = "HostBulkAction";
  static constexpr std::array<std::string_view, 2> texts = {"labels", "forget"};
};

namespace td::api {

// Manual label edits by key, in key order: a text sets the label, null
// (an unset value) removes it.
using LabelEdits = std::map<std::string, std::optional<std::string>>;

struct HostPatch {
  std::optional<core::HostKind> kind;
  std::optional<core::HostAvailability> availability;
  // Absent leaves the owner, null clears it, a team slug sets it.
  core::Tristate<std::string> owner;
  LabelEdits manual_labels;

  static constexpr auto describe() {
    using R = HostPatch;
    return core::record<R>("HostPatch", {.strict = true}, core::field("kind", &R::kind),
                           core::field("availability", &R::availability),
                           core::field("owner", &R::owner),
                           core::field("manual_labels", &R::manual_labels).defaulted());
  }
};

// Sets the owner team of every host a selector (short form) matches;
// an absent or null owner clears it.
struct OwnerChange {
  std::string selector;
  std::optional<std::string> owner;

  static constexpr auto describe() {
    return core::record<OwnerChange>("OwnerChange", {.strict = true},
                                     core::field("selector", &OwnerChange::selector),
                                     core::field("owner", &OwnerChange::owner));
  }
};

struct HostBulk {
  HostBulkAction action = HostBulkAction::labels;
  std::vector<core::Uuid> ids;
  LabelEdits manual_labels;  // for `labels`

  static constexpr auto describe() {
    return core::record<HostBulk>(
        "HostBulk", {.strict = true}, core::field("action", &HostBulk::action),
        core::field("ids", &HostBulk::ids),
        core::field("manual_labels", &HostBulk::manual_labels).defaulted());
  }
};

// The hosts whose owner an owner change changed.
struct OwnersChanged {
  std::vector<std::string> hosts;

  static constexpr auto describe() {
    return core::record<OwnersChanged>("OwnersChanged", {},
                                       core::field("hosts", &OwnersChanged::hosts));
  }
};

}  // namespace td::api
