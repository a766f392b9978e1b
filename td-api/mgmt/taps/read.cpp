/*
 * Answers one poll of a tap: it loads the agent, checks the right to tap it, finishes the session
 * if its time is up, then reads the session and a page of samples. All of this runs in one tenant
 * transaction, committed only after the last read, so an error on the way leaves nothing changed.
 * The caller repeats the request with `next` as the new `after` to follow the tap.
 */
#include "td-api/mgmt/taps/read.hpp"

#include <string_view>
#include <utility>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/taps/descriptions.hpp"
#include "td-api/views/agent_instances.hpp"
#include "td-core/api/queries.hpp"
#include "td-core/api/taps.hpp"
#include "td-store/agents_sessions.hpp"
#include "td-store/tap_sessions.hpp"
#include "td-store/vector_agents.hpp"

namespace td::api::mgmt::taps {

namespace {

using auth::TenantAuth;
using common::HandlerAnswer;

HandlerAnswer read_agent_tap(TenantAuth& auth, std::string_view id, const core::Uuid& tap,
                             const TapReadQuery& query) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = views::load_agent_instance_for_caller(auth, *tx, id);
  if (!row) return std::unexpected(std::move(row.error()));
  // Before the session is looked up: without the right, no tap exists.
  if (auto allowed =
          auth::authorize_or_forbid(auth, auth::Action::host_tap, views::agent_host_resource(*row));
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  // Done before the session is read, so that the answer already shows the finished state instead
  // of one that is out of date.
  auto finished = db(store::finish_ended_tap_session(*tx, auth.tenant_id(), tap));
  if (!finished) return std::unexpected(std::move(finished.error()));
  // Listeners are told only when the call above reports a finished session, in the same
  // transaction as that change.
  if (*finished == 1)
    if (auto sent = db(store::notify_agent_actions(*tx, tap)); !sent)
      return std::unexpected(std::move(sent.error()));
  // Another agent's session, or one that is no tap, rolls back with its 404,
  // a finishing above included.
  auto session = db(store::find_agent_session_by_id(*tx, auth.tenant_id(), tap));
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session || (*session)->agent_instance_id != row->agent.id ||
      (*session)->kind != core::SessionKind::tap)
    return std::unexpected(make_not_found_error("tap"));
  // A missing, zero or negative `after` starts at the first event: -5 becomes 0.
  const std::int32_t start = query.after && *query.after > 0 ? *query.after : 0;
  auto samples = db(store::list_tap_samples(*tx, auth.tenant_id(), tap, start, TAP_PAGE));
  if (!samples) return std::unexpected(std::move(samples.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  const store::AgentSessionRecord& s = **session;
  Tap answer;
  answer.id = s.id;
  answer.state = s.state;
  answer.error = s.error;
  answer.result = s.result ? *s.result : boost::json::value(nullptr);
  answer.events.reserve(samples->size());
  for (auto& sample : *samples) answer.events.push_back({sample.seq, std::move(sample.event)});
  // One past the last event returned: if that has seq 139, next is 140. With no new events it
  // stays at `start`, so the caller asks from the same place again.
  answer.next = answer.events.empty() ? start : answer.events.back().seq + 1;
  answer.request = s.body;
  answer.created_at = s.created_at;
  // A tap run by a connector leaves both times null.
  if (!s.connector_id) {
    answer.started_at = s.claimed_at;
    answer.ends_at = s.ends_at;
  }
  return common::json_record_response(answer);
}

}  // namespace

// The parameter types stand in the order in which read_agent_tap takes its arguments after `auth`;
// the two lists must change together.
void add_tap_read_route(http::Router& router, const std::shared_ptr<state::AppState>& state) {
  router.route(
      "GET", "/api/v1/agents/{id}/taps/{tap}", describe_get_agent_tap_operation(), "agents",
      collect_get_tap_schemas,
      tenant_work<PathParam<"id">, PathParam<"tap", core::Uuid>, QueryParams<TapReadQuery>>(
          state, read_agent_tap));
}

}  // namespace td::api::mgmt::taps
