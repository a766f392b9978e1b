#pragma once
// The tenant's audit events as the listing answers them, and its filters.
// Each event carries what a reader needs to check the chain on its own:
// the hash of the event before it and the exact bytes that were hashed.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/time.hpp"

namespace td::api {

struct AuditEvent {
  std::int64_t seq = 0;
  core::Timestamp ts;
  std::string actor_kind;  // user, agent, system, assistant, mcp
  std::optional<std::string> actor_id;
  // The user acting, or the one the assistant or an MCP client acted for,
  // by display name; left out when there is none.
  std::optional<std::string> actor_name;
  std::optional<std::string> on_behalf_of;
  std::string action;
  std::string object_kind;
  std::string object_id;
  std::optional<std::string> object_label;  // left out when there is none
  std::optional<std::string> request_id;
  std::optional<std::string> source_ip;
  boost::json::value details;
  std::string hash;                        // lower-case hex
  std::optional<std::string> prev_hash;    // lower-case hex; null for the chain's first event
  std::optional<std::string> hashed_form;  // standard base64 of the bytes hashed with prev_hash

  static constexpr auto describe() {
    using R = AuditEvent;
    return core::record<R>(
        "AuditEvent", {}, core::field("seq", &R::seq), core::field("ts", &R::ts),
        core::field("actor_kind", &R::actor_kind), core::field("actor_id", &R::actor_id),
        core::field("actor_name", &R::actor_name).omit_absent(),
        core::field("on_behalf_of", &R::on_behalf_of), core::field("action", &R::action),
        core::field("object_kind", &R::object_kind), core::field("object_id", &R::object_id),
        core::field("object_label", &R::object_label).omit_absent(),
        core::field("request_id", &R::request_id), core::field("source_ip", &R::source_ip),
        core::field("details", &R::details), core::field("hash", &R::hash),
        core::field("prev_hash", &R::prev_hash), core::field("hashed_form", &R::hashed_form));
  }
};

// GET /api/v1/audit/events; the page parameters are read apart.
struct AuditEventQuery {
  std::optional<std::string> object_kind;
  // An id, or a change set or rollout by its number: "CS-418", "RO-17".
  std::optional<std::string> object_id;
  // Matches the actor and the user an assistant or MCP client acted for.
  std::optional<std::string> actor_id;
  std::optional<std::string> action;
  std::optional<core::Timestamp> since;

  static constexpr auto describe() {
    using R = AuditEventQuery;
    return core::record<R>("AuditEventQuery", {}, core::field("object_kind", &R::object_kind),
                           core::field("object_id", &R::object_id),
                           core::field("actor_id", &R::actor_id), core::field("action", &R::action),
                           core::field("since", &R::since));
  }
};

// PATCH /api/v1/audit/sinks/{id}, a merge patch: `config` absent or null
// keeps the target; `credential` absent keeps it, null removes it, a text
// replaces it.
struct AuditSinkUpdate {
  // Refusals never quote what these fields were given.
  static constexpr std::string_view SECRET_FIELDS[] = {"credential"};
  std::optional<boost::json::value> config;
  core::Tristate<std::string> credential;

  static constexpr auto describe() {
    using R = AuditSinkUpdate;
    return core::record<R>("AuditSinkUpdate", {.strict = true}, core::field("config", &R::config),
                           core::field("credential", &R::credential));
  }
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::AuditSinkUpdate)
TD_RECORD_EXTERN(td::api::AuditEvent)
TD_RECORD_EXTERN(td::api::AuditEventQuery)
