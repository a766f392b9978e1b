/*
 * Answers two requests: which exploration runners the caller may use, and a new one-time code for
 * pairing a computer as a runner. Each handler does its database work in a single tenant
 * transaction and builds its JSON only after the commit has succeeded. The item builder and the
 * command text are functions of their arguments alone, with the current time and the session
 * counts passed in.
 */
#include "td-api/mgmt/explore/runners.hpp"

#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/auth/token_text.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"
#include "td-store/agents_enrollment.hpp"

namespace td::api::mgmt::explore {

namespace {

namespace json = boost::json;
using auth::TenantAuth;
using common::HandlerAnswer;

constexpr std::string_view PAIRING_PREFIX = "tdn_";

ApiError db_error(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

}  // namespace

json::array build_explore_runner_items(const std::vector<ExploreRunnerCandidate>& candidates,
                                       const std::map<core::Uuid, std::int64_t>& open_sessions,
                                       core::Timestamp online_after) {
  json::array items;
  for (const auto& c : candidates) {
    const auto& agent = c.row.agent;
    json::object item;
    item["id"] = agent.id.to_string();
    item["name"] = c.row.host_name;
    item["paired"] = c.paired;
    // The comparison is strict: an agent last seen exactly at online_after is offline, and so is
    // one that was never seen.
    item["online"] = agent.last_seen_at.has_value() && *agent.last_seen_at > online_after;
    item["sessions"] = explore_sessions_of(agent.facts);
    // A runner without an entry in the map has no open sessions and is shown with 0.
    const auto held = open_sessions.find(agent.id);
    item["open_sessions"] = held == open_sessions.end() ? std::int64_t{0} : held->second;
    item["desktop"] = agent_explores_desktop(agent.facts);
    item["drained"] = agent.drained_at.has_value();
    if (agent.last_seen_at)
      item["last_seen_at"] = core::format_rfc3339(*agent.last_seen_at);
    else
      item["last_seen_at"] = nullptr;
    items.emplace_back(std::move(item));
  }
  return items;
}

std::string pairing_command(std::string agent_url, std::string_view code) {
  while (!agent_url.empty() && agent_url.back() == '/') agent_url.pop_back();
  return "taldrin-agent explore --server-url " + agent_url + " --pair " + std::string(code);
}

HandlerAnswer list_explore_runners(TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // No particular runner is asked for, so this yields the candidates for the whole list.
  auto candidates = list_explore_runner_candidates(auth, *tx, std::nullopt, false, false);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  auto open = store::select_explore_session(*tx, auth.tenant_id());
  if (!open) return std::unexpected(db_error(open.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  json::object out;
  // The online limit is worked out once, so all items are judged against the same moment.
  out["items"] = build_explore_runner_items(*candidates, *open, core::now() - RUNNER_ONLINE);
  return http::json_response(200, core::to_json_text(out));
}

HandlerAnswer create_explore_pairing(TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Asked before the code is generated or anything is written; a refusal leaves the transaction
  // uncommitted.
  if (auto allowed = auth::authorize_or_forbid(auth, auth::Action::explore_pair,
                                               authz::AuthzResource::tenant_data());
      !allowed)
    return std::unexpected(std::move(allowed.error()));

  // Shown once: only the prefix and the digest are stored.
  const std::string code = auth::generate_prefixed_token(PAIRING_PREFIX);
  const auto digest = core::sha256(code);
  store::NewEnrollmentToken token;
  token.id = core::Uuid::v7();
  token.tenant_id = auth.tenant_id();
  token.name = "pairing " + auth.principal.user.display_name;
  token.agent_kind = core::AgentKind::taldrin_agent;
  // The leading eight characters are kept readable in the row; the rest of the code survives only
  // inside the digest.
  token.token_prefix = code.substr(0, 8);
  token.token_hash = store::Bytes(digest.begin(), digest.end());
  token.labels = json::object();
  token.host_kind = core::HostKind::client;
  token.host_availability = core::HostAvailability::always_on;
  token.mode = "pair";
  token.requires_approval = false;
  // One use and a lifetime of 600 seconds: a code made at 12:00:00 expires at 12:10:00. No
  // approval step follows, so these two limits are what bounds the code.
  token.max_uses = 1;
  token.expires_at = core::now() + PAIRING_LIFETIME;
  token.created_by = auth.principal.id();
  auto row = store::insert_enrollment_token(*tx, token);
  if (!row) return std::unexpected(db_error(row.error()));
  // Token and audit entry are committed together. The code is handed out only after this, so a
  // caller never receives one whose row was not stored.
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "explore.pair",
                                                     "enrollment_token", row->id, json::object());
      !audited)
    return std::unexpected(std::move(audited.error()));

  json::object out;
  out["code"] = code;
  // Taken from the stored row rather than from the value computed above; a row without an expiry
  // gives an empty text.
  out["expires_at"] = row->expires_at ? core::format_rfc3339(*row->expires_at) : "";
  out["command"] = pairing_command(auth.state->config.server.agent_url, code);
  return http::json_response(201, core::to_json_text(out));
}

}  // namespace td::api::mgmt::explore
