/*
 * Pairs plain structs with a static describe() that ties each JSON key to a member pointer, so
 * that shared record code can read and write them without hand-written parsing. The key strings
 * are the wire format: a C++ member can be renamed freely, but a changed key changes what the
 * connector sends or receives. When a body is read, a field marked defaulted() or held in an
 * optional may be left out, and the others must be present. The in-class initialisers supply the
 * values for left-out fields and for records built in code.
 */
#pragma once
// The records the connector's endpoints exchange.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/types/assurance.hpp"
#include "td-core/types/session.hpp"

namespace td::api::agent::connector {

struct EnrollBody {
  std::string cluster;
  // Carries an underscore because namespace is a C++ keyword; the JSON key stays plain
  // "namespace".
  std::string namespace_;
  std::string version;
  std::string local_url;

  static constexpr auto describe() {
    // The record name is spelled out here and differs from the struct's own, so renaming the
    // struct leaves it unchanged.
    return core::record<EnrollBody>("ConnectorEnrollRequest", {},
                                    core::field("cluster", &EnrollBody::cluster),
                                    core::field("namespace", &EnrollBody::namespace_),
                                    core::field("version", &EnrollBody::version),
                                    core::field("local_url", &EnrollBody::local_url));
  }
};

struct ConnectorEnrollResponse {
  std::string connector_id;
  std::string token;
  // A response built without setting this reports low, so the code that enrolls must assign the
  // level it granted.
  core::Assurance assurance = core::Assurance::low;

  static constexpr auto describe() {
    return core::record<ConnectorEnrollResponse>(
        "ConnectorEnrollResponse", {},
        core::field("connector_id", &ConnectorEnrollResponse::connector_id),
        core::field("token", &ConnectorEnrollResponse::token),
        core::field("assurance", &ConnectorEnrollResponse::assurance));
  }
};

struct InstanceBody {
  std::string pod;
  std::string pod_uid;
  std::string workload;
  std::string service_account;

  static constexpr auto describe() {
    return core::record<InstanceBody>(
        "ConnectorInstanceRequest", {}, core::field("pod", &InstanceBody::pod),
        core::field("pod_uid", &InstanceBody::pod_uid),
        core::field("workload", &InstanceBody::workload),
        core::field("service_account", &InstanceBody::service_account));
  }
};

struct ConnectorInstance {
  std::string instance_id;
  std::string host;
  bool pending_approval = false;
  // Nothing here turns the initial 0 into a usable interval; the code that fills the record has to
  // set it.
  std::uint64_t poll_interval_secs = 0;

  static constexpr auto describe() {
    return core::record<ConnectorInstance>(
        "ConnectorInstance", {}, core::field("instance_id", &ConnectorInstance::instance_id),
        core::field("host", &ConnectorInstance::host),
        core::field("pending_approval", &ConnectorInstance::pending_approval),
        core::field("poll_interval_secs", &ConnectorInstance::poll_interval_secs));
  }
};

// A null desired has two readings, so removed has to be looked at as well: true means the workload
// was removed, false means its desired state could not be applied.
struct ConnectorWorkload {
  std::string name;
  std::optional<std::string> hash;       // lower-case hex of the desired hash
  boost::json::value desired = nullptr;  // null once removed or when it cannot be applied
  bool removed = false;
  std::optional<std::string> reason;

  static constexpr auto describe() {
    return core::record<ConnectorWorkload>("ConnectorWorkload", {},
                                           core::field("name", &ConnectorWorkload::name),
                                           core::field("hash", &ConnectorWorkload::hash),
                                           core::field("desired", &ConnectorWorkload::desired),
                                           core::field("removed", &ConnectorWorkload::removed),
                                           core::field("reason", &ConnectorWorkload::reason));
  }
};

struct ConnectorWorkloads {
  // The list travels as a member of an object, not as a bare array, so an empty listing is
  // {"workloads":[]}.
  std::vector<ConnectorWorkload> workloads;

  static constexpr auto describe() {
    return core::record<ConnectorWorkloads>(
        "ConnectorWorkloads", {}, core::field("workloads", &ConnectorWorkloads::workloads));
  }
};

// A session handed to the connector to run against a pod.
struct ConnectorSession {
  std::string id;
  core::SessionKind kind = core::SessionKind::tap;
  std::string instance_id;
  std::string pod;  // empty when the instance names none
  // Starts as an empty object because a default boost::json::value is null; a session without
  // parameters is therefore written with {} and not null.
  boost::json::value body = boost::json::object();
  std::string expires_at;

  static constexpr auto describe() {
    return core::record<ConnectorSession>(
        "ConnectorSession", {}, core::field("id", &ConnectorSession::id),
        core::field("kind", &ConnectorSession::kind),
        core::field("instance_id", &ConnectorSession::instance_id),
        core::field("pod", &ConnectorSession::pod), core::field("body", &ConnectorSession::body),
        core::field("expires_at", &ConnectorSession::expires_at));
  }
};

struct ConnectorSessions {
  std::vector<ConnectorSession> sessions;

  static constexpr auto describe() {
    return core::record<ConnectorSessions>("ConnectorSessions", {},
                                           core::field("sessions", &ConnectorSessions::sessions));
  }
};

// Events of a running session and, once it is over, its outcome.
struct ConnectorSessionResult {
  std::vector<boost::json::value> events;
  // Both flags start false, so a body with events alone is progress of a session still running,
  // and {"done":true} without ok reads as a session that ended unsuccessfully.
  bool done = false;
  bool ok = false;
  std::optional<boost::json::value> result;
  std::optional<std::string> error;

  static constexpr auto describe() {
    using R = ConnectorSessionResult;
    // The two optionals need no defaulted() mark to be left out, the vector and the flags do. Even
    // {} is accepted: no events, not done, no result and no error.
    return core::record<R>(
        "ConnectorSessionResult", {}, core::field("events", &R::events).defaulted(),
        core::field("done", &R::done).defaulted(), core::field("ok", &R::ok).defaulted(),
        core::field("result", &R::result), core::field("error", &R::error));
  }
};

struct ConnectorSessionAccepted {
  std::uint64_t stored = 0;

  static constexpr auto describe() {
    return core::record<ConnectorSessionAccepted>(
        "ConnectorSessionAccepted", {}, core::field("stored", &ConnectorSessionAccepted::stored));
  }
};

}  // namespace td::api::agent::connector
