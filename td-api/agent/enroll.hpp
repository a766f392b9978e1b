#pragma once
// The one enrollment behind every agent kind's enroll endpoint and the
// connector's pod enrollment: checks the token against the request, spends
// one of its uses, binds a client certificate a trust anchor vouches for,
// places the agent on a host of the inventory, finds the instance being
// re-enrolled or creates one within the tenant's quota, issues a fresh
// credential, audits and commits. All of it happens in one tenant
// transaction, so a refusal leaves nothing behind (the spent use included).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "td-api/agent/auth.hpp"
#include "td-store/inventory.hpp"

namespace td::api::agent {

struct EnrollmentInput {
  core::AgentKind kind = core::AgentKind::telegraf;
  std::string host_name;  // as reported; trimmed before any use
  std::optional<std::string> instance_id;
  std::optional<std::string> replace_token;  // Fleet's
  std::optional<std::string> version_text;
  boost::json::value facts = boost::json::object();
  store::LabelMap agent_labels;
  std::optional<http::ClientCertChain> client_chain;
  std::optional<core::Uuid> connector_id;  // a pod enrolled by its connector
  std::optional<store::InetAddress> source_ip;
};

struct EnrollmentOutcome {
  store::AgentInstance instance;
  std::string credential;  // shown once; empty for a connector's pod
  bool pending_approval = false;
};

// Blocks: run on the blocking pool (the coroutine does).
AuthResult<EnrollmentOutcome> enroll_agent_instance_now(state::AppState& state,
                                                        const store::EnrollmentToken& token,
                                                        const EnrollmentInput& input);

boost::asio::awaitable<AuthResult<EnrollmentOutcome>> enroll_agent_instance(
    std::shared_ptr<state::AppState> state, store::EnrollmentToken token, EnrollmentInput input);

}  // namespace td::api::agent
