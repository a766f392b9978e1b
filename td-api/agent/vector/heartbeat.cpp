#include "td-api/agent/vector/heartbeat.hpp"

#include <fmt/format.h>

#include <atomic>

#include <boost/json/object.hpp>

#include "td-api/agent/auth.hpp"
#include "td-api/agent/body.hpp"
#include "td-api/agent/fleet/auth.hpp"
#include "td-api/agent/status.hpp"
#include "td-api/agent/vector/handlers.hpp"
#include "td-api/agent/vector/heartbeat_metrics.hpp"
#include "td-api/error_map.hpp"
#include "td-api/liveness/batch.hpp"
#include "td-api/liveness/facts_writer.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/shedding.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-core/time.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/vector_agents.hpp"
#include "td-vector/heartbeat.hpp"

namespace td::api::agent::vector {

namespace asio = boost::asio;

namespace {

constexpr std::string_view RELOAD_REJECTED =
    "Config reload rejected due to non-reloadable global options.";
constexpr std::string_view UNHANDLED_ERROR = "An error occurred that Vector couldn't handle";

std::string invalid_events(std::string_view reason) {
  return fmt::format("not a JSON array of Vector events: {}", reason);
}

void add_metric(VectorHeartbeatSummary& summary, const td::vector::Metric& metric) {
  std::optional<double> value;
  if (metric.counter)
    value = metric.counter->value;
  else if (metric.gauge)
    value = metric.gauge->value;
  add_vector_metric(summary, metric.name, value,
                    [&](std::string_view name) -> std::optional<std::string_view> {
                      auto found = metric.tags.find(std::string(name));
                      if (found == metric.tags.end()) return std::nullopt;
                      return std::string_view(found->second);
                    });
}

void add_log(VectorHeartbeatSummary& summary, const td::vector::Log& log) {
  const std::string& message = log.message;
  if (message.starts_with(RELOAD_REJECTED)) summary.reload_rejected = true;
  if (message.starts_with(UNHANDLED_ERROR)) summary.fatal_error = message;
  if (!summary.hostname && log.host) summary.hostname = *log.host;
  VectorLogLine line;
  line.level = log.metadata.level;
  if (log.vector && log.vector->component_id) line.component_id = *log.vector->component_id;
  line.timestamp = log.timestamp;
  line.message = message;
  if (log.error) {
    const std::string error = log.error->is_string() ? std::string(log.error->get_string())
                                                     : core::to_json_text(*log.error);
    if (message.find(error) == std::string::npos) line.message = message + " " + error;
  }
  summary.log_lines.push_back(std::move(line));
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool printable_or_tab(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Unicode white space is not needed here: Vector's User-Agent is ASCII.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Whether merging `members` into the facts of the row read at
// authentication would change them.
bool facts_merge_changes(const store::AgentInstance& agent, const boost::json::object& members) {
  const auto* facts = agent.facts.if_object();
  if (facts == nullptr) return true;
  for (const auto& [key, value] : members) {
    const auto* stored = facts->if_contains(key);
    if (stored == nullptr || *stored != value) return true;
  }
  return false;
}

std::optional<store::InetAddress> as_inet(const std::optional<IpAddress>& address) {
  if (!address) return std::nullopt;
  return store::InetAddress::parse(address->to_string());
}

// Carries an answer out of the transaction's steps.
template <class T>
td::Result<T, ApiError> db(store::StoreResult<T> r) {
  if (!r) return std::unexpected(convert_db_error_to_api_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

#define VECTOR_TRY(var, expr) \
  auto var = (expr);          \
  if (!var) return std::unexpected(std::move(var.error()))

td::Result<std::vector<store::AgentLogEntry>, ApiError> log_entries(
    store::Tx& tx, const store::AgentInstance& agent, const std::optional<core::Bytes>& hash,
    const std::vector<VectorLogLine>& lines) {
  std::vector<std::string> keys;
  if (hash) {
    auto artifact = store::fetch_artifact(tx, agent.tenant_id, *hash);
    if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
    if (*artifact) {
      const auto& content = (*artifact)->content;
      keys = artifact_instance_keys(
          std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    }
  }
  std::vector<std::pair<std::string, const std::string*>> by_component;
  for (const auto& key : keys)
    if (auto id = instance_key_component_id(key)) by_component.emplace_back(*id, &key);

  std::vector<store::AgentLogEntry> entries;
  const auto now = core::now();
  for (const auto& line : lines) {
    store::AgentLogEntry entry;
    entry.ts = now;
    if (line.timestamp)
      if (auto at = core::parse_rfc3339(*line.timestamp)) entry.ts = *at;
    entry.level = ascii_upper(line.level);
    entry.source = line.component_id;
    if (!line.component_id.empty())
      for (const auto& [id, key] : by_component)
        if (id == line.component_id) {
          entry.instance_key = *key;
          break;
        }
    entry.message = line.message;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

td::Result<VectorHeartbeatSummary, std::string> summarize_vector_events(std::string_view body) {
  if (auto plain = summarize_plain_vector_metrics(body)) return std::move(*plain);
  return summarize_vector_events_typed(body);
}

td::Result<VectorHeartbeatSummary, std::string> summarize_vector_events_typed(
    std::string_view body) {
  auto events = td::vector::read_vector_heartbeat_events(body);
  if (!events) return std::unexpected(invalid_events(events.error()));
  VectorHeartbeatSummary summary;
  for (const auto& event : *events) {
    if (const auto* metric = std::get_if<td::vector::Metric>(&event))
      add_metric(summary, *metric);
    else
      add_log(summary, std::get<td::vector::Log>(event));
  }
  return summary;
}

std::optional<std::string> vector_version_from_user_agent(std::string_view user_agent) {
  for (auto word : split_words(user_agent)) {
    if (!word.starts_with("Vector/")) continue;
    word.remove_prefix(7);
    while (word.starts_with('v')) word.remove_prefix(1);
    return std::string(word);
  }
  return std::nullopt;
}

HealthReport vector_health_from_summary(const VectorHeartbeatSummary& summary) {
  if (summary.fatal_error) return {core::Health::failed, summary.fatal_error};
  std::size_t errors = 0;
  const VectorLogLine* first = nullptr;
  for (const auto& line : summary.log_lines) {
    // The tap's own components report the tap's troubles, not the agent's.
    if (!ascii_equal_ignoring_case(line.level, "error") ||
        line.component_id.starts_with("taldrin_tap"))
      continue;
    if (first == nullptr) first = &line;
    ++errors;
  }
  if (errors > 0)
    return {core::Health::degraded,
            fmt::format("{} error log entries; first: {}", errors, first->message)};
  return {core::Health::healthy, std::nullopt};
}

std::vector<std::string> artifact_instance_keys(std::string_view content) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("# instance ")) {
      line.remove_prefix(11);
      keys.emplace_back(line);
    }
    if (end == content.size()) break;
    start = end + 1;
  }
  return keys;
}

std::optional<std::string> instance_key_component_id(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string_view::npos ? key.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  const auto section = parts.front();
  if (section != "sources" && section != "transforms" && section != "sinks" &&
      section != "enrichment_tables")
    return std::nullopt;
  return std::string(parts.back());
}

std::optional<core::Bytes> get_header_hex_bytes(const http::Headers& headers,
                                                std::string_view name) {
  auto value = headers.get(name);
  if (!value || !printable_or_tab(*value)) return std::nullopt;
  auto bytes = core::hex_decode(*value);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

td::Result<void, ApiError> record_vector_heartbeat_now(state::AppState& state,
                                                       const store::AgentInstance& agent,
                                                       const VectorHeartbeatSummary& summary,
                                                       const http::Headers& headers,
                                                       const std::optional<IpAddress>& source,
                                                       store::Tx* within, VectorBeatPlan* plan) {
  // A plan that ends up needing a transaction is counted by the call that
  // then records it.
  auto count_report = [&] {
    if (plan != nullptr && plan->reports != nullptr)
      plan->reports->inc();
    else
      state.metrics.counter(AGENT_REPORTS).with({"vector"}).inc();
  };
  if (plan == nullptr) count_report();
  const auto artifact_header = get_header_hex_bytes(headers, "X-Taldrin-Artifact");
  std::optional<std::string> version = summary.version;
  if (!version)
    if (auto agent_header = headers.get("user-agent");
        agent_header && printable_or_tab(*agent_header))
      version = vector_version_from_user_agent(*agent_header);

  const auto health = vector_health_from_summary(summary);
  const bool applied_changes = artifact_header && artifact_header->size() == 32 &&
                               applied_artifact_differs(agent, *artifact_header);

  boost::json::object facts;
  if (summary.hostname) facts["hostname"] = *summary.hostname;
  if (summary.uptime_seconds) {
    facts["uptime_seconds"] = *summary.uptime_seconds;
    boost::json::object errors;
    for (const auto& [id, count] : summary.component_errors) errors[id] = count;
    facts["component_errors"] = std::move(errors);
  }
  const auto address = as_inet(source);

  // Only the facts differ (the steady state of a running agent, whose
  // uptime grows): handed to the group writer when the caller waits for
  // one. A host name still goes through, as below.
  const bool only_facts = !(version && agent_version_differs(agent, version)) &&
                          health.health == agent.health &&
                          health.message == agent.health_message && !applied_changes &&
                          !summary.reload_rejected && summary.log_lines.empty() &&
                          !agent_source_differs(agent, address);
  if (plan != nullptr) {
    if (!only_facts) {
      plan->needs_transaction = true;
      return {};
    }
    count_report();
    if (!facts.empty() && (summary.hostname || facts_merge_changes(agent, facts)))
      plan->grouped = store::ReportedFacts{agent.tenant_id, agent.id, std::move(facts),
                                           core::now(), address};
    else
      liveness::mark_agent_seen(*state.liveness, agent.id, source);
    return {};
  }

  // Nothing differs from the row the authentication read (a batch that
  // repeats what is stored, with no log lines and no reload trouble): no
  // transaction. A host name still goes through the transaction, which
  // keeps the host's spelling up to date.
  const bool quiet = !(version && agent_version_differs(agent, version)) &&
                     health.health == agent.health && health.message == agent.health_message &&
                     !applied_changes && !summary.reload_rejected && summary.log_lines.empty() &&
                     facts.empty() && !agent_source_differs(agent, address);
  if (quiet) {
    liveness::mark_agent_seen(*state.liveness, agent.id, source);
    return {};
  }

  // The caller's transaction (the authenticating one), or one of its own.
  std::optional<store::Tx> own;
  store::Tx* tx = within;
  if (tx == nullptr) {
    VECTOR_TRY(opened, db(store::begin_tenant_tx(state.db, agent.tenant_id)));
    own.emplace(std::move(*opened));
    tx = &*own;
  }
  // Everything a batch without log lines writes is stated again by the
  // next one (version, health, applied artifact, facts, source), against
  // rows that still hold the old values: a crash that loses the last few
  // milliseconds of such commits loses nothing the agent does not repeat,
  // so the commit does not wait for the log flush. The authenticating
  // transaction this may run in has only read. Log lines are not sent
  // again: a batch with any is committed durably.
  if (summary.log_lines.empty()) {
    tx->relax_commit();
  }
  bool reconcile = false;
  if (version) {
    VECTOR_TRY(changed, record_agent_version(*tx, agent, version));
    reconcile = *changed;
  }
  VECTOR_TRY(healthy, set_agent_health(*tx, agent, health.health, health.message));

  std::optional<core::Bytes> applied = agent.applied_artifact;
  if (artifact_header) {
    VECTOR_TRY(accepted, record_applied_artifact(*tx, agent, *artifact_header));
    if (*accepted) applied = *artifact_header;
  }

  // A global option changed: Vector keeps running the old configuration
  // until it is restarted.
  if (summary.reload_rejected && agent.desired_artifact && applied != agent.desired_artifact) {
    VECTOR_TRY(previous, db(store::set_agent_sync_state(*tx, agent.tenant_id, agent.id,
                                                        core::Sync::out_of_sync,
                                                        std::string("restart_required"))));
    if (*previous) {
      boost::json::object detail;
      detail["reason"] = "restart_required";
      VECTOR_TRY(event, db(store::insert_agent_status_event(
                            *tx, agent.tenant_id, agent.id, "sync",
                            std::string(core::enum_text(**previous)), "out_of_sync",
                            boost::json::value(std::move(detail)))));
    }
  }

  if (!summary.log_lines.empty()) {
    const auto& hash = applied ? applied : agent.desired_artifact;
    VECTOR_TRY(entries, log_entries(*tx, agent, hash, summary.log_lines));
    VECTOR_TRY(appended,
               db(store::append_agent_log_entries(*tx, agent.tenant_id, agent.id, *entries)));
  }

  // A host name goes through even when the facts are unchanged: it keeps
  // the host's spelling up to date. The row is written anyway, so it also
  // takes the sighting: the liveness batch would write it again a moment
  // later, and its statement would hold the row while this batch waits.
  if (!facts.empty() && (summary.hostname || facts_merge_changes(agent, facts))) {
    const store::Sighting seen{core::now(), address};
    VECTOR_TRY(merged, db(store::merge_reported_facts_at_commit(*tx, agent.tenant_id, agent.id,
                                                                facts, seen)));
  } else {
    liveness::mark_agent_seen(*state.liveness, agent.id, source);
  }
  if (source) {
    VECTOR_TRY(zone, record_agent_source_zone(*tx, agent, address));
    reconcile = reconcile || *zone;
  }
  if (reconcile) {
    VECTOR_TRY(notified, db(store::notify_reconcile(*tx, agent.tenant_id)));
  }
  if (own) {
    VECTOR_TRY(committed, db(own->commit()));
  }
  return {};
}

// Named rather than a lambda's capture across the suspension: GCC 12 may
// destroy temporaries of a co_await's arguments twice.
[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> record_vector_heartbeat(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    const VectorHeartbeatSummary& summary, const http::Headers& headers,
    std::optional<IpAddress> source) {
  co_return co_await state::run_blocking(*state->blocking, [&] {
    return record_vector_heartbeat_now(*state, agent, summary, headers, source);
  });
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler vector_heartbeat_handler(const std::shared_ptr<state::AppState>& state) {
  auto reports = std::make_shared<std::atomic<Counter*>>(nullptr);
  return [state, reports](http::Request& request) -> asio::awaitable<http::Response> {
    // The batch is judged before the credential: a malformed one is 400
    // whoever sent it.
    auto body = decode_agent_request_body(request.headers, request.body);
    if (!body) co_return server::api_error_response(body.error(), request);
    auto summary = summarize_vector_events(*body);
    if (!summary)
      co_return server::api_error_response(
          make_api_error_with_detail(400, "heartbeat.invalid", std::move(summary.error())),
          request);
    // Recorded in the authenticating transaction where it can be: one
    // transaction per batch.
    const auto source = fleet::agent_client_address(*state, request);
    AgentAuthStep record = [&](store::Tx& tx,
                               const store::AgentInstance& agent) -> td::Result<void, ApiError> {
      return record_vector_heartbeat_now(*state, agent, *summary, request.headers, source, &tx);
    };
    // From this replica's serving view where it can be: a beat that
    // changes nothing writes only liveness, one that changes only facts
    // goes with its group, and neither opens a transaction of its own.
    // The view's rows are read in place, not copied.
    auto poll = co_await authenticate_agent_poll(state, request, core::AgentKind::vector,
                                                 std::move(record), true, AgentPollRows::shared);
    if (!poll) co_return server::api_error_response(poll.error(), request);
    const auto& auth = poll->auth;
    if (poll->from_view) {
      const store::AgentInstance& agent = poll->agent();
      // Planned from the rows alone: the plan reads nothing.
      VectorBeatPlan plan;
      plan.needs_transaction = !state->facts_writer;
      plan.reports = reports->load(std::memory_order_acquire);
      if (plan.reports == nullptr) {
        plan.reports = &state->metrics.counter(AGENT_REPORTS).with({"vector"});
        reports->store(plan.reports, std::memory_order_release);
      }
      if (!plan.needs_transaction)
        (void)record_vector_heartbeat_now(*state, agent, *summary, request.headers, source,
                                          nullptr, &plan);
      if (plan.needs_transaction) {
        // It writes the row: later polls read it again (the entry held
        // here keeps the rows alive).
        forget_agent_serving(*state, agent.id);
        auto recorded =
            co_await record_vector_heartbeat(state, agent, *summary, request.headers, source);
        if (!recorded) co_return server::api_error_response(recorded.error(), request);
      } else if (plan.grouped) {
        auto written = co_await state->facts_writer->write(std::move(*plan.grouped));
        if (!written)
          co_return server::api_error_response(convert_db_error_to_api_error(written.error()),
                                               request);
      }
    } else if (!auth.step_done) {
      auto recorded =
          co_await record_vector_heartbeat(state, auth.agent, *summary, request.headers, source);
      if (!recorded) co_return server::api_error_response(recorded.error(), request);
    } else {
      remember_agent_rows(*state, request, *poll);
    }
    http::Response response;
    response.status = 202;
    co_return response;
  };
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::vector
