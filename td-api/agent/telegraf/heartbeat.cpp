/*
 * Takes a Telegraf heartbeat from the request to the stored rows. The handler decodes and parses
 * the body, refuses an unset id, authenticates, counts metrics, and then hands the database work
 * to record_heartbeat on the blocking pool. That function opens one tenant transaction, takes the
 * instance from the principal or lets resolve_class_heartbeat_instance find or enroll it, and
 * writes version, health, artifact, logs, facts and source zone. An early return leaves the
 * transaction uncommitted, so a refused enrollment keeps no host either. The instance is marked as
 * seen after the commit.
 */
#include "td-api/agent/telegraf/heartbeat.hpp"

#include <boost/json/object.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/enroll_checks.hpp"
#include "td-api/agent/status.hpp"
#include "td-api/agent/telegraf/auth.hpp"
#include "td-api/agent/telegraf/body.hpp"
#include "td-api/openapi/body_forms.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/error_map.hpp"
#include "td-api/liveness/batch.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/shedding.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/encoding.hpp"
#include "td-core/log.hpp"
#include "td-core/unicode.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/agents_enroll.hpp"
#include "td-store/audit.hpp"
#include "td-store/connections.hpp"
#include "td-store/fleet_agents.hpp"
#include "td-store/inventory.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/telegraf_class.hpp"
#include "td-store/tenant.hpp"

namespace td::api::agent::telegraf {

namespace asio = boost::asio;

namespace {

// Both error and warning counters carry no labels, so the handler passes an empty label span; they
// grow by the positive amounts a heartbeat reports.
inline constexpr MetricDesc TELEGRAF_ERRORS{
    "taldrin_telegraf_errors_total", "Errors Telegraf agents reported in heartbeats.", {}};
inline constexpr MetricDesc TELEGRAF_WARNINGS{
    "taldrin_telegraf_warnings_total", "Warnings Telegraf agents reported in heartbeats.", {}};

ApiError db_error(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

// Answers two cases of class enrollment: the name is already an instance under another token, or
// the host of that name already has a Telegraf instance under some other external id.
ApiError enrolled_host_error() {
  return make_api_error(409, "class.enrolled_host",
                        "the host name belongs to an enrolled instance");
}

// Labels that are not a JSON object give an empty map, and members whose value is not a string are
// dropped: {"role":"edge","tier":2} gives role alone.
store::LabelMap token_labels(const boost::json::value& labels) {
  store::LabelMap out;
  if (const auto* object = labels.if_object())
    for (const auto& [key, value] : *object)
      if (const auto* text = value.if_string()) out.emplace(std::string(key), std::string(*text));
  return out;
}

using Instance = td::Result<store::AgentInstance, ApiError>;

// The class member the heartbeat stands for: found by its lower-case host
// name under this token, or enrolled now with its host.
Instance resolve_class_heartbeat_instance(state::AppState& state, store::Tx& tx,
                                          const ClassCaller& caller,
                                          const TelegrafHeartbeat& heartbeat,
                                          const std::optional<IpAddress>& address) {
  const auto& token = caller.token;
  const core::Uuid tenant = token.tenant_id;
  // A missing host name becomes an empty text, which the validity check below turns into the 400.
  const std::string reported = heartbeat.hostname.value_or("");
  // Two spellings are kept: the lower-case name is the key for lookups and the external id, while
  // the reported one names the host row. Edge-01 gives instance edge-01 on host Edge-01, and a
  // later EDGE-01 finds the same instance.
  std::string name = reported;
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!is_valid_host_name(name))
    return std::unexpected(
        make_api_error(400, "heartbeat.hostname", "class heartbeats need a valid hostname"));

  auto found = store::find_agent_instance_by_external_id(tx, tenant, "telegraf", name);
  if (!found) return std::unexpected(db_error(found.error()));
  if (*found) {
    // A member already enrolled under this token returns here, so the host, label and limit steps
    // below run once per member, on its first heartbeat.
    if ((*found)->enrollment_token_id == token.id) return std::move(**found);
    return std::unexpected(enrolled_host_error());
  }

  // The host: one of that name without a Telegraf instance, the one
  // inventory record an enrolling agent may claim, or a new one.
  std::optional<store::HostRecord> host;
  // Becomes true just for a host found by name that already carries agents of other kinds; claimed
  // and new hosts keep it false.
  bool shared_host = false;
  auto named = store::find_host_by_name(tx, tenant, name);
  if (!named) return std::unexpected(db_error(named.error()));
  if (*named) {
    // The external id lookup above misses a Telegraf instance enrolled under its own id, such as
    // db-one on host db-1. Looking through the host's instances catches it, so a host does not get
    // a second Telegraf instance here.
    auto on_host = store::list_agent_instances_of_host(tx, tenant, (*named)->id);
    if (!on_host) return std::unexpected(db_error(on_host.error()));
    for (const auto& other : *on_host)
      if (other.kind == core::AgentKind::telegraf) return std::unexpected(enrolled_host_error());
    shared_host = !on_host->empty();
    host = std::move(*named);
  } else {
    auto claim = store::find_connection_records_to_match(tx, tenant, name, boost::json::object());
    if (!claim) return std::unexpected(db_error(claim.error()));
    if (*claim) {
      // The claimed record takes the reported spelling, then is read again so that host holds the
      // row as renamed. A missing row at that point is an internal error, not a refusal.
      if (auto renamed = store::rename_host(tx, tenant, **claim, reported); !renamed)
        return std::unexpected(db_error(renamed.error()));
      auto read = store::find_host_by_id(tx, tenant, **claim);
      if (!read) return std::unexpected(db_error(read.error()));
      if (!*read) return std::unexpected(make_internal_error("expected host vanished"));
      host = std::move(*read);
    } else {
      auto created = store::upsert_host(tx, tenant, reported, token.host_kind,
                                        token.host_availability, std::nullopt);
      if (!created) return std::unexpected(db_error(created.error()));
      host = std::move(*created);
    }
  }

  // The token's labels and owner go to the host only when no other agent
  // lives on it: its enrollment labels are theirs.
  if (!shared_host) {
    // Replaces the whole set of enrollment labels, so a token without labels clears the ones an
    // earlier enrollment left.
    if (auto replaced = store::replace_host_labels(tx, tenant, host->id, "enrollment",
                                                   token_labels(token.labels));
        !replaced)
      return std::unexpected(db_error(replaced.error()));
    // A token without an owner team leaves the host's present owner as it is.
    if (token.owner_team_id) {
      if (auto owner =
              store::set_host_owner(tx, tenant, host->id, token.owner_team_id, "enrollment");
          !owner)
        return std::unexpected(db_error(owner.error()));
    }
    if (auto refreshed = store::refresh_host_labels(tx, tenant, {host->id}); !refreshed)
      return std::unexpected(db_error(refreshed.error()));
  }

  // The tenant is read on this transaction: a second connection per
  // request could starve the pool under a burst of new members.
  auto tenant_row = store::find_tenant_by_id(tx, tenant);
  if (!tenant_row) return std::unexpected(db_error(tenant_row.error()));
  // A tenant that is gone or being deleted gets the same answer as a bad credential.
  if (!*tenant_row || (*tenant_row)->state == core::TenantState::deleting)
    return std::unexpected(auth::unauthenticated_error());
  if (auto limit = tenant_limit(state, **tenant_row, "agents")) {
    auto count = store::count_agent_instances(tx, tenant);
    if (!count) return std::unexpected(db_error(count.error()));
    // The new instance is not inserted yet, so reaching the limit already refuses: with a limit of
    // 1 and one agent present, 1 >= 1 gives the 403.
    if (*count >= *limit)
      return std::unexpected(
          make_api_error(403, "tenant.limit_exceeded", "the tenant's agent limit is reached"));
  }

  store::NewAgentInstance fresh;
  fresh.host_id = host->id;
  fresh.kind = core::AgentKind::telegraf;
  // The lower-case name must be stored here, since the next heartbeat looks its instance up by it.
  fresh.external_id = name;
  fresh.version = parse_agent_version_text(heartbeat.version);
  fresh.version_raw = heartbeat.version;
  fresh.enrollment_token_id = token.id;
  // A token that requires approval still gets its instance inserted and its heartbeats recorded;
  // the instance just starts unapproved.
  fresh.pre_approved = !token.requires_approval;
  if (address) fresh.last_source_ip = inet_host_address(*address);
  boost::json::object facts;
  // Lower-case for now; record_heartbeat merges the reported spelling over it later in the same
  // transaction.
  facts["hostname"] = name;
  fresh.facts = std::move(facts);
  auto inserted = store::insert_agent_instance(tx, tenant, fresh);
  if (!inserted) return std::unexpected(db_error(inserted.error()));
  // The new instance starts with this source recorded, so the heartbeat's
  // own zone step would see nothing new: the host's zone labels are set
  // here, as enrollment sets them.
  if (auto zone =
          store::update_host_zone_labels(tx, tenant, host->id, inserted->id, fresh.last_source_ip);
      !zone)
    return std::unexpected(db_error(zone.error()));

  boost::json::object details;
  details["host"] = name;
  details["kind"] = "telegraf";
  details["class_token"] = token.id.to_string();
  // Written in the transaction that inserts the instance, so neither the audit event nor the
  // instance is kept without the other.
  auto event = build_agent_audit_event(inserted->id, "agent.enroll", std::move(details));
  if (auto appended = store::append_audit_event(tx, tenant, event); !appended)
    return std::unexpected(db_error(appended.error()));
  if (auto notified = store::notify_reconcile(tx, tenant); !notified)
    return std::unexpected(db_error(notified.error()));
  return std::move(*inserted);
}

std::vector<store::AgentLogEntry> log_entries(const TelegrafHeartbeat& heartbeat) {
  std::vector<store::AgentLogEntry> out;
  out.reserve(heartbeat.logs.size());
  // Read once, so all lines without a usable time share one timestamp. A time such as "yesterday"
  // does not parse and falls back to it; the line itself is kept.
  const core::Timestamp now = core::now();
  for (const auto& log : heartbeat.logs) {
    store::AgentLogEntry entry;
    std::optional<core::Timestamp> at;
    if (log.time) at = core::parse_rfc3339(*log.time);
    entry.ts = at.value_or(now);
    entry.level = log.level;
    entry.source = log.source;
    entry.instance_key = log_source_instance_key(log.source);
    entry.message = log.message;
    out.push_back(std::move(entry));
  }
  return out;
}

using Recorded = td::Result<store::AgentInstance, ApiError>;

// Everything the heartbeat tells, in one transaction committed only when
// every step succeeded.
Recorded record_heartbeat(state::AppState& state, const TelegrafPrincipal& principal,
                          const TelegrafHeartbeat& heartbeat,
                          const std::optional<IpAddress>& address,
                          const std::optional<core::Bytes>& artifact) {
  const core::Uuid tenant = principal_tenant(principal);
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(db_error(tx.error()));
  store::AgentInstance instance;
  // An agent's own credential already brought its instance from authentication. Otherwise the
  // principal must be a ClassCaller, as std::get throws on any other alternative.
  if (const auto* agent = std::get_if<AgentAuth>(&principal)) {
    instance = agent->agent;
  } else {
    auto resolved = resolve_class_heartbeat_instance(state, *tx, std::get<ClassCaller>(principal),
                                                     heartbeat, address);
    if (!resolved) return resolved;
    instance = std::move(*resolved);
  }

  auto version = record_agent_version(*tx, instance, heartbeat.version);
  if (!version) return std::unexpected(std::move(version.error()));
  // The version step and the zone step each say whether a reconcile is due; the two answers are
  // joined into at most one notification below.
  bool reconcile = *version;
  const auto [health, message] = heartbeat_health(heartbeat);
  if (auto set = set_agent_health(*tx, instance, health, message); !set)
    return std::unexpected(std::move(set.error()));
  // Without a usable artifact header this step is skipped, and the artifact recorded earlier
  // stays.
  if (artifact) {
    if (auto applied = record_applied_artifact(*tx, instance, *artifact); !applied)
      return std::unexpected(std::move(applied.error()));
  }
  if (auto logged =
          store::append_agent_log_entries(*tx, tenant, instance.id, log_entries(heartbeat));
      !logged)
    return std::unexpected(db_error(logged.error()));

  // The merge replaces the keys it is given and keeps the rest, so absent members are written as
  // null. Leaving them out would keep the host name and statistics of an earlier heartbeat.
  boost::json::object facts;
  facts["hostname"] =
      heartbeat.hostname ? boost::json::value(*heartbeat.hostname) : boost::json::value(nullptr);
  if (heartbeat.statistics) {
    boost::json::object statistics;
    statistics["errors"] = heartbeat.statistics->errors;
    statistics["warnings"] = heartbeat.statistics->warnings;
    statistics["metrics"] = heartbeat.statistics->metrics;
    facts["statistics"] = std::move(statistics);
  } else {
    facts["statistics"] = nullptr;
  }
  if (auto merged = store::merge_agent_facts(*tx, tenant, instance.id, facts); !merged)
    return std::unexpected(db_error(merged.error()));

  std::optional<store::InetAddress> source;
  if (address) source = inet_host_address(*address);
  auto zone = record_agent_source_zone(*tx, instance, source);
  if (!zone) return std::unexpected(std::move(zone.error()));
  reconcile = reconcile || *zone;
  if (reconcile) {
    if (auto notified = store::notify_reconcile(*tx, tenant); !notified)
      return std::unexpected(db_error(notified.error()));
  }
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  return instance;
}

bool printable_ascii_or_tab(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace

// Refuses in two stages with one form of text: first the JSON itself and doubled members, then the
// record's own types and required members. The second stage needs the original text again to state
// the line and column.
td::Result<TelegrafHeartbeat, std::string> parse_telegraf_heartbeat(std::string_view text) {
  auto value =
      read_body_value(text, td::telegraf::telegraf_heartbeat_member, RefusalForm::position);
  if (!value) return std::unexpected(std::move(value.error()));
  auto heartbeat = td::telegraf::read_telegraf_heartbeat(*value);
  if (!heartbeat)
    return std::unexpected(record_refusal_text(text, heartbeat.error(), RefusalForm::position));
  return std::move(*heartbeat);
}

// Looks for "${" anywhere, so abc${X} is unset too, while $X without braces passes as an id.
bool heartbeat_id_is_unset(std::string_view id) {
  if (id.find("${") != std::string_view::npos) return true;
  return core::trim_white_space(id).empty();
}

// A known status outranks the error count: OK with 5 errors is healthy. The match is by exact
// case, so "ok" counts as no status and 5 errors then make the instance degraded. Zero or negative
// counts are healthy.
std::pair<core::Health, std::optional<std::string>> heartbeat_health(
    const TelegrafHeartbeat& heartbeat) {
  if (heartbeat.status) {
    if (*heartbeat.status == "OK") return {core::Health::healthy, std::nullopt};
    if (*heartbeat.status == "WARN") return {core::Health::degraded, "heartbeat status WARN"};
    if (*heartbeat.status == "FAIL") return {core::Health::failed, "heartbeat status FAIL"};
  }
  if (heartbeat.statistics && heartbeat.statistics->errors > 0)
    return {core::Health::degraded,
            std::to_string(heartbeat.statistics->errors) + " errors since the last heartbeat"};
  return {core::Health::healthy, std::nullopt};
}

// Splits at the first "::", so a::b::c gives a.b::c. For inputs.cpu::db.primary the alias has a
// dot, the plugin is cut to inputs, and the key is inputs.db.primary. A plugin name without a dot
// is kept whole, as find then returns npos.
std::optional<std::string> log_source_instance_key(std::string_view source) {
  const auto split = source.find("::");
  if (split == std::string_view::npos) return std::nullopt;
  const std::string_view plugin = source.substr(0, split);
  const std::string_view alias = source.substr(split + 2);
  if (alias.find('.') != std::string_view::npos)
    return std::string(plugin.substr(0, plugin.find('.'))) + "." + std::string(alias);
  return std::string(plugin) + "." + std::string(alias);
}

// Absent, unprintable and non-hexadecimal values all give nullopt, so a malformed artifact header
// does not refuse the heartbeat; it counts as no header.
std::optional<core::Bytes> header_hex_bytes(const http::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value || !printable_ascii_or_tab(*value)) return std::nullopt;
  auto bytes = core::hex_decode(*value);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The captured state lives in the lambda object, not in the coroutine frame, so the returned
// Handler must outlive the calls it has started.
http::Handler telegraf_heartbeat_handler(const std::shared_ptr<state::AppState>& state) {
  auto handler = [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto decoded = decode_agent_request_body(request.headers, request.body);
    if (!decoded) co_return server::api_error_response(decoded.error(), request);
    auto heartbeat = parse_telegraf_heartbeat(*decoded);
    if (!heartbeat)
      co_return server::api_error_response(
          make_api_error_with_detail(400, "heartbeat.invalid", heartbeat.error()), request);
    if (heartbeat_id_is_unset(heartbeat->id))
      co_return server::api_error_response(
          make_api_error(400, "heartbeat.id_unset",
                         "the heartbeat id is an unset variable; check TALDRIN_INSTANCE_ID"),
          request);

    auto principal =
        co_await authenticate_telegraf_request(state, request, IdentityCheck::required);
    if (!principal) co_return server::api_error_response(principal.error(), request);

    // Counted after authentication but before recording, so a class heartbeat refused later with
    // 400 or 409 is included.
    state->metrics.counter(AGENT_REPORTS).with({"telegraf"}).inc();
    if (heartbeat->statistics) {
      // The counts are signed. Without this test, -4 would be cast to 18446744073709551612 and
      // added to the counter.
      if (heartbeat->statistics->errors > 0)
        state->metrics.counter(TELEGRAF_ERRORS)
            .with(std::span<const std::string_view>())
            .inc(static_cast<std::uint64_t>(heartbeat->statistics->errors));
      if (heartbeat->statistics->warnings > 0)
        state->metrics.counter(TELEGRAF_WARNINGS)
            .with(std::span<const std::string_view>())
            .inc(static_cast<std::uint64_t>(heartbeat->statistics->warnings));
    }

    const auto address = agent_client_address(*state, request);
    const auto artifact = header_hex_bytes(request.headers, "x-taldrin-artifact");
    // The captures by reference rely on this coroutine's frame staying alive until the awaited
    // work has ended.
    auto recorded = co_await state::run_blocking(*state->blocking, [&] {
      return record_heartbeat(*state, *principal, *heartbeat, address, artifact);
    });
    if (!recorded) co_return server::api_error_response(recorded.error(), request);
    // Uses the id from the recorded instance because a class member may have been created a moment
    // ago; a failed recording does not reach this step.
    liveness::mark_agent_seen(*state->liveness, recorded->id, address);
    http::Response answer;
    answer.status = 202;
    co_return answer;
  };
  // Read as the record's object or its array form, as the heartbeat's Part
  // gives it.
  return http::Handler(std::move(handler),
                       openapi::body_reading<td::telegraf::wire::HeartbeatWire, core::ReadOptions{}>());
}

}  // namespace td::api::agent::telegraf
