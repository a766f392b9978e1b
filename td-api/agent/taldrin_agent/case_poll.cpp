/*
 * Answers a runner's long poll for suite cases. The cases it already holds are renewed first and
 * committed, so a later failure cannot undo the renewal; then claim attempts repeat until one has
 * something to say or the deadline arrives. Each attempt is one tenant transaction that covers the
 * cancel list, the claim, the jobs built from it and the results of cases whose job could not be
 * built. The coroutines pass this blocking work to the executor in the state and share the held
 * reports, capacity and assurance by reference.
 */
#include "td-api/agent/taldrin_agent/case_poll.hpp"

#include <set>

#include "td-api/agent/body.hpp"
#include "td-api/agent/taldrin_agent/case_job.hpp"
#include "td-api/agent/taldrin_agent/handlers.hpp"
#include "td-api/agent/taldrin_agent/identity.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/wait/waiter.hpp"
#include "td-core/record/core.hpp"
#include "td-core/unicode.hpp"
#include "td-store/runners.hpp"
#include "td-store/suite_runs.hpp"

namespace td::api::agent::taldrin_agent {

namespace asio = boost::asio;

namespace {

// The runs' change events of a claim go with the transaction that changed
// them, sent with its COMMIT: a waiting reader is woken exactly when the
// change is visible, and no session beyond the transaction's is needed for
// it.
void publish_changed_runs(store::Tx& tx, const core::Uuid& tenant,
                          const std::set<core::Uuid>& runs) {
  for (const auto& run : runs)
    common::publish_tenant_event_at_commit(tx, tenant, "tests", "suite_run.changed", run);
}

}  // namespace

td::Result<bool, ApiError> renew_held(state::AppState& state, const store::AgentInstance& agent,
                                      const std::vector<store::HeldCaseReport>& held) {
  auto db = [](const store::StoreError& e) {
    return std::unexpected(convert_db_error_to_api_error(e));
  };
  if (held.empty()) return false;
  // Declared outside the block so the ids outlive the first transaction, which is closed before
  // the second one opens.
  std::vector<core::Uuid> started;
  {
    auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
    if (!tx) return db(tx.error());
    auto renewed = store::renew_held_cases(*tx, agent.tenant_id, agent.id, held);
    if (!renewed) return db(renewed.error());
    if (auto committed = tx->commit(); !committed) return db(committed.error());
    started = std::move(*renewed);
  }
  // Cases that were merely renewed change nothing a reader of the run would see, so neither a
  // lookup nor an event follows.
  if (started.empty()) return false;
  // The renewal stands whatever follows: the runs of the first starts are
  // read in a transaction of their own, then announced.
  std::set<core::Uuid> runs;
  {
    auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
    if (!tx) return db(tx.error());
    for (const auto& id : started) {
      auto found = store::select_suite_run_case(*tx, agent.tenant_id, id);
      if (!found) return db(found.error());
      // A case that is not found is passed over. The set folds cases of one run together: three
      // cases started in two runs give two announcements.
      if (*found) runs.insert((*found)->run_id);
    }
    if (auto committed = tx->commit(); !committed) return db(committed.error());
  }
  // An announcement that cannot be sent is dropped: the answer does not
  // depend on it.
  for (const auto& run : runs)
    common::publish_tenant_event_now(state, agent.tenant_id, "tests", "suite_run.changed", run);
  return true;
}

namespace {

// The lambda captures by reference, which holds because this frame and the caller's stay suspended
// until the blocking call has returned. The shared pointer is taken by value and keeps the state
// alive meanwhile.
[[gnu::noinline]] asio::awaitable<td::Result<bool, ApiError>> renew_held_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    const std::vector<store::HeldCaseReport>& held) {
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return renew_held(*state, agent, held); });
}

[[gnu::noinline]] asio::awaitable<td::Result<std::optional<TaldrinAgentCasePoll>, ApiError>>
poll_runner_cases_async(std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
                        const std::vector<store::HeldCaseReport>& held,
                        const CaseCapacity& capacity, bool assurance_high, bool final) {
  co_return co_await state::run_blocking(*state->blocking, [&] {
    return poll_runner_cases(*state, agent, held, capacity, assurance_high, final);
  });
}

}  // namespace

std::optional<std::string> stored_held_note(const HeldCase& held) {
  // A started case loses its note even when the runner sent one.
  if (held.started || !held.note) return std::nullopt;
  const std::string& note = *held.note;
  if (core::trim_white_space(note).empty()) return std::nullopt;
  // The limit counts code points, not bytes: 256 characters of two bytes each take 512 bytes and
  // are still kept whole.
  if (core::count_code_points(note) <= HELD_CASE_NOTE_CHARS) return note;
  std::size_t pos = 0;
  // Each step moves pos past one code point, so the cut falls on a character boundary and never
  // splits a UTF-8 sequence. A note of 300 two-byte characters ends the loop with pos at 512.
  for (std::size_t n = 0; n < HELD_CASE_NOTE_CHARS && pos < note.size(); ++n)
    (void)core::next_code_point(note, pos);
  return note.substr(0, pos);
}

// The attempt is unsigned in the request but a signed 32-bit number in the store. It is capped at
// 2147483647 before the cast, so 3000000000 becomes that maximum instead of a negative number.
std::vector<store::HeldCaseReport> held_reports(const std::vector<HeldCase>& held) {
  std::vector<store::HeldCaseReport> out;
  out.reserve(held.size());
  for (const auto& h : held)
    out.push_back({h.case_id, static_cast<std::int32_t>(std::min<std::uint32_t>(h.attempt, 0x7fffffff)),
                   h.started, stored_held_note(h)});
  return out;
}

td::Result<std::optional<TaldrinAgentCasePoll>, ApiError> poll_runner_cases(
    state::AppState& state, const store::AgentInstance& agent,
    const std::vector<store::HeldCaseReport>& held, const CaseCapacity& capacity,
    bool assurance_high, bool final) {
  auto db = [](const store::StoreError& e) {
    return std::unexpected(convert_db_error_to_api_error(e));
  };
  const auto& tenant = agent.tenant_id;
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return db(tx.error());
  TaldrinAgentCasePoll answer;
  auto cancel = store::select_cases_to_cancel(*tx, tenant, agent.id, held);
  if (!cancel) return db(cancel.error());
  answer.cancel = std::move(*cancel);

  std::vector<store::SuiteRunCaseRecord> dispatched;
  // A runner with no room skips the claim but still gets its cancel list.
  if (capacity.browser > 0 || capacity.desktop) {
    // The row is read again because `agent` dates from the request's authentication and the poll
    // may have waited since. A drain set in the meantime has to stop the claim.
    auto fresh = store::find_agent_instance_by_id(*tx, tenant, agent.id);
    if (!fresh) return db(fresh.error());
    if (*fresh && !(*fresh)->drained_at) {
      // The runner's word that its desktop is free counts only while the stored row gives no
      // reason against using it. With no browser capacity and an unusable desktop, nothing is
      // claimed.
      const bool desktop_free =
          capacity.desktop && !store::desktop_unusable_reason(**fresh).has_value();
      if (capacity.browser > 0 || desktop_free) {
        store::CaseClaim claim;
        claim.browser = capacity.browser;
        claim.desktop = desktop_free;
        claim.trust = store::agent_allows_untrusted_desktop(**fresh) ? store::DesktopTrust::trusted
                                                                     : store::DesktopTrust::untrusted;
        auto claimed = store::claim_runner_cases(*tx, tenant, agent.id, claim);
        if (!claimed) return db(claimed.error());
        dispatched = std::move(*claimed);
      }
    }
  }

  std::set<core::Uuid> changed;
  for (const auto& suite_case : dispatched) {
    changed.insert(suite_case.run_id);
    // An error here returns without a commit, so the claims of this attempt do not stand and none
    // of these cases is left assigned to a runner that never received it.
    auto job = build_case_job(*tx, state, agent, assurance_high, suite_case);
    if (!job) return std::unexpected(std::move(job.error()));
    if (auto* built = std::get_if<TaldrinAgentCase>(&*job)) {
      answer.cases.push_back(std::move(*built));
      continue;
    }
    // The case is already claimed but will not be sent, so it is finished here under the same
    // attempt and runner. Otherwise it would stay with a runner that knows nothing of it.
    store::SuiteCaseResult failed;
    failed.case_id = suite_case.id;
    failed.attempt = suite_case.attempt;
    failed.runner = agent.id;
    failed.result = store::SuiteResult::error;
    failed.message = std::get<std::string>(*job);
    if (auto recorded = store::record_suite_case_result(*tx, tenant, failed); !recorded)
      return db(recorded.error());
  }
  publish_changed_runs(*tx, tenant, changed);
  if (auto committed = tx->commit(); !committed) return db(committed.error());
  // This tests the claimed cases, not the ones in the answer. If two cases were claimed and
  // neither job could be built, the poll returns at once with an empty list rather than waiting
  // on.
  if (dispatched.empty() && answer.cancel.empty() && !final) return std::nullopt;
  return answer;
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler taldrin_agent_case_poll_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_body<CasePollBody>([state](http::Request& request) -> asio::awaitable<http::Response> {
    // The body is judged before the caller.
    auto body = parse_agent_json_body<CasePollBody>(request);
    if (!body) co_return server::api_error_response(body.error(), request);
    auto agent = co_await authenticate_polling_runner(state, request);
    if (!agent) co_return server::api_error_response(agent.error(), request);

    // Converted once and kept in this frame, since the renewal and each later attempt refer to it.
    const auto held = held_reports(body->held);
    auto started = co_await renew_held_async(state, *agent, held);
    if (!started) co_return server::api_error_response(started.error(), request);
    // When a case started just now the deadline is the present moment, so the poll leaves no time
    // for waiting.
    const auto deadline =
        wait::Clock::now() +
        (*started ? wait::Clock::duration::zero()
                  : std::chrono::duration_cast<wait::Clock::duration>(
                        std::chrono::seconds(CASE_POLL_WAIT_SECONDS)));
    const bool high = verify_credential_hash(*agent, request.client_certs.get());
    const CaseCapacity capacity = body->capacity;
    const store::AgentInstance& runner = *agent;

    // The wait is keyed by the runner's id. On the last check `last` is passed on as `final`,
    // which makes the attempt return an answer even when it is empty.
    auto answer = co_await wait::wait_with_deadline<TaldrinAgentCasePoll>(
        *state->waiters, runner.id, deadline,
        [&](bool last) -> asio::awaitable<wait::CheckResult<TaldrinAgentCasePoll>> {
          auto attempt =
              co_await poll_runner_cases_async(state, runner, held, capacity, high, last);
          if (!attempt) co_return std::unexpected(std::move(attempt.error()));
          if (!*attempt) co_return wait::PollStep<TaldrinAgentCasePoll>::wait();
          co_return wait::PollStep<TaldrinAgentCasePoll>::done(std::move(**attempt));
        });
    if (!answer) co_return server::api_error_response(answer.error(), request);
    co_return http::json_response(200, core::to_json(*answer));
  });
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::taldrin_agent
