#pragma once
// What an operator does to one agent, addressed by the id text of the path
// (or a bulk request's id): quarantine and release, approval, forgetting,
// credential revocation, and the drain and resume of a test runner.
//
// Each operation opens and commits its own tenant transaction: the load of
// an agent the caller may see (404 "agent not found" otherwise), the
// authorization of the operation, the change with the notifications that
// travel with it, the audit event that commits it; after the commit the
// local cache eviction where there is one, last the change event on the
// tenant's stream. A failure rolls everything of the call back.
//
// They run on the blocking pool.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/error.hpp"
#include "td-core/api/agents.hpp"
#include "td-core/result.hpp"
#include "td-core/time.hpp"
#include "td-store/agents.hpp"

namespace td::api::mgmt::agents {

using OperationResult = td::Result<void, ApiError>;

// The reason of a quarantine or drain with White_Space removed at both
// ends.
std::string trim_reason(std::string_view reason);

// Needs host.operate; `reason` trimmed and not empty.
OperationResult quarantine_agent_instance(auth::TenantAuth& auth, std::string_view id,
                                          const std::string& reason);
// Needs host.operate; also when the agent is not quarantined.
OperationResult release_agent_instance(auth::TenantAuth& auth, std::string_view id);
// Needs tenant.admin; the labels are checked before anything is read and
// become the host's manual labels. 409 "agent.not_pending" once approved.
OperationResult approve_agent_instance(auth::TenantAuth& auth, std::string_view id,
                                       const std::map<std::string, std::string>& labels);
// Needs host.delete. An online Elastic agent gets one UNENROLL action and
// stays; any other agent loses its credential and its row.
OperationResult forget_agent_instance(auth::TenantAuth& auth, std::string_view id);

// The route handlers: 204 on success.
common::HandlerAnswer quarantine_agent(auth::TenantAuth& auth, std::string_view id,
                                       const api::QuarantineBody& body);
common::HandlerAnswer release_agent(auth::TenantAuth& auth, std::string_view id);
common::HandlerAnswer approve_agent(auth::TenantAuth& auth, std::string_view id,
                                    const api::ApproveBody& body);
common::HandlerAnswer forget_agent(auth::TenantAuth& auth, std::string_view id);
// Needs host.operate; 409 "agent.connector_pod" for a pod a connector
// enrolled.
common::HandlerAnswer revoke_agent_credential(auth::TenantAuth& auth, std::string_view id);

// Only a test runner (taldrin-agent, else 409 "agent.not_a_runner"), with
// host.operate. Drain answers 200 with the runner's drain state; resume
// 204, writing nothing when the runner is not drained.
common::HandlerAnswer drain_agent(auth::TenantAuth& auth, std::string_view id,
                                  const api::DrainBody& body);
common::HandlerAnswer resume_agent(auth::TenantAuth& auth, std::string_view id);

// One of approve, quarantine, release or forget for 1 to 1000 agents, each
// as its own operation in request order; 200 with one result per id.
common::HandlerAnswer bulk_agents(auth::TenantAuth& auth, const api::AgentBulk& body);

// Whether the forget of an Elastic agent queues an UNENROLL instead: it is
// approved, reports (health neither pending nor not_reporting) and was
// seen less than 600 seconds before `now`.
bool is_online_elastic_agent(const store::AgentInstance& agent, core::Timestamp now);

}  // namespace td::api::mgmt::agents
