#pragma once
// Audit sinks that export the audit chain to an outside target, their
// view, and the events of the platform audit chain.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

enum class AuditSinkKind { syslog, webhook };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::AuditSinkKind> {
  static constexpr std::string_view name = "AuditSinkKind";
  static constexpr std::string_view schema = "AuditSinkKind";
  static constexpr std::array<std::string_view, 2> texts = {"syslog", "webhook"};
};

namespace td::api {

struct SinkCreate {
  // Refusals never quote what these fields were given.
  static constexpr std::string_view SECRET_FIELDS[] = {"credential"};
  AuditSinkKind kind = AuditSinkKind::syslog;
  // The target, never credentials; null is a value here, checked against
  // the kind by the handler.
  boost::json::value config;
  std::optional<std::string> credential;  // webhook Authorization value; sealed
  std::optional<std::int64_t> start_after_seq;

  static constexpr auto describe() {
    using R = SinkCreate;
    return core::record<R>("SinkCreate", {.strict = true}, core::field("kind", &R::kind),
                           core::field("config", &R::config),
                           core::field("credential", &R::credential),
                           core::field("start_after_seq", &R::start_after_seq));
  }
};

// The view of a sink: its credential is only ever reported as set.
struct AuditSink {
  core::Uuid id;
  AuditSinkKind kind = AuditSinkKind::syslog;
  boost::json::value config;
  bool credential_set = false;
  std::int64_t cursor_seq = 0;  // the last event delivered
  std::int64_t lag = 0;
  std::optional<core::Timestamp> last_attempt_at;
  std::optional<std::string> last_error;
  core::Timestamp created_at;

  static constexpr auto describe() {
    using R = AuditSink;
    return core::record<R>(
        "AuditSink", {}, core::field("id", &R::id), core::field("kind", &R::kind),
        core::field("config", &R::config), core::field("credential_set", &R::credential_set),
        core::field("cursor_seq", &R::cursor_seq), core::field("lag", &R::lag),
        core::field("last_attempt_at", &R::last_attempt_at),
        core::field("last_error", &R::last_error), core::field("created_at", &R::created_at));
  }
};

// How far a sink is behind the head of its chain; never below 0.
std::int64_t audit_sink_lag(std::int64_t head_seq, std::int64_t cursor_seq);

struct PlatformAuditEvent {
  std::int64_t id = 0;
  core::Timestamp ts;
  std::string actor_kind;
  std::optional<std::string> actor_id;
  std::optional<std::string> actor_name;
  std::string action;
  std::string object_kind;
  std::string object_id;
  std::optional<core::Uuid> tenant_id;
  std::optional<std::string> request_id;
  std::optional<std::string> source_ip;
  boost::json::value details;
  std::string hash;

  static constexpr auto describe() {
    using R = PlatformAuditEvent;
    return core::record<R>(
        "PlatformAuditEvent", {}, core::field("id", &R::id), core::field("ts", &R::ts),
        core::field("actor_kind", &R::actor_kind), core::field("actor_id", &R::actor_id),
        core::field("actor_name", &R::actor_name).omit_absent(), core::field("action", &R::action),
        core::field("object_kind", &R::object_kind), core::field("object_id", &R::object_id),
        core::field("tenant_id", &R::tenant_id), core::field("request_id", &R::request_id),
        core::field("source_ip", &R::source_ip), core::field("details", &R::details),
        core::field("hash", &R::hash));
  }
};

}  // namespace td::api
