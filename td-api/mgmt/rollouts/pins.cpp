/*
 * Answers the requests that list releases and that list, create and delete pins. Each handler does
 * its store work in one tenant transaction and returns at the first failure, before the commit.
 * The two writes check the caller's write right, resolve the hosts the pin reaches through
 * load_pin_target_hosts, and authorize the caller on those hosts before they touch the pin's row.
 * They then notify the reconcile, append the audit entry and commit together, and publish the
 * tenant event only once the commit has succeeded.
 */
#include "td-api/mgmt/rollouts/pins.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/rollouts/checks.hpp"
#include "td-api/views/actors.hpp"
#include "td-api/views/rollouts.hpp"
#include "td-core/api/page.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/time.hpp"
#include "td-core/unicode.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-store/agents.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/views_lists.hpp"

namespace td::api::mgmt::rollouts {

namespace {

namespace json = boost::json;

constexpr std::string_view TOPIC = "rollouts";

// The refusals of a malformed pin share this code, so only the detail tells a client which rule
// was broken.
ApiError pin_invalid_error(std::string_view detail) {
  return make_validation_error("pin.invalid", detail, {});
}

// An absent time becomes JSON null, so the audit details carry the key either way.
json::value time_or_null(const std::optional<core::Timestamp>& t) {
  return t ? json::value(core::format_rfc3339_micros(*t)) : json::value();
}

// The answer's record of a stored pin, counted and resolved now.
td::Result<views::PinView, ApiError> build_pin_view(store::Tx& tx, const core::Uuid& tenant_id,
                                                    store::PinRecord pin) {
  // The count takes a list of pins, so this one goes in as a span of length one and its number is
  // the first of the result. It has to run before the selector and kinds are moved out of pin
  // below.
  auto counts = db(store::count_pin_agents(tx, tenant_id, std::span(&pin, 1)));
  if (!counts) return std::unexpected(std::move(counts.error()));
  auto actors = views::load_actor_map(tx, pin.created_by);
  if (!actors) return std::unexpected(std::move(actors.error()));
  const core::Timestamp now = core::now();
  // The start is inclusive and the end exclusive: a pin from 10:00 to 11:00 is active at 10:00 and
  // no longer at 11:00. A pin without an end stays active once it has started.
  views::PinView view{
      .revision = pin.revision_id,
      .reason = std::move(pin.reason),
      .starts_at = pin.starts_at,
      .expires_at = pin.expires_at,
      .id = pin.id,
      .agents = counts->empty() ? 0 : counts->front(),
      .active_now = pin.starts_at <= now && (!pin.expires_at || now < *pin.expires_at),
      .created_by = views::resolve_actor(*actors, pin.created_by),
      .created_at = pin.created_at};
  // The view shows one form of target only: the agent, or the selector with its kinds.
  if (pin.agent_instance_id) {
    view.agent_id = pin.agent_instance_id;
  } else {
    view.selector = std::move(pin.selector);
    view.agent_kinds = std::move(pin.agent_kinds);
  }
  return view;
}

// What the body asks to hold, checked in the order the refusals are
// documented: the selector's own reading before its kinds.
struct PinShape {
  // Set together with agent_kinds, or left empty with them when agent_id is set.
  std::optional<core::Selector> selector;
  std::optional<std::vector<std::string>> agent_kinds;  // byte order, each once
  std::optional<core::Uuid> agent_id;
};

td::Result<PinShape, ApiError> read_pin_shape(const api::PinCreate& body) {
  // Equal answers mean that both or neither were given; past this check exactly one of the two is
  // present.
  if (body.selector.has_value() == body.agent_id.has_value())
    return std::unexpected(pin_invalid_error("give either selector with agent_kinds, or agent_id"));
  if (body.agent_id) {
    // Tests presence and not content, so even an empty list is refused beside an agent.
    if (body.agent_kinds)
      return std::unexpected(pin_invalid_error("an agent pin takes no agent_kinds"));
    return PinShape{.agent_id = body.agent_id};
  }
  auto selector = core::parse_label_selector_value(*body.selector);
  if (!selector)
    return std::unexpected(make_validation_error_with_detail(
        "pin.invalid", "selector: " + selector.error().message, {}));
  // For a selector, a missing list and an empty one are refused alike.
  if (!body.agent_kinds || body.agent_kinds->empty())
    return std::unexpected(pin_invalid_error("a selector pin needs agent_kinds"));
  std::vector<std::string> kinds;
  for (auto kind : *body.agent_kinds) kinds.emplace_back(core::enum_text(kind));
  std::sort(kinds.begin(), kinds.end());
  // unique drops only neighbouring repeats, so it depends on the sort above: b, a, b becomes a, b,
  // b and then a, b.
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return PinShape{.selector = std::move(*selector), .agent_kinds = std::move(kinds)};
}

}  // namespace

// Finds the hosts on which the caller must hold rights for this pin. An agent id takes precedence
// over a selector, and with neither the list is empty.
td::Result<std::vector<store::HostRecord>, ApiError> load_pin_target_hosts(
    store::Tx& tx, const core::Uuid& tenant_id, const std::optional<core::Selector>& selector,
    const std::optional<core::Uuid>& agent_id) {
  if (agent_id) {
    auto agent = db(store::find_agent_instance_by_id(tx, tenant_id, *agent_id));
    if (!agent) return std::unexpected(std::move(agent.error()));
    // Reported as a validation error and not a 404, since the agent is a value inside the request
    // and not the thing the request addresses.
    if (!*agent)
      return std::unexpected(
          make_validation_error("pin.unknown_agent", "the agent does not exist", {}));
    return db(store::list_hosts_by_ids(tx, tenant_id, {(*agent)->host_id}));
  }
  if (!selector) return std::vector<store::HostRecord>{};
  auto hosts = db(store::list_hosts(tx, tenant_id));
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  // The match is done here in memory on all hosts of the tenant, so the cost grows with the number
  // of hosts and not with the number of matches.
  std::erase_if(*hosts, [&](const store::HostRecord& host) {
    return !core::selector_matches_labels(*selector, render::labels_from_json(host.labels));
  });
  return hosts;
}

common::HandlerAnswer read_releases(auth::TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = db(store::list_releases(*tx, auth.tenant_id()));
  if (!rows) return std::unexpected(std::move(rows.error()));
  core::api::ItemList<api::Release> list;
  list.items.reserve(rows->size());
  for (const auto& row : *rows)
    list.items.push_back({.agent_kind = row.agent_kind,
                          .revision = row.revision_id,
                          .rollout_id = row.rollout_id,
                          .set_at = row.set_at});
  // The list is already built, but a failed commit still turns the answer into an error.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(list);
}

common::HandlerAnswer read_pins(auth::TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // One reading of the clock is passed in for the whole list, so its pins are judged at the same
  // moment.
  auto list = views::list_pin_views(*tx, auth.tenant_id(), core::now());
  if (!list) return std::unexpected(std::move(list.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(*list);
}

common::HandlerAnswer create_pin(auth::TenantAuth& auth, const api::PinCreate& body) {
  const core::Uuid& tenant_id = auth.tenant_id();
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Comes before the checks of the body, so a caller without the write right gets that refusal
  // whatever the body holds.
  if (auto allowed = require_rollout_write(auth); !allowed)
    return std::unexpected(std::move(allowed.error()));
  // Trimming serves this check only; the reason is stored as it was sent.
  if (core::trim_white_space(body.reason).empty())
    return std::unexpected(pin_invalid_error("reason must not be empty"));
  auto shape = read_pin_shape(body);
  if (!shape) return std::unexpected(std::move(shape.error()));
  // Without a start the row takes the database's now; the server's clock
  // only stands in for it in this check.
  const core::Timestamp start = body.starts_at.value_or(core::now());
  // Equal times are refused too, because with an exclusive end such a pin would never be active.
  // When no start is given, an end that already lies in the past fails here as well.
  if (body.expires_at && *body.expires_at <= start)
    return std::unexpected(pin_invalid_error("expires_at must be after starts_at"));
  if (auto checked = check_target_revision(*tx, tenant_id, "pin", body.revision); !checked)
    return std::unexpected(std::move(checked.error()));
  // The hosts are taken from the parsed shape, so the rights are checked against the same selector
  // or agent that is stored below.
  auto hosts = load_pin_target_hosts(*tx, tenant_id, shape->selector, shape->agent_id);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  if (auto allowed = authorize_rollout_hosts(auth, auth::Action::rollout_operate, *hosts); !allowed)
    return std::unexpected(std::move(allowed.error()));

  store::PinCreate create{.id = core::Uuid::v7(),
                          .agent_kinds = shape->agent_kinds,
                          .agent_instance_id = shape->agent_id,
                          .revision_id = body.revision,
                          .reason = body.reason,
                          .created_by = auth.principal.id(),
                          .starts_at = body.starts_at,
                          .expires_at = body.expires_at};
  // What is stored is the parsed selector written back to JSON, not the body's own value.
  if (shape->selector) create.selector = json::value(core::selector_to_json(*shape->selector));
  auto row = db(store::insert_pin(*tx, tenant_id, create));
  if (!row) return std::unexpected(std::move(row.error()));
  // The details are read from the inserted row and not from the body, so a start filled in by the
  // database is recorded too. They must be complete before the row is moved into the view.
  json::object details;
  details["revision"] = row->revision_id;
  details["reason"] = row->reason;
  details["selector"] = row->selector ? *row->selector : json::value();
  if (row->agent_kinds) {
    json::array kinds;
    for (auto kind : *row->agent_kinds) kinds.emplace_back(core::enum_text(kind));
    details["agent_kinds"] = std::move(kinds);
  } else {
    details["agent_kinds"] = nullptr;
  }
  details["agent_id"] =
      row->agent_instance_id ? json::value(row->agent_instance_id->to_string()) : json::value();
  details["starts_at"] = time_or_null(row->starts_at);
  details["expires_at"] = time_or_null(row->expires_at);
  // Copied out because the row is moved on the next line, while the audit entry and the event
  // still need the id.
  const core::Uuid pin_id = row->id;
  // Built while the transaction is open: it queries through it, and a failure here returns before
  // the pin is committed.
  auto view = build_pin_view(*tx, tenant_id, std::move(*row));
  if (!view) return std::unexpected(std::move(view.error()));
  if (auto sent = db(store::notify_reconcile(*tx, tenant_id)); !sent)
    return std::unexpected(std::move(sent.error()));
  // Takes the transaction over and ends it, so store calls that belong to this change must come
  // before this line.
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "pin.create", "pin",
                                                     pin_id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Published after the commit, so a listener that reads the pin on this event finds it. No result
  // is checked here, and the answer stays 201.
  common::publish_tenant_event_now(*auth.state, tenant_id, TOPIC, "pin.created", pin_id);
  return common::json_record_response(*view, 201);
}

common::HandlerAnswer delete_pin(auth::TenantAuth& auth, const core::Uuid& pin_id) {
  const core::Uuid& tenant_id = auth.tenant_id();
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto allowed = require_rollout_write(auth); !allowed)
    return std::unexpected(std::move(allowed.error()));
  // Read before the delete for two reasons: its selector or agent leads to the hosts to authorize,
  // and its revision and reason go into the audit entry after the row is gone.
  auto pin = db(store::select_pin(*tx, tenant_id, pin_id));
  if (!pin) return std::unexpected(std::move(pin.error()));
  if (!*pin) return std::unexpected(make_not_found_error("pin"));
  // A stored selector that no longer reads reaches no host.
  std::optional<core::Selector> selector;
  if ((*pin)->selector) {
    if (auto read = core::parse_label_selector_value(*(*pin)->selector))
      selector = std::move(*read);
  }
  auto hosts = load_pin_target_hosts(*tx, tenant_id, selector, (*pin)->agent_instance_id);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  if (auto allowed = authorize_rollout_hosts(auth, auth::Action::rollout_operate, *hosts); !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto deleted = db(store::delete_pin_by_id(*tx, tenant_id, pin_id));
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // The pin was there when it was read above, so a count other than one means that another request
  // removed it in between. That request gets the audit entry and event; this one answers 404
  // without either.
  if (*deleted != 1) return std::unexpected(make_not_found_error("pin"));
  if (auto sent = db(store::notify_reconcile(*tx, tenant_id)); !sent)
    return std::unexpected(std::move(sent.error()));
  json::object details;
  details["revision"] = (*pin)->revision_id;
  details["reason"] = (*pin)->reason;
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "pin.delete", "pin",
                                                     pin_id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  common::publish_tenant_event_now(*auth.state, tenant_id, TOPIC, "pin.deleted", pin_id);
  // A 204 carries no body, so the response is built by hand and not from a JSON record.
  http::Response answer;
  answer.status = 204;
  return answer;
}

}  // namespace td::api::mgmt::rollouts
