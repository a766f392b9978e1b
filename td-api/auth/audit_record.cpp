/*
 * Builds one audit event from a request's TenantAuth and the handler's own details. The policy
 * package version and a snapshot of the decision log go into the details first, then the actor is
 * chosen, then action, object and request are copied as text. The event is returned by value and
 * nothing is stored here.
 */
#include "td-api/auth/audit_record.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/state/app_state.hpp"

namespace td::api::auth {

store::InetAddress audit_address(const IpAddress& address) {
  store::InetAddress out;
  out.family = address.family == IpFamily::v4 ? 4 : 6;
  out.prefix = address.family == IpFamily::v4 ? 32 : 128;
  out.addr = address.bytes;
  return out;
}

store::NewAuditEvent build_audit_event(const TenantAuth& auth, std::string_view action,
                                       std::string_view object_kind, const Uuid& object_id,
                                       boost::json::value details) {
  store::NewAuditEvent event;
  // Null, an array or a string has no members to add to, so such details go through unchanged and
  // the event carries no policy ids.
  if (auto* members = details.if_object()) {
    boost::json::array bindings;
    for (auto& id : auth.decisions->snapshot()) bindings.emplace_back(id);
    boost::json::object section;
    section["package"] = auth.state->tenant_authz->version();
    section["bindings"] = std::move(bindings);
    // Assigning keeps a member of that name at its place.
    (*members)["authz"] = std::move(section);
  }
  // `members` points into `details`, so this move has to come after the section is written.
  event.details = std::move(details);
  // The order decides: with both a chat and an MCP call set, the assistant is recorded.
  if (auth.assistant_chat) {
    event.actor_kind = "assistant";
    event.actor_id = auth.assistant_chat->to_string();
    event.on_behalf_of = auth.principal.id();
  } else if (auth.mcp_call) {
    event.actor_kind = "mcp";
    event.actor_id = auth.mcp_call->id.to_string();
    event.on_behalf_of = auth.principal.id();
  } else {
    event.actor_kind = "user";
    event.actor_id = auth.principal.id().to_string();
  }
  event.action = std::string(action);
  event.object_kind = std::string(object_kind);
  event.object_id = object_id.to_string();
  event.request_id = auth.request_id;
  if (auth.client_address) event.source_ip = audit_address(*auth.client_address);
  return event;
}

}  // namespace td::api::auth
