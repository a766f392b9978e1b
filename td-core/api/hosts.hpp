#pragma once
// Changes of inventory hosts: one host's kind, availability, owner and
// manual labels; the owner of the hosts a selector matches; one action on
// many hosts.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/api/agent_instance.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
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

// A host as lists show it. `owner` is the owner team's slug when that team
// is one of the caller's; `labels` the effective labels with the built-in
// keys; `last_seen_at` the newest of its agents'.
struct Host {
  core::Uuid id;
  std::string name;
  core::HostKind kind = core::HostKind::server;
  core::HostAvailability availability = core::HostAvailability::always_on;
  std::optional<std::string> owner;
  boost::json::value labels;
  std::optional<core::Timestamp> last_seen_at;

  static constexpr auto describe() {
    using R = Host;
    return core::record<R>(
        "Host", {}, core::field("id", &R::id), core::field("name", &R::name),
        core::field("kind", &R::kind), core::field("availability", &R::availability),
        core::field("owner", &R::owner).always(), core::field("labels", &R::labels),
        core::field("last_seen_at", &R::last_seen_at).always());
  }
};

struct HostPage {
  std::int64_t total = 0;
  std::vector<Host> items;
  std::optional<std::string> next_cursor;

  static constexpr auto describe() {
    using R = HostPage;
    return core::record<R>("HostPage", {}, core::field("total", &R::total),
                           core::field("items", &R::items),
                           core::field("next_cursor", &R::next_cursor).always());
  }
};

// One label of a host from one source; `effective` marks the value the
// host has (the highest-precedence source).
struct LabelSourceRow {
  std::string key;
  std::string value;
  core::LabelSource source = core::LabelSource::agent;
  bool effective = false;

  static constexpr auto describe() {
    using R = LabelSourceRow;
    return core::record<R>("LabelSourceRow", {}, core::field("key", &R::key),
                           core::field("value", &R::value), core::field("source", &R::source),
                           core::field("effective", &R::effective));
  }
};

// One host with its labels by source and its agents: the fields of Host,
// then these.
struct HostDetail {
  core::Uuid id;
  std::string name;
  core::HostKind kind = core::HostKind::server;
  core::HostAvailability availability = core::HostAvailability::always_on;
  std::optional<std::string> owner;
  boost::json::value labels;
  std::optional<core::Timestamp> last_seen_at;
  std::optional<std::string> owner_source;  // admin, inventory, enrollment
  std::vector<LabelSourceRow> label_sources;
  std::vector<AgentInstance> agents;

  static constexpr auto describe() {
    using R = HostDetail;
    return core::record<R>(
        "HostDetail", {}, core::field("id", &R::id), core::field("name", &R::name),
        core::field("kind", &R::kind), core::field("availability", &R::availability),
        core::field("owner", &R::owner).always(), core::field("labels", &R::labels),
        core::field("last_seen_at", &R::last_seen_at).always(),
        core::field("owner_source", &R::owner_source).always(),
        core::field("label_sources", &R::label_sources), core::field("agents", &R::agents));
  }
};

// A label key or value with the number of visible hosts that carry it.
struct LabelKey {
  std::string key;
  std::int64_t hosts = 0;

  static constexpr auto describe() {
    return core::record<LabelKey>("LabelKey", {}, core::field("key", &LabelKey::key),
                                  core::field("hosts", &LabelKey::hosts));
  }
};

struct LabelValue {
  std::string value;
  std::int64_t hosts = 0;

  static constexpr auto describe() {
    return core::record<LabelValue>("LabelValue", {}, core::field("value", &LabelValue::value),
                                    core::field("hosts", &LabelValue::hosts));
  }
};

// The body of a network zone's creation; an `id` is accepted and ignored.
struct ZoneBody {
  boost::json::value id;
  std::string cidr;
  std::map<std::string, std::string> labels;

  static constexpr auto describe() {
    return core::record<ZoneBody>(
        "ZoneBody", {.strict = true}, core::field("id", &ZoneBody::id).defaulted(),
        core::field("cidr", &ZoneBody::cidr), core::field("labels", &ZoneBody::labels));
  }
};

// A network in canonical text and the labels of source `zone` it gives.
struct NetworkZone {
  core::Uuid id;
  std::string cidr;
  boost::json::value labels;

  static constexpr auto describe() {
    return core::record<NetworkZone>("NetworkZone", {}, core::field("id", &NetworkZone::id),
                                     core::field("cidr", &NetworkZone::cidr),
                                     core::field("labels", &NetworkZone::labels));
  }
};

struct PlacementGroup {
  std::optional<std::string> spread_value;
  std::int64_t count = 0;
  std::vector<std::string> hosts;  // picked hosts the caller may read
  std::int64_t candidates = 0;

  static constexpr auto describe() {
    using R = PlacementGroup;
    return core::record<R>("PlacementGroup", {},
                           core::field("spread_value", &R::spread_value).always(),
                           core::field("count", &R::count), core::field("hosts", &R::hosts),
                           core::field("candidates", &R::candidates));
  }
};

struct PlacementStatus {
  std::string name;
  std::string owner;
  boost::json::value label;
  std::vector<PlacementGroup> groups;

  static constexpr auto describe() {
    using R = PlacementStatus;
    return core::record<R>("PlacementStatus", {}, core::field("name", &R::name),
                           core::field("owner", &R::owner), core::field("label", &R::label),
                           core::field("groups", &R::groups));
  }
};

}  // namespace td::api
