/*
 * Writes one agent check-in to the tenant's database and works out how long that check-in may
 * wait. The recording function opens one transaction and passes it to each store step, and an
 * error return leaves before the commit at the end. The agent version settled in the metadata step
 * decides later which upgrades are complete and whether a policy counts as applied. Health starts
 * from the reported status and is then adjusted by failed units and upgrade details before it is
 * stored. Changes to version, host labels or source zone share a flag that triggers one reconcile
 * notification. The coroutine at the end moves this blocking work onto the pool.
 */
#include "td-api/agent/fleet/state.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "td-api/agent/enroll_checks.hpp"
#include "td-api/agent/fleet/auth.hpp"
#include "td-api/agent/status.hpp"
#include "td-api/common/spec_tree.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-render/reconcile/elastic.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/fleet_agents.hpp"
#include "td-store/inventory.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/spec.hpp"

namespace td::api::agent::fleet {

namespace {

using Recorded = td::Result<core::Duration, ApiError>;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char holding a byte above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

// Uses the overload with an error code, so a path that does not exist yields null instead of an
// exception. The code itself is dropped because callers need only the pointer, which points into
// root.
const boost::json::value* find_pointer(const boost::json::value& root, std::string_view pointer) {
  boost::system::error_code ec;
  return root.find_pointer(pointer, ec);
}

// A missing path and a value of another kind both give nullopt, so a version sent as the number 8
// reads like no version at all.
std::optional<std::string> string_at(const boost::json::value& root, std::string_view pointer) {
  if (const auto* value = find_pointer(root, pointer))
    if (const auto* text = value->if_string()) return std::string(*text);
  return std::nullopt;
}

// The two address types are bridged through their text form. No address stays no address.
std::optional<store::InetAddress> as_inet(const std::optional<IpAddress>& address) {
  if (!address) return std::nullopt;
  return store::InetAddress::parse(address->to_string());
}

// The view points into the record's own bytes without copying, so the record must outlive it.
std::string_view content_text(const store::ArtifactRecord& artifact) {
  return {reinterpret_cast<const char*>(artifact.content.data()), artifact.content.size()};
}

// Parsed trees of revisions never change: one cache for every check-in of
// the process.
render::SpecTreeCache& tree_cache() {
  // C++ guarantees that concurrent first callers construct this only once.
  static render::SpecTreeCache cache;
  return cache;
}

// Looks up the tenant's head revision, then takes its tree from the cache or loads it within the
// caller's transaction. The revision is part of the cache key, so a new head is looked up afresh
// and never answered with the old head's tree.
store::StoreResult<core::Duration> settings_poll_timeout(store::Tx& tx, const core::Uuid& tenant) {
  auto head = store::select_head_revision_id(tx, tenant);
  if (!head) return std::unexpected(std::move(head.error()));
  // A tenant without any revision gets the timeout of default-constructed settings.
  if (!*head) return spec::elastic_poll_timeout(spec::ElasticSettings{});
  auto tree = tree_cache().find_tree(tenant, **head);
  if (!tree) {
    auto loaded = common::load_spec_tree_at(tx, tenant, **head);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // Stored only after a successful load, so a failed load is tried again by the next check-in.
    tree = std::make_shared<const spec::SpecTree>(std::move(*loaded));
    tree_cache().store_tree(tenant, **head, tree);
  }
  return spec::elastic_poll_timeout(spec::find_elastic_agent_settings(*tree));
}

// The members the check-in owns are merged into the stored facts in SQL,
// so concurrent writers of other members lose nothing.
store::StoreResult<void> merge_checkin_facts(store::Tx& tx, const store::AgentInstance& agent,
                                             const FleetCheckinRequest& request) {
  // The caller must have checked that local_metadata is present, since it is dereferenced here
  // without a test.
  boost::json::object members;
  members["local_metadata"] = *request.local_metadata;
  // Absent upgrade details are written as null rather than left out: a merge without the member
  // would keep the details of an earlier check-in.
  members["upgrade_details"] =
      request.upgrade_details ? *request.upgrade_details : boost::json::value(nullptr);
  return store::merge_agent_facts(tx, agent.tenant_id, agent.id, members);
}

ApiError db_error(const store::StoreError& e) { return convert_db_error_to_api_error(e); }

}  // namespace

core::Health agent_health_from_status(std::string_view status) {
  // The whole word is compared, not a prefix, so "onlinex" and an empty status both end up
  // pending.
  const std::string lower = ascii_lower(status);
  if (lower == "healthy" || lower == "online") return core::Health::healthy;
  if (lower == "degraded") return core::Health::degraded;
  if (lower == "error" || lower == "failed") return core::Health::failed;
  return core::Health::pending;
}

std::vector<std::string> policy_input_ids(std::string_view content) {
  std::vector<std::string> ids;
  // The policy is the server's own rendering: it nests as deep as its
  // settings do, deeper than a reader of outside input allows.
  boost::system::error_code ec;
  boost::json::parse_options deep;
  // Boost.JSON stops at a depth of 32 by default, and a policy nested deeper would then fail to
  // parse and yield no ids.
  deep.max_depth = 4096;
  const boost::json::value policy = boost::json::parse(content, ec, {}, deep);
  if (ec) return ids;
  const auto* object = policy.if_object();
  if (object == nullptr) return ids;
  const auto* inputs = object->if_contains("inputs");
  if (inputs == nullptr || !inputs->is_array()) return ids;
  // Entries that are not objects, or whose id is missing or not a string, are skipped. Inputs with
  // the ids "a", 7 and "c" give "a" and "c".
  for (const auto& input : inputs->get_array()) {
    if (const auto* fields = input.if_object())
      if (const auto* id = fields->if_contains("id"))
        if (const auto* text = id->if_string()) ids.emplace_back(*text);
  }
  return ids;
}

// Each input is searched for in the units of all components, and one unit may cover several
// inputs. For "logs-1", the unit "filestream-default-logs-1" matches by its ending and
// "x-logs-1-y" by the hyphenated form.
bool inputs_covered_by_units(const std::vector<FleetComponent>& components,
                             const std::vector<std::string>& input_ids) {
  for (const auto& input : input_ids) {
    const std::string hyphenated = "-" + input;
    bool covered = false;
    for (const auto& component : components) {
      for (const auto& unit : component.units) {
        if (unit.id.ends_with(input) || unit.id.find(hyphenated) != std::string::npos) {
          covered = true;
          break;
        }
      }
      // The break above leaves only the unit loop; this one ends the component loop as well.
      if (covered) break;
    }
    if (!covered) return false;
  }
  return true;
}

bool policy_upgrade_version_matches(std::string_view content,
                                    const std::optional<std::string>& agent_version) {
  auto upgrade = render::read_elastic_policy_upgrade_version(content);
  if (!upgrade) return true;
  // Relies on the reader returning only objects with a string version: the member pointer is not
  // tested, and as_object and as_string throw on other kinds.
  const auto* version = upgrade->as_object().if_contains("version");
  return render::agent_versions_equal(agent_version, std::string(version->as_string()));
}

core::Duration fleet_poll_duration(const std::optional<std::string>& agent_poll_timeout,
                                   core::Duration settings_poll_timeout) {
  core::Duration chosen = settings_poll_timeout;
  if (agent_poll_timeout) {
    auto parsed = core::parse_duration(*agent_poll_timeout);
    // An unreadable or longer agent timeout leaves the settings value in place. With settings of
    // 240 s, "5m0s" is 300 s and is ignored, giving 235 s in the end.
    if (parsed && *parsed <= settings_poll_timeout) chosen = *parsed;
  }
  // Compares whole seconds, so 4.9 s returns zero and its fraction goes too. From 5 s upwards the
  // nanoseconds are kept: 7.5 s becomes 2.5 s.
  if (chosen.seconds < 5) return core::Duration{};
  chosen.seconds -= 5;
  return chosen;
}

Recorded record_fleet_agent_state_now(state::AppState& state, const FleetCheckinRequest& request,
                                      const AgentAuth& auth,
                                      const std::optional<IpAddress>& source) {
  const store::AgentInstance& agent = auth.agent;
  const core::Uuid& tenant = agent.tenant_id;
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(db_error(tx.error()));

  // A database error is mapped as such; a stored tree that does not read
  // is stored data gone wrong.
  auto settings_poll = settings_poll_timeout(*tx, tenant);
  if (!settings_poll)
    return std::unexpected(convert_store_error_to_api_error(settings_poll.error()));

  bool changed = false;
  // Starts from the stored version, so a check-in without metadata, or with a version text that
  // does not parse, is still compared against the last known one.
  std::optional<std::string> agent_version = agent.version;
  if (request.local_metadata) {
    const auto& metadata = *request.local_metadata;
    const auto raw = string_at(metadata, "/elastic/agent/version");
    if (auto extracted = parse_agent_version_text(raw)) agent_version = std::move(extracted);
    auto version = record_agent_version(*tx, agent, raw);
    if (!version) return std::unexpected(std::move(version.error()));
    changed = changed || *version;

    const auto labels = agent_labels_that_fit(host_os_labels(metadata));
    // Without usable labels the host is left untouched, so labels from an earlier check-in stay.
    if (!labels.empty()) {
      // The agent's row before its host's: the facts are merged below.
      if (auto locked = store::lock_agent_instance(*tx, tenant, agent.id); !locked)
        return std::unexpected(db_error(locked.error()));
      store::LabelMap set(labels.begin(), labels.end());
      auto patched = store::patch_host_labels(*tx, tenant, agent.host_id, "agent", set, {});
      if (!patched) return std::unexpected(db_error(patched.error()));
      // The host's labels are refreshed only when the patch reports a change, which keeps repeated
      // identical check-ins from triggering a reconcile.
      if (*patched) {
        auto refreshed = store::refresh_host_labels(*tx, tenant, {agent.host_id});
        if (!refreshed) return std::unexpected(db_error(refreshed.error()));
        changed = true;
      }
    }
    if (auto merged = merge_checkin_facts(*tx, agent, request); !merged)
      return std::unexpected(db_error(merged.error()));
  }

  // An upgrade is done once the agent runs its version.
  auto pending = store::list_pending_agent_actions(*tx, tenant, agent.id);
  if (!pending) return std::unexpected(db_error(pending.error()));
  // Runs after the metadata step so that the check-in that first reports the new version also
  // completes the upgrade. Actions without a string version stay pending, and if two pending
  // upgrades name the running version, both are acknowledged.
  for (const auto& action : *pending) {
    if (action.type != "UPGRADE") continue;
    const auto* data = action.data.if_object();
    const auto* version = data ? data->if_contains("version") : nullptr;
    if (version == nullptr || !version->is_string()) continue;
    if (!render::agent_versions_equal(agent_version, std::string(version->get_string()))) continue;
    auto acked = store::ack_agent_action(*tx, tenant, agent.id, action.id, std::nullopt);
    if (!acked) return std::unexpected(db_error(acked.error()));
  }

  static const std::vector<FleetComponent> no_components;
  // Both branches are const lvalues, so this binds a reference and copies nothing. A check-in
  // without components is handled like one with an empty list.
  const auto& components = request.components ? *request.components : no_components;
  core::Health health = agent_health_from_status(request.status);
  std::vector<store::AgentComponentRow> rows;
  for (const auto& component : components) {
    // The component's own row carries an empty unit id, which sets it apart from the rows of its
    // units.
    rows.push_back({component.id, "", component.type, component.status, component.message});
    for (const auto& unit : component.units) {
      rows.push_back({component.id, unit.id, unit.type, unit.status, unit.message});
      // Failed units only make health worse. A failed output turns healthy or degraded into
      // failed, any other failed unit turns healthy into degraded, and pending stays pending. An
      // "online" agent with a failed input and a failed output ends as failed in either order.
      if (!equals_ignoring_case(unit.status, "failed")) continue;
      if (unit.type && *unit.type == "output") {
        if (health == core::Health::healthy || health == core::Health::degraded)
          health = core::Health::failed;
      } else if (health == core::Health::healthy) {
        health = core::Health::degraded;
      }
    }
  }
  if (auto replaced = store::replace_agent_components(*tx, tenant, agent.id, rows); !replaced)
    return std::unexpected(db_error(replaced.error()));

  std::optional<std::string> message = request.message;
  // An empty message counts as none, both for the stored health and for the policy failure check
  // further down.
  if (message && message->empty()) message.reset();
  if (request.upgrade_details) {
    const auto state_text = string_at(*request.upgrade_details, "/state");
    // A failed or rolled back upgrade overrides any health found so far, pending included, and
    // replaces the agent's own message. The later search for "policy" therefore runs on this new
    // text.
    if (state_text && (*state_text == "UPG_ROLLBACK" || *state_text == "UPG_FAILED")) {
      health = core::Health::failed;
      const auto target = string_at(*request.upgrade_details, "/target_version");
      const auto error = string_at(*request.upgrade_details, "/metadata/error_msg");
      message =
          "upgrade to " + target.value_or("?") + " failed: " + error.value_or("no error message");
    }
  }
  if (auto set = set_agent_health(*tx, agent, health, message); !set)
    return std::unexpected(std::move(set.error()));

  if (request.policy_revision_idx) {
    auto action =
        store::find_policy_change_action(*tx, tenant, agent.id, *request.policy_revision_idx);
    if (!action) return std::unexpected(db_error(action.error()));
    // The artifact is recorded as applied only if the action for the reported revision is
    // acknowledged and has a stored artifact, the units cover its inputs and the agent runs the
    // version it asks for. An unmet condition is no error: nothing is recorded, and a later
    // check-in can still meet it.
    if (*action && (*action)->acked_at && (*action)->artifact) {
      auto artifact = store::fetch_artifact(*tx, tenant, *(*action)->artifact);
      if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
      if (*artifact) {
        const std::string_view content = content_text(**artifact);
        if (inputs_covered_by_units(components, policy_input_ids(content)) &&
            policy_upgrade_version_matches(content, agent_version)) {
          auto applied = record_applied_artifact(*tx, agent, *(*action)->artifact);
          if (!applied) return std::unexpected(std::move(applied.error()));
        }
      }
    }
  }

  if (equals_ignoring_case(request.status, "error") && message &&
      (message->find("Actions failed") != std::string::npos ||
       message->find("policy") != std::string::npos)) {
    auto recent = store::list_agent_actions_newest(*tx, tenant, agent.id, 20);
    if (!recent) return std::unexpected(db_error(recent.error()));
    const store::AgentAction* failed = nullptr;
    // Takes the first policy change in the list that was delivered but not acknowledged, looking
    // at no more than 20 actions.
    for (const auto& action : *recent) {
      if (action.type == "POLICY_CHANGE" && action.delivered_at && !action.acked_at) {
        failed = &action;
        break;
      }
    }
    // A reported revision must be older than the failed policy for the failure to count: with
    // sequence 7, revision 6 records it and revision 7 does not. Without a reported revision it is
    // recorded as well.
    if (failed != nullptr &&
        (!request.policy_revision_idx ||
         (failed->policy_seq && *request.policy_revision_idx < *failed->policy_seq))) {
      auto recorded = store::record_agent_reload_failure(*tx, tenant, failed->id, *message);
      if (!recorded) return std::unexpected(db_error(recorded.error()));
      auto previous = store::set_agent_sync_state(*tx, tenant, agent.id, core::Sync::out_of_sync,
                                                  std::string("reload_failed"));
      if (!previous) return std::unexpected(db_error(previous.error()));
      // The status event needs the former state as its starting point, so it is written only when
      // the update returns one.
      if (*previous) {
        boost::json::object detail;
        detail["reason"] = "reload_failed";
        detail["message"] = *message;
        auto event = store::insert_agent_status_event(
            *tx, tenant, agent.id, "sync", std::string(core::enum_text(**previous)), "out_of_sync",
            boost::json::value(std::move(detail)));
        if (!event) return std::unexpected(db_error(event.error()));
      }
    }
  }

  liveness::mark_agent_seen(*state.liveness, agent.id, source);
  auto zone = record_agent_source_zone(*tx, agent, as_inet(source));
  if (!zone) return std::unexpected(std::move(zone.error()));
  changed = changed || *zone;
  // One notification covers all three kinds of change. Health and component updates alone do not
  // cause one.
  if (changed) {
    if (auto notified = store::notify_reconcile(*tx, tenant); !notified)
      return std::unexpected(db_error(notified.error()));
  }
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  return fleet_poll_duration(request.poll_timeout, *settings_poll);
}

boost::asio::awaitable<td::Result<core::Duration, ApiError>> record_fleet_agent_state(
    std::shared_ptr<state::AppState> state, const FleetCheckinRequest& request,
    const AgentAuth& auth, std::optional<IpAddress> source) {
  // The lambda captures by reference. State and source live in the coroutine frame across the
  // await, but request and auth are the caller's objects and must stay alive until the coroutine
  // finishes.
  co_return co_await state::run_blocking(*state->blocking, [&] {
    return record_fleet_agent_state_now(*state, request, auth, source);
  });
}

}  // namespace td::api::agent::fleet
