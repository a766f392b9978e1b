// GetConfig: one poll of an Alloy instance records what the collector says
// about itself (version, system, what it proved to have loaded, reload
// failures), claims a waiting tap, and answers either "not modified" or
// the filled configuration. It never waits: Alloy's client has no timeout.

#include "td-api/agent/alloy/get_config.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "td-api/agent/tap_session.hpp"

#include <boost/json/object.hpp>

#include "td-alloy/serve.hpp"
#include "td-alloy/tap.hpp"
#include "td-api/agent/alloy/call.hpp"
#include "td-api/agent/alloy/frame.hpp"
#include "td-api/agent/alloy/handlers.hpp"
#include "td-api/agent/alloy/messages.hpp"
#include "td-api/agent/body.hpp"
#include "td-api/agent/config.hpp"
#include "td-api/agent/delivery.hpp"
#include "td-api/agent/fleet/auth.hpp"
#include "td-api/agent/status.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/error_map.hpp"
#include "td-api/liveness/batch.hpp"
#include "td-api/shedding.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/agents_reload.hpp"
#include "td-store/alloy_agents.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::agent::alloy {

namespace asio = boost::asio;

std::optional<core::Bytes> decode_alloy_hash_hex(std::string_view text) {
  const std::string_view digits = text.substr(0, text.find('+'));
  if (digits.size() % 2 != 0) return std::nullopt;
  core::Bytes out;
  out.reserve(digits.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = nibble(digits[i]);
    const int low = nibble(digits[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

std::optional<std::string> alloy_served_hash_text(const std::optional<core::Bytes>& hash,
                                                  std::string_view tap_suffix) {
  if (!hash) return std::nullopt;
  return core::hex_encode(*hash) + std::string(tap_suffix);
}

std::optional<std::vector<std::string>> alloy_tap_points(
    const std::optional<store::AgentSessionRecord>& session) {
  if (!session) return std::nullopt;
  std::vector<std::string> points;
  const auto* body = session->body.if_object();
  const auto* member = body ? body->if_contains("points") : nullptr;
  const auto* array = member ? member->if_array() : nullptr;
  if (array == nullptr) return points;
  for (const auto& point : *array) {
    const auto* text = point.if_string();
    if (text == nullptr) return std::vector<std::string>{};
    points.emplace_back(*text);
  }
  return points;
}

std::optional<store::AgentSessionRecord> tap_session_wants_samples(
    std::optional<store::AgentSessionRecord> session) {
  if (!session) return session;
  if (session->sample_count < read_tap_max_events(session->body)) return session;
  return std::nullopt;
}

AlloyIdentityPaths alloy_identity_paths(const std::optional<std::string>& os) {
  const bool windows =
      os && os->size() == 7 && std::equal(os->begin(), os->end(), "windows", [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
      });
  if (windows)
    return {"C:/ProgramData/Taldrin/alloy/identity/cert.pem",
            "C:/ProgramData/Taldrin/alloy/identity/key.pem"};
  return {"/etc/alloy/taldrin/cert.pem", "/etc/alloy/taldrin/key.pem"};
}

namespace {

ApiError db_error(const store::StoreError& e) { return convert_db_error_to_api_error(e); }

// The host address itself, as the store keeps a source address.
std::optional<store::InetAddress> as_inet(const std::optional<IpAddress>& address) {
  if (!address) return std::nullopt;
  store::InetAddress out;
  out.family = address->family == IpFamily::v4 ? 4 : 6;
  out.prefix = address->family == IpFamily::v4 ? 32 : 128;
  out.addr = address->bytes;
  return out;
}

// facts.alloy when it is an object, read in place.
const boost::json::object* alloy_member(const store::AgentInstance& agent) {
  const auto* facts = agent.facts.if_object();
  const auto* member = facts ? facts->if_contains("alloy") : nullptr;
  return member ? member->if_object() : nullptr;
}

// A member of facts.alloy when it is a string, read in place.
const boost::json::string* alloy_string(const boost::json::object* alloy, std::string_view key) {
  const auto* value = alloy ? alloy->if_contains(key) : nullptr;
  return value ? value->if_string() : nullptr;
}

std::optional<std::string> string_member(const boost::json::object& object, std::string_view key) {
  if (const auto* value = object.if_contains(key))
    if (const auto* text = value->if_string()) return std::string(*text);
  return std::nullopt;
}

// The codes a Connect error is named by, as a collector writes them.
constexpr std::array<std::string_view, 16> CONNECT_CODES = {
    "canceled",       "unknown",           "invalid_argument",   "deadline_exceeded",   "not_found",
    "already_exists", "permission_denied", "resource_exhausted", "failed_precondition", "aborted",
    "out_of_range",   "unimplemented",     "internal",           "unavailable",         "data_loss",
    "unauthenticated"};

// Words that older collectors put before the error of a failed poll.
constexpr std::string_view FAILED_FETCH = "failed to fetch remote config: ";

// How the transport's or the answer's text of a failed call begins, as a
// Connect client writes it: the request that failed (`Post "URL": …`, and
// whatever the transport said after it), a status without a Connect body,
// a protocol fault, or the call's context.
constexpr std::array<std::string_view, 14> CALL_TEXT_STARTS = {
    "Post \"",         "Get \"",          "HTTP status ",    "protocol error: ",
    "context canceled", "context deadline exceeded",         "dial tcp ",
    "read tcp ",        "write tcp ",       "http2: ",         "tls: ",
    "x509: ",           "net/http: ",       "connection reset by peer"};
// Whole texts of a transport that lost the call.
constexpr std::array<std::string_view, 5> CALL_TEXTS = {"EOF", "unexpected EOF",
                                                       "connection refused", "broken pipe",
                                                       "i/o timeout"};

// The codes of the errors this server answers a GetConfig call with (the
// frame's, the agent authentication's and the method's own), each with the
// Connect code its status is sent under (the Connect frame's table): a
// collector's error of such a call is that Connect code, ": " and the
// answer's message, the code and ": " its detail.
struct ServerCode {
  std::string_view code;
  std::string_view connect;
};
constexpr std::array<ServerCode, 15> SERVER_CODES = {{
    {"auth.unauthenticated", "unauthenticated"},
    {"authz.denied", "permission_denied"},
    {"tenant.limit_exceeded", "permission_denied"},
    {"tenant.limit_exceeded", "resource_exhausted"},
    {"remotecfg.media_type", "internal"},
    {"remotecfg.invalid", "invalid_argument"},
    {"invalid_body", "invalid_argument"},
    {"invalid_request", "invalid_argument"},
    {"too_large", "invalid_argument"},
    {"conflict.concurrent", "already_exists"},
    {"overloaded", "unavailable"},
    {"config.not_rendered", "unavailable"},
    {"config.secret_unavailable", "unavailable"},
    {"secrets.unavailable", "unavailable"},
    {"internal", "internal"},
}};

// Whether `message`, sent under the Connect code `connect`, is what this
// server answers a call it refuses: one of its codes, sent under that code's
// Connect code, then ": " and a detail ("auth.unauthenticated: missing or
// invalid credentials", "overloaded: try again later"). A collector's load
// error names a component, a module or a file the same way
// ("prometheus.remote_write.default: …", "config.alloy: 3:14: …"): none of
// those is a code of this server.
bool is_server_answer(std::string_view connect, std::string_view message) {
  const auto colon = message.find(": ");
  if (colon == std::string_view::npos) return false;
  const std::string_view code = message.substr(0, colon);
  return std::any_of(SERVER_CODES.begin(), SERVER_CODES.end(), [&](const ServerCode& known) {
    return known.code == code && known.connect == connect;
  });
}

// Whether a text is a status line as a client words it: "503 Service
// Unavailable".
bool is_status_line(std::string_view text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return text.size() > 4 && text[0] >= '1' && text[0] <= '5' && digit(text[1]) &&
         digit(text[2]) && text[3] == ' ';
}

}  // namespace

bool is_alloy_fetch_error(std::string_view text) {
  // A collector's FAILED after a poll that failed (refused, timed out, a
  // server that drains) carries the error of that call, which its client
  // writes as the Connect code alone or followed by ": " and the call's
  // own text: the transport's (`unavailable: Post "https://…/GetConfig":
  // dial tcp …: connect: connection refused`), the status of an answer
  // without a Connect body (`unavailable: HTTP status 503 Service
  // Unavailable`), this server's answer, or the call's context
  // (`canceled: context canceled`). Anything else, a text that names a
  // component, a module, a line and column or a field, is the error of a
  // configuration that did not load, whatever word it begins with.
  if (text.starts_with(FAILED_FETCH)) text.remove_prefix(FAILED_FETCH.size());
  const auto colon = text.find(':');
  const std::string_view code = text.substr(0, colon);
  if (std::find(CONNECT_CODES.begin(), CONNECT_CODES.end(), code) == CONNECT_CODES.end())
    return false;
  if (colon == std::string_view::npos) return true;
  if (!text.substr(colon).starts_with(": ")) return false;
  const std::string_view call = text.substr(colon + 2);
  return std::any_of(CALL_TEXT_STARTS.begin(), CALL_TEXT_STARTS.end(),
                     [&](std::string_view start) { return call.starts_with(start); }) ||
         std::find(CALL_TEXTS.begin(), CALL_TEXTS.end(), call) != CALL_TEXTS.end() ||
         is_status_line(call) || is_server_answer(code, call);
}

namespace {

// Whether a poll reports a failed load: a FAILED status for the served
// hash when that hash is not the one last proven loaded. A FAILED for the
// hash the collector proved it runs records nothing, and neither does a
// failed poll: the collector still runs what it ran, and a failed load
// recorded before keeps its own text. A collector leaves the status unset
// when nothing changed since its last report (and collectors of the public
// protocol cannot send their effective configuration at all), so a poll
// without a status reports nothing new: what was recorded last stands.
bool reports_failure(const GetConfigRequest& call, const boost::json::object* alloy) {
  if (!call.remote_config_status || call.remote_config_status->status != RemoteConfigState::failed)
    return false;
  const auto* served = alloy_string(alloy, "served");
  if (served == nullptr || *served != call.hash) return false;
  const auto* loaded = alloy_string(alloy, "loaded");
  if (loaded != nullptr && *loaded == call.hash) return false;
  return !is_alloy_fetch_error(call.remote_config_status->error_message);
}

// Whether a poll proves that the configuration of its `hash` loaded: its
// effective configuration, or (all that a collector of the public protocol
// can send) an APPLIED status for the hash it was served.
bool proves_load(const GetConfigRequest& call, const boost::json::string* served) {
  if (call.hash.empty()) return false;
  if (call.effective_config) return true;
  return call.remote_config_status &&
         call.remote_config_status->status == RemoteConfigState::applied && served &&
         *served == call.hash;
}

// The failure text a poll reports against the instance's facts, if any.
std::optional<std::string> reported_failure(const GetConfigRequest& call,
                                            const store::AgentInstance& agent) {
  if (reports_failure(call, alloy_member(agent))) return call.remote_config_status->error_message;
  return std::nullopt;
}

// What a poll reports of its collector's status: the version, the facts to
// set and remove, the artifact it says it loaded and the reload failure it
// carries.
struct PollStatus {
  std::optional<std::string> version;
  boost::json::object set;
  std::vector<std::string> remove;
  std::optional<std::string> failure_now;
  std::optional<core::Bytes> applied;
};

PollStatus read_poll_status(const store::AgentInstance& agent, const GetConfigRequest& call) {
  PollStatus status;
  status.version = collector_attribute(call.attributes, "collector.version");
  if (auto os = collector_attribute(call.attributes, "collector.os")) status.set["os"] = *os;
  const boost::json::object* alloy = alloy_member(agent);
  if (const auto* failure = alloy_string(alloy, "failure"))
    status.failure_now = std::string(*failure);
  if (proves_load(call, alloy_string(alloy, "served"))) {
    status.applied = decode_alloy_hash_hex(call.hash);
    status.set["loaded"] = call.hash;
    status.remove.emplace_back("failure");
    status.failure_now.reset();
  }
  return status;
}

// Whether the poll's status recording would change nothing against the
// row its authentication read (the steady state of a collector running its
// configuration): what read_poll_status would record, judged in place,
// since every poll asks.
bool poll_status_quiet(const store::AgentInstance& agent, const GetConfigRequest& call,
                       const std::optional<IpAddress>& source) {
  if (auto version = collector_attribute(call.attributes, "collector.version"))
    if (agent_version_differs(agent, version)) return false;
  const boost::json::object* alloy = alloy_member(agent);
  const bool loads = proves_load(call, alloy_string(alloy, "served"));
  if (loads)
    if (auto applied = decode_alloy_hash_hex(call.hash))
      if (applied_artifact_differs(agent, *applied)) return false;
  if (reports_failure(call, alloy)) return false;
  if (agent_source_differs(agent, as_inet(source))) return false;
  const auto os = call.attributes.find(std::string_view("collector.os"));
  const bool sets_os = os != call.attributes.end();
  // Nothing to merge into facts.alloy: nothing to compare.
  if (!sets_os && !loads) return true;
  if (alloy == nullptr) return false;
  if (sets_os) {
    const auto* stored = alloy_string(alloy, "os");
    if (stored == nullptr || *stored != os->second) return false;
  }
  if (loads) {
    const auto* stored = alloy_string(alloy, "loaded");
    if (stored == nullptr || *stored != call.hash || alloy->contains("failure")) return false;
  }
  return true;
}

// The status recording, in its own transaction; a quiet poll opens none.
td::Result<void, ApiError> record_poll_status(state::AppState& state,
                                              const store::AgentInstance& agent,
                                              const GetConfigRequest& call,
                                              const std::optional<IpAddress>& source) {
  const core::Uuid& tenant = agent.tenant_id;
  if (poll_status_quiet(agent, call, source)) {
    liveness::mark_agent_seen(*state.liveness, agent.id, source);
    return {};
  }
  PollStatus status = read_poll_status(agent, call);
  const auto& version = status.version;
  auto& set = status.set;
  const auto& remove = status.remove;
  const auto& failure_now = status.failure_now;
  const auto& applied = status.applied;
  const auto failure = reported_failure(call, agent);
  const auto address = as_inet(source);

  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(db_error(tx.error()));
  bool changed = false;
  if (version) {
    auto recorded = record_agent_version(*tx, agent, version);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    changed = *recorded;
  }
  if (applied) {
    auto recorded = record_applied_artifact(*tx, agent, *applied);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
  }
  if (failure) {
    // What was applied stays applied: the sync moves only when the desired
    // artifact is not the applied one.
    auto mark = store::mark_agent_reload_failed(*tx, tenant, agent.id);
    if (!mark) return std::unexpected(db_error(mark.error()));
    if (mark->previous_sync) {
      boost::json::object detail;
      detail["reason"] = "reload_failed";
      auto event = store::insert_agent_status_event(*tx, tenant, agent.id, "sync",
                                                    std::string(core::enum_text(*mark->previous_sync)),
                                                    "out_of_sync", boost::json::value(detail));
      if (!event) return std::unexpected(db_error(event.error()));
    }
    // Logged once per text: repeated polls of one failure add nothing.
    if (failure_now != failure) {
      store::AgentLogEntry entry{core::now(), "ERROR", "remotecfg", std::nullopt, *failure};
      if (auto logged = store::append_agent_log_entries(*tx, tenant, agent.id, {entry}); !logged)
        return std::unexpected(db_error(logged.error()));
      set["failure"] = *failure;
    }
    auto health =
        set_agent_health(*tx, agent, core::Health::degraded, "reload failed: " + *failure);
    if (!health) return std::unexpected(std::move(health.error()));
  }
  liveness::mark_agent_seen(*state.liveness, agent.id, source);
  auto zone = record_agent_source_zone(*tx, agent, address);
  if (!zone) return std::unexpected(std::move(zone.error()));
  if (changed || *zone)
    if (auto notified = store::notify_reconcile(*tx, tenant); !notified)
      return std::unexpected(db_error(notified.error()));
  if (!set.empty() || !remove.empty())
    if (auto merged = store::merge_alloy_facts(*tx, tenant, agent.id, set, remove); !merged)
      return std::unexpected(db_error(merged.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  forget_agent_serving(state, agent.id);
  return {};
}

td::Result<std::optional<store::AgentSessionRecord>, ApiError> claim_tap(
    state::AppState& state, const store::AgentInstance& agent) {
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto session = store::claim_agent_session(*tx, agent.tenant_id, agent.id);
  if (!session) return std::unexpected(db_error(session.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  return tap_session_wants_samples(std::move(*session));
}

struct Delivery {
  const store::AgentInstance* agent = nullptr;
  core::Bytes hash;
  std::string token;
  bool cert_bound = false;
  std::optional<AlloyIdentityPaths> identity;
  std::optional<store::AgentSessionRecord> tap;
  std::vector<std::string> tap_points;
};

// The filled text, recorded as served only once it is known to be sent.
td::Result<std::string, ApiError> deliver(state::AppState& state, const Delivery& d) {
  const store::AgentInstance& agent = *d.agent;
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto artifact = store::fetch_artifact(*tx, agent.tenant_id, d.hash);
  if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
  if (!*artifact) return std::unexpected(make_internal_error("artifact missing"));
  const bool first_serve = !agent.served_artifact || *agent.served_artifact != d.hash;
  auto secrets = collect_artifact_secrets(state, *tx, d.hash, agent, d.cert_bound, first_serve);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  std::string text(reinterpret_cast<const char*>((*artifact)->content.data()),
                   (*artifact)->content.size());
  if (d.tap) {
    td::alloy::AlloyTapSession session;
    session.session_id = d.tap->id.to_string();
    session.selected = d.tap_points;
    session.agent_base_url = state.config.server.agent_url;
    if (d.identity) {
      session.cert_file = d.identity->cert_file;
      session.key_file = d.identity->key_file;
    }
    // An artifact the branch cannot be added to is served as it is.
    if (auto tapped = td::alloy::insert_alloy_tap_branch(text, session)) text = std::move(*tapped);
  }
  auto resolve = [&](std::string_view reference) -> td::Result<std::string, std::string> {
    auto found = secrets->find(std::string(reference));
    if (found == secrets->end()) return std::unexpected(undeliverable_secret_text(reference));
    return td::alloy::escape_alloy_string_content(found->second.view());
  };
  auto filled = td::alloy::fill_alloy_artifact(text, d.token, resolve);
  if (!filled)
    return std::unexpected(
        make_api_error_with_detail(503, "config.secret_unavailable", std::move(filled.error())));
  // Checked before anything is recorded: an empty text is never served.
  if (filled->empty()) return std::unexpected(make_internal_error("empty artifact"));
  if (first_serve)
    if (auto served = store::set_agent_served_artifact(*tx, agent.tenant_id, agent.id, d.hash);
        !served)
      return std::unexpected(db_error(served.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  return std::move(*filled);
}

td::Result<void, ApiError> record_served(state::AppState& state, const store::AgentInstance& agent,
                                         const std::string& hash_text) {
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(db_error(tx.error()));
  boost::json::object set;
  set["served"] = hash_text;
  // A deleted instance is simply not updated.
  if (auto merged = store::merge_alloy_facts(*tx, agent.tenant_id, agent.id, set); !merged)
    return std::unexpected(db_error(merged.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  forget_agent_serving(state, agent.id);
  return {};
}

// Whether `text` is the served hash text of `hash` with `suffix`
// (alloy_served_hash_text), compared without writing it out.
bool is_served_hash_text(std::string_view text, const core::Bytes& hash, std::string_view suffix) {
  static constexpr char digits[] = "0123456789abcdef";
  if (text.size() != hash.size() * 2 + suffix.size()) return false;
  for (std::size_t i = 0; i < hash.size(); ++i)
    if (text[2 * i] != digits[hash[i] >> 4] || text[2 * i + 1] != digits[hash[i] & 15])
      return false;
  return text.substr(hash.size() * 2) == suffix;
}

struct Poll {
  // The rows the authentication read, or the view's entry that holds them.
  AgentAuth auth;
  std::shared_ptr<const ServingEntry> entry;
  GetConfigRequest call;
  std::string token;
  std::optional<IpAddress> source;
  bool cert_bound = false;
  // A quiet poll's tap claim, committed with its authentication.
  std::optional<std::optional<store::AgentSessionRecord>> claimed;

  const store::AgentInstance& agent() const { return entry ? entry->agent : auth.agent; }
};

// The "not modified" answer of a quiet poll whose tap was settled with its
// authentication (or by the serving view) and whose collector runs what it
// would be served: nothing to read or write but liveness, so answered at
// once, without a blocking thread. None when the poll needs more.
std::optional<std::string> answer_unchanged_poll(state::AppState& state, const Poll& poll) {
  if (!poll.claimed) return std::nullopt;
  const store::AgentInstance& agent = poll.agent();
  const auto& tap = *poll.claimed;
  std::string suffix;
  if (tap && !alloy_tap_points(tap).value_or(std::vector<std::string>{}).empty())
    suffix = "+tap." + tap->id.to_string();
  const auto& chosen = deliverable_artifact_of(agent);
  if (!chosen || !agent.approved_at || !is_served_hash_text(poll.call.hash, *chosen, suffix))
    return std::nullopt;
  liveness::mark_agent_seen(*state.liveness, agent.id, poll.source);
  // The request's hash is the served hash text.
  return encode_get_config_response({}, poll.call.hash, true);
}

// Everything after the request is read; blocking, run on the pool.
td::Result<std::string, ApiError> answer_poll(state::AppState& state, const Poll& poll) {
  const store::AgentInstance& agent = poll.agent();
  td::Result<std::optional<store::AgentSessionRecord>, ApiError> tap = std::nullopt;
  if (poll.claimed) {
    // Quiet, and claimed already: nothing was left to record.
    liveness::mark_agent_seen(*state.liveness, agent.id, poll.source);
    tap = *poll.claimed;
  } else {
    if (auto recorded = record_poll_status(state, agent, poll.call, poll.source); !recorded)
      return std::unexpected(std::move(recorded.error()));
    tap = claim_tap(state, agent);
    if (!tap) return std::unexpected(std::move(tap.error()));
  }
  std::vector<std::string> points = alloy_tap_points(*tap).value_or(std::vector<std::string>{});
  std::string suffix;
  if (*tap && !points.empty())
    suffix = "+tap." + (*tap)->id.to_string();
  else
    tap->reset();

  const auto chosen = choose_deliverable_artifact(agent);
  const auto hash_text = alloy_served_hash_text(chosen, suffix);
  if (hash_text && *hash_text == poll.call.hash && agent.approved_at)
    return encode_get_config_response({}, *hash_text, true);

  if (!agent.approved_at || (agent.quarantined_at && !agent.served_artifact))
    return std::unexpected(make_api_error(403, "authz.denied", "pending approval or quarantined"));
  if (!chosen) return std::unexpected(config_not_rendered_error());

  Delivery delivery;
  delivery.agent = &agent;
  delivery.hash = *chosen;
  delivery.token = poll.token;
  delivery.cert_bound = poll.cert_bound;
  if (agent.identity_fingerprint)
    delivery.identity = alloy_identity_paths(string_member(alloy_facts_of(agent), "os"));
  delivery.tap = std::move(*tap);
  delivery.tap_points = std::move(points);
  auto content = deliver(state, delivery);
  if (!content) return std::unexpected(std::move(content.error()));
  if (auto served = record_served(state, agent, *hash_text); !served)
    return std::unexpected(std::move(served.error()));
  return encode_get_config_response(*content, *hash_text, false);
}

[[gnu::noinline]] asio::awaitable<td::Result<std::string, ApiError>> answer_poll_async(
    std::shared_ptr<state::AppState> state, const Poll& poll) {
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return answer_poll(*state, poll); });
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
http::Handler get_config_handler(const std::shared_ptr<state::AppState>& state) {
  // The series is looked up once per handler (the registry's lookup takes
  // its lock); handlers built without a state (for the API description)
  // never run.
  auto reports = std::make_shared<std::atomic<Counter*>>(nullptr);
  return [state, reports](http::Request& request) -> asio::awaitable<http::Response> {
    // A poll that has nothing to record (the steady state) claims its tap
    // in the transaction that authenticates it: one transaction in all. A
    // request the frame refuses, or one with something to record, goes the
    // long way, in the same order.
    const auto source = fleet::agent_client_address(*state, request);
    std::optional<std::optional<store::AgentSessionRecord>> claimed;
    bool session_found = false;
    // The message is read once, before the authentication, but judged
    // after it: a caller that is not known is refused first.
    const bool proto_media = is_connect_proto_media_type(request.headers.get("content-type"));
    // A body without a content coding is the message itself: read where
    // it is, not copied.
    std::optional<td::Result<std::string, ApiError>> body;
    std::optional<td::Result<GetConfigRequest, std::string>> call;
    if (proto_media) {
      if (request.headers.contains("content-encoding")) {
        body.emplace(decode_agent_request_body(request.headers, request.body));
        if (*body) call.emplace(decode_get_config_request(**body));
      } else {
        body.emplace(std::string());
        call.emplace(decode_get_config_request(request.body));
      }
    }
    auto quiet_poll = [&](const store::AgentInstance& agent) {
      return call && *call && poll_status_quiet(agent, **call, source);
    };
    AgentAuthStep claim_if_quiet =
        [&](store::Tx& tx, const store::AgentInstance& agent) -> td::Result<void, ApiError> {
      if (!quiet_poll(agent)) return {};
      auto session = store::claim_agent_session(tx, agent.tenant_id, agent.id);
      if (!session) return std::unexpected(db_error(session.error()));
      session_found = session->has_value();
      claimed = tap_session_wants_samples(std::move(*session));
      return {};
    };
    auto polled = co_await authenticate_agent_poll(state, request, core::AgentKind::alloy,
                                                   std::move(claim_if_quiet), false,
                                                   AgentPollRows::shared);
    if (!polled) co_return render_connect_error(std::move(polled.error()));
    // The view knows that no tap waits: a quiet poll has nothing to claim.
    if (polled->from_view && quiet_poll(polled->agent()))
      claimed = std::optional<store::AgentSessionRecord>();
    else if (!polled->from_view && claimed && !session_found)
      remember_agent_serving(*state, request, *polled);
    auto* auth = &polled->auth;
    if (!proto_media)
      co_return render_connect_error(
          make_api_error(415, "remotecfg.media_type", MEDIA_TYPE_DETAIL));
    if (!*body) co_return render_connect_error(std::move(body->error()));
    if (!*call) co_return render_connect_error(invalid_message_error(std::move(call->error())));
    auto token = auth::read_bearer_token(request.headers);
    if (!token) co_return render_connect_error(auth::unauthenticated_error());
    Counter* counted = reports->load(std::memory_order_acquire);
    if (counted == nullptr) {
      counted = &state->metrics.counter(AGENT_REPORTS).with({"alloy"});
      reports->store(counted, std::memory_order_release);
    }
    counted->inc();
    Poll poll{std::move(*auth),   std::move(polled->entry), std::move(**call), std::move(*token),
              source, false,          std::move(claimed)};
    poll.cert_bound = request_has_bound_certificate(request, poll.agent().identity_fingerprint);
    if (auto unchanged = answer_unchanged_poll(*state, poll))
      co_return make_connect_success_response(std::move(*unchanged));
    auto answer = co_await answer_poll_async(state, poll);
    if (!answer) co_return render_connect_error(std::move(answer.error()));
    co_return make_connect_success_response(std::move(*answer));
  };
}
#pragma GCC diagnostic pop

}  // namespace td::api::agent::alloy
