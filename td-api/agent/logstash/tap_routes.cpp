// The two endpoints of a Logstash agent's tap runtime: the long-polled
// state of the tap it runs, and the events it admitted.

#include <algorithm>
#include <map>

#include <boost/json.hpp>

#include "td-api/agent/auth.hpp"
#include "td-api/agent/body.hpp"
#include "td-api/agent/logstash/handlers.hpp"
#include "td-api/agent/logstash/records.hpp"
#include "td-api/agent/logstash/tap.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/telemetry/intake.hpp"
#include "td-api/wait/waiter.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_sessions.hpp"
#include "td-store/pg/notify.hpp"
#include "td-vector/tap.hpp"

namespace td::api::agent::logstash {

namespace asio = boost::asio;

namespace {

// Upper bound on how long one state request is held, whatever wait the query asks for.
constexpr std::uint64_t MAX_WAIT_SECONDS = 20;
// Tapped events are read as an agent's records are: each as its object or
// its array form.
constexpr core::ReadOptions TAP_READING = agent_reading<LogstashTapRecord>;

// What one look at the database yields. The facts are filled only when there is a session, since
// they serve only to build its tap.
struct Pass {
  std::optional<store::AgentSessionRecord> session;
  std::optional<boost::json::value> facts;
};

// One short transaction: the running tap (or the queued one it starts)
// and the agent's facts.
td::Result<Pass, ApiError> read_tap_now(state::AppState& state, const store::AgentInstance& agent) {
  auto db = [](const store::StoreError& e) { return convert_db_error_to_api_error(e); };
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(db(tx.error()));
  Pass pass;
  // Claiming can change the database, because it may start a queued tap, so this is more than a
  // read and the commit below is needed for it to last.
  auto session = store::claim_agent_session(*tx, agent.tenant_id, agent.id);
  if (!session) return std::unexpected(db(session.error()));
  pass.session = std::move(*session);
  if (pass.session) {
    auto row = store::find_agent_instance_by_id(*tx, agent.tenant_id, agent.id);
    if (!row) return std::unexpected(db(row.error()));
    // JSON null is treated as no facts, so the tap builder sees either a real value or an empty
    // optional.
    if (*row && !(*row)->facts.is_null()) pass.facts = std::move((*row)->facts);
  }
  // The commit comes before the pass is returned, so a tap is not handed to the agent when its
  // claim could not be recorded.
  if (auto committed = tx->commit(); !committed) return std::unexpected(db(committed.error()));
  return pass;
}

// Runs the blocking database pass through the state's blocking runner, so the coroutine is
// suspended meanwhile. The agent is captured by reference and must outlive the await; the caller
// keeps it in its own coroutine frame.
[[gnu::noinline]] asio::awaitable<td::Result<Pass, ApiError>> read_tap_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent) {
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return read_tap_now(*state, agent); });
}

// Gives nothing for null, negative, fractional or non-numeric values, leaving the choice of a
// default to the caller.
std::optional<std::uint64_t> non_negative(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* u = v->if_uint64()) return *u;
  if (const auto* i = v->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::vector<std::string> redact_keys(const boost::json::value& body) {
  std::vector<std::string> keys;
  const auto* object = body.if_object();
  const auto* list = object ? object->if_contains("redact") : nullptr;
  if (list == nullptr || !list->is_array()) return keys;
  for (const auto& item : list->get_array()) {
    if (!item.is_string()) return {};
    keys.emplace_back(item.get_string());
  }
  return keys;
}

// The configuration's section words, as Logstash names its plugin groups.
std::string section_name(std::string_view section) {
  // Turns "input" into "inputs" and likewise for the other two; any other word passes through
  // unchanged.
  if (section == "input" || section == "filter" || section == "output")
    return std::string(section) + "s";
  return std::string(section);
}

// The samples of one batch, by tap id in ascending byte order.
using SamplesByTap = std::map<core::Uuid, std::vector<boost::json::value>>;

// Works in two stages: records are first matched to components and grouped by tap without a tenant
// transaction of its own, then each group is redacted and appended in one transaction. A database
// error returns before the commit. Records or taps that cannot be matched are skipped silently, so
// success does not mean that everything was stored.
td::Result<void, ApiError> store_tap_events_now(state::AppState& state,
                                                const store::AgentInstance& agent,
                                                std::vector<LogstashTapRecord> records) {
  auto db = [](const store::StoreError& e) { return convert_db_error_to_api_error(e); };
  // What the applied artifact rendered; without one every record drops.
  std::shared_ptr<const core::PipelineTopology> topology;
  if (agent.applied_artifact) {
    auto resolved = telemetry::resolve_telemetry_artifact(
        state, agent.tenant_id, *agent.applied_artifact, core::AgentKind::logstash);
    // A failed lookup is not reported as an error: the topology stays null and the batch is
    // dropped like one from an agent without an artifact.
    if (resolved) topology = std::move(*resolved);
  }
  SamplesByTap samples;
  if (topology) {
    for (auto& record : records) {
      std::string_view name = record.point;
      // A point "into:es" stands for what enters output "es", so the prefix is cut for the lookup.
      // The view only narrows; record.point keeps its full text for the sample.
      if (name.size() >= 5 && name.starts_with("into:")) name.remove_prefix(5);
      const auto found =
          std::find_if(topology->components.begin(), topology->components.end(),
                       [&](const core::PipelineComponent& c) { return c.id == name; });
      // Records from a component the topology does not know, or one marked managed, are left out
      // of the samples.
      if (found == topology->components.end() || found->managed) continue;
      boost::json::object sample;
      sample["component_id"] = found->id;
      sample["component_kind"] = section_name(found->section);
      sample["component_type"] = found->component_type;
      sample["point"] = record.point;
      sample["event"] = std::move(record.event);
      // Grouping by tap lets each session be looked up, redacted and appended once per batch,
      // however the records of different taps are mixed.
      samples[record.tap.id].emplace_back(std::move(sample));
    }
  }
  // Returning here spares a transaction when no record was kept.
  if (samples.empty()) return {};

  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(db(tx.error()));
  for (auto& [tap, events] : samples) {
    auto session = store::find_agent_session_by_id(*tx, agent.tenant_id, tap);
    if (!session) return std::unexpected(db(session.error()));
    // An unknown tap id loses only its own samples; the other taps in the batch are still handled.
    if (!*session) continue;
    const auto keys = redact_keys((*session)->body);
    // Redaction changes the events in place and must come before the append, which writes these
    // same values. Only the "event" member is touched, so the component fields beside it keep
    // their text.
    for (auto& event : events)
      td::vector::redact_json_fields_by_name(event.get_object()["event"], keys);
    const auto* body = (*session)->body.if_object();
    const auto max = non_negative(body ? body->if_contains("max_events") : nullptr).value_or(0);
    // The cap is applied while the value is still 64 bits wide, so 3000000000 becomes 2147483647
    // instead of turning negative in the cast. A missing or unusable max_events gives 0.
    const auto limit = static_cast<std::int32_t>(
        std::min<std::uint64_t>(max, std::numeric_limits<std::int32_t>::max()));
    // The append gets both a count limit and a byte limit, along with the agent as the session's
    // runner.
    auto stored =
        store::append_tap_samples(*tx, agent.tenant_id, tap, store::SessionRunnerAgent{agent.id},
                                  limit, store::tap_sample_bytes_limit, events);
    if (!stored) return std::unexpected(db(stored.error()));
    // Whoever follows the tap re-reads it, also when it is full.
    if (*stored) {
      // Published on the same transaction as the samples, with the tap id as payload, so a failure
      // here also stops the batch from being committed.
      if (auto notified = store::publish_notification(*tx, "agent_actions", tap.to_string());
          !notified)
        return std::unexpected(db(notified.error()));
    }
  }
  // One commit covers all taps of the batch.
  if (auto committed = tx->commit(); !committed) return std::unexpected(db(committed.error()));
  return {};
}

[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> store_tap_events_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    std::vector<LogstashTapRecord> records) {
  // The lambda refers to the records held in this coroutine's frame, which stays alive until the
  // blocking work has finished.
  co_return co_await state::run_blocking(
      *state->blocking, [&] { return store_tap_events_now(*state, agent, std::move(records)); });
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Long poll: the agent sends the etag it holds and gets an answer as soon as the current one
// differs, or at the deadline with whatever is current. Query errors are answered before
// authentication, and the wait starts only once the agent is known.
http::Handler logstash_tap_state_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto query = common::extract_query_params<LogstashTapQuery>(request);
    if (!query) co_return server::api_error_response(query.error(), request);
    auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::logstash);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    // Kept in the coroutine frame because the check below refers to it across several awaits.
    const store::AgentInstance agent = std::move(auth->agent);
    // A missing wait gives 0 seconds, which makes the deadline immediate; a wait of 60 is cut to
    // 20.
    const auto seconds = std::min(query->wait.value_or(0), MAX_WAIT_SECONDS);
    const auto deadline = wait::Clock::now() + std::chrono::seconds(seconds);
    const std::string have = query->have.value_or("");

    // Called for each look at the state, with last set when an answer must be given even if
    // nothing changed. Each call reads the database again, so it sees a tap that was queued or
    // ended in the meantime.
    auto check = [&](bool last) -> asio::awaitable<wait::CheckResult<LogstashTapState>> {
      auto pass = co_await read_tap_async(state, agent);
      if (!pass) co_return std::unexpected(std::move(pass.error()));
      // With no session the etag stays "none". An agent that sends no etag compares as the empty
      // string, so it is answered at once even when there is no tap.
      LogstashTapState answer{"none", std::nullopt};
      // One reading of the clock serves both the seconds left in the tap and the wake-up time
      // below, so the two agree.
      const auto now = core::now();
      if (pass->session) {
        const auto& s = *pass->session;
        answer.tap = build_logstash_tap(TapSession{s.id, s.body, s.ends_at}, pass->facts, now);
        // The session id alone is the etag, so the shrinking seconds_left of the same tap does not
        // end the wait.
        answer.etag = s.id.to_string();
      }
      if (answer.etag != have || last)
        co_return wait::PollStep<LogstashTapState>::done(std::move(answer));
      // The end of the running tap is reported as soon as it passes.
      if (pass->session && pass->session->ends_at) {
        // The end is a wall-clock time while the waiter uses its own clock, so only the remaining
        // span is carried over. It is held at zero or above, so an end already passed asks for an
        // immediate new look.
        const auto left = std::max(*pass->session->ends_at - now, core::Timestamp::duration{0});
        co_return wait::PollStep<LogstashTapState>::wait_until(wait::Clock::now() + left);
      }
      co_return wait::PollStep<LogstashTapState>::wait();
    };
    // The wait is keyed by the agent's id, and errors from the check come back through the same
    // result.
    auto answer = co_await wait::wait_with_deadline<LogstashTapState>(*state->waiters, agent.id,
                                                                      deadline, check);
    if (!answer) co_return server::api_error_response(answer.error(), request);
    co_return http::json_response(200, core::to_json(*answer));
  };
}

// Takes a batch of tapped events through size check, authentication, JSON reading and conversion
// to records before anything is stored. One malformed record therefore refuses the whole batch
// with 400, while a record for an unknown component is dropped later without an error.
http::Handler logstash_tap_events_handler(const std::shared_ptr<state::AppState>& state) {
  http::Handler handler = [state](http::Request& request) -> asio::awaitable<http::Response> {
    // Read as sent: the content coding is not looked at.
    if (request.body.size() > store::tap_sample_bytes_limit)
      co_return server::api_error_response(
          make_api_error(413, "tap.size", "tapped events exceed 4 MiB"), request);
    // Comes after the size check but before parsing, so the JSON of an unauthenticated request is
    // never read.
    auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::logstash);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    // A record's member may not repeat; a member it ignores may, and in an
    // event the last value counts.
    core::JsonReadOptions options;
    options.refuse_duplicate_keys = true;
    // The rule is derived from the record type, so it must name the same type that the conversion
    // below reads into.
    options.repeatable_at = &body_detail::repeatable_at<std::vector<LogstashTapRecord>>;
    auto value = core::read_json(request.body, options);
    if (!value)
      co_return server::api_error_response(
          make_api_error_with_detail(400, "tap.invalid", value.error().message()), request);
    auto records = core::from_json<std::vector<LogstashTapRecord>>(*value, TAP_READING);
    if (!records)
      co_return server::api_error_response(
          make_api_error_with_detail(400, "tap.invalid", records.error().detail()), request);
    // Moved into the frame so that it outlives the blocking store call, which holds it by
    // reference.
    const store::AgentInstance agent = std::move(auth->agent);
    auto stored = co_await store_tap_events_async(state, agent, std::move(*records));
    if (!stored) co_return server::api_error_response(stored.error(), request);
    http::Response response;
    // Sent with an empty body once the store step succeeds, also when each record was dropped.
    response.status = 202;
    co_return response;
  };
  // Describes the body with the same record type and reading options as the conversion above;
  // change them together, or the description no longer matches what is accepted.
  handler.body = openapi::body_reading<LogstashTapRecord, TAP_READING>();
  return handler;
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::logstash
