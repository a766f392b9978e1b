/*
 * Defines plain structs, each with a `describe()` table that ties JSON member names to fields.
 * Handlers read or fill the fields, and generic code such as `core::to_json` works from the table,
 * so a new field reaches the wire only once it is listed there. In the request records an optional
 * field may be missing, while one marked `defaulted()` may be missing but must not be null. In the
 * answers, default values hold the constant parts, so a handler sets only what varies.
 */
#pragma once
// The records Elastic Agent and this server exchange over the Fleet
// protocol: the bodies the agent sends (enrollment, check-in,
// acknowledgements), the answers, and the error body every Fleet endpoint
// sends in place of a problem document. Members are listed in wire order.
// Request records ignore members they do not name, as the agent adds new
// ones from release to release.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api::agent::fleet {

// ---------------------------------------------------------------- check-in

struct FleetUnit {
  // The one member of a unit that must be present.
  std::string id;
  std::optional<std::string> type;
  // May be left out, but null is refused, unlike `type` and `message`, which accept both.
  std::string status;
  std::optional<std::string> message;

  static constexpr auto describe() {
    using core::field;
    return core::record<FleetUnit>(
        "Unit", {}, field("id", &FleetUnit::id), field("type", &FleetUnit::type),
        field("status", &FleetUnit::status).defaulted(), field("message", &FleetUnit::message));
  }
};

// Follows the same rules as a unit: only `id` is required, and `status` may be missing but not
// null.
struct FleetComponent {
  std::string id;
  std::optional<std::string> type;
  std::string status;
  std::optional<std::string> message;
  // May be missing but not null. The request's own `components` list is optional instead and does
  // accept null.
  std::vector<FleetUnit> units;

  static constexpr auto describe() {
    using core::field;
    return core::record<FleetComponent>("Component", {}, field("id", &FleetComponent::id),
                                        field("type", &FleetComponent::type),
                                        field("status", &FleetComponent::status).defaulted(),
                                        field("message", &FleetComponent::message),
                                        field("units", &FleetComponent::units).defaulted());
  }
};

// No member is required, so an empty object is a valid check-in body.
struct FleetCheckinRequest {
  std::string status;
  std::optional<std::string> message;
  std::optional<std::string> ack_token;
  // Taken as any JSON value, so its shape is not checked when the body is read. The same goes for
  // `upgrade_details`.
  std::optional<boost::json::value> local_metadata;
  std::optional<std::vector<FleetComponent>> components;
  std::optional<std::string> agent_policy_id;
  std::optional<std::int64_t> policy_revision_idx;
  std::optional<boost::json::value> upgrade_details;
  // A duration written as text, such as "5s", not a number.
  std::optional<std::string> poll_timeout;

  static constexpr auto describe() {
    using R = FleetCheckinRequest;
    using core::field;
    // This record name differs from the API description, which registers the schema as
    // `FleetCheckinRequest`.
    return core::record<R>(
        "CheckinRequest", {}, field("status", &R::status).defaulted(),
        field("message", &R::message), field("ack_token", &R::ack_token),
        field("local_metadata", &R::local_metadata), field("components", &R::components),
        field("agent_policy_id", &R::agent_policy_id),
        field("policy_revision_idx", &R::policy_revision_idx),
        field("upgrade_details", &R::upgrade_details), field("poll_timeout", &R::poll_timeout));
  }
};

struct FleetAction {
  std::string id;
  // Plain text here, although the API description limits it to an enumeration of five values.
  std::string type;
  std::string agent_id;
  // The times of an action are held as finished text, so they must be formatted before they are
  // stored here.
  std::string created_at;
  std::optional<std::string> start_time;
  std::optional<std::string> expiration;
  std::string input_type;
  // Any JSON value. For a policy change it holds the policy under the key "policy".
  boost::json::value data;

  static constexpr auto describe() {
    using core::field;
    // With `omit_absent`, an unset `start_time` or `expiration` is left out instead of being
    // written as null, which matches the description, where only these two are not required. The
    // other answer records have no optional fields and do not need the setting.
    return core::record<FleetAction>(
        "FleetAction", {.omit_absent = true}, field("id", &FleetAction::id),
        field("type", &FleetAction::type), field("agent_id", &FleetAction::agent_id),
        field("created_at", &FleetAction::created_at),
        field("start_time", &FleetAction::start_time),
        field("expiration", &FleetAction::expiration),
        field("input_type", &FleetAction::input_type), field("data", &FleetAction::data));
  }
};

struct FleetCheckinResponse {
  // Has no constant default, unlike `action`, so whoever builds the answer has to supply it.
  std::string ack_token;
  std::string action = "checkin";
  std::vector<FleetAction> actions;

  static constexpr auto describe() {
    using R = FleetCheckinResponse;
    using core::field;
    return core::record<R>("FleetCheckinResponse", {}, field("ack_token", &R::ack_token),
                           field("action", &R::action), field("actions", &R::actions));
  }
};

// ------------------------------------------------------ enrollment, status

struct EnrollMetadata {
  // Not wrapped in an optional because a JSON value can itself be null, and null is what it holds
  // when nothing was sent.
  boost::json::value local;
  boost::json::value user_provided;
  // Optional so that a missing list stays distinct from an empty one; enrollment stores the first
  // as null and the second as [].
  std::optional<std::vector<std::string>> tags;

  static constexpr auto describe() {
    using core::field;
    return core::record<EnrollMetadata>(
        "EnrollMetadata", {}, field("local", &EnrollMetadata::local).defaulted(),
        field("user_provided", &EnrollMetadata::user_provided).defaulted(),
        field("tags", &EnrollMetadata::tags));
  }
};

struct FleetEnrollRequest {
  // Neither optional nor defaulted, so the agent has to send it, and null is refused.
  std::string type;
  // The enrollment handler treats an empty string like a missing id.
  std::optional<std::string> id;
  std::optional<std::string> replace_token;
  std::optional<EnrollMetadata> metadata;
  // Holds wire names, so an entry has to follow when the member is renamed in `describe()`.
  static constexpr std::string_view SECRET_FIELDS[] = {"replace_token"};

  static constexpr auto describe() {
    using R = FleetEnrollRequest;
    using core::field;
    return core::record<R>("FleetEnrollRequest", {}, field("type", &R::type), field("id", &R::id),
                           field("replace_token", &R::replace_token),
                           field("metadata", &R::metadata));
  }
};

// The defaults make up the whole status answer, so changing one changes what agents are told.
struct FleetStatus {
  std::string name = "fleet-server";
  std::string status = "HEALTHY";

  static constexpr auto describe() {
    using core::field;
    return core::record<FleetStatus>("FleetStatus", {}, field("name", &FleetStatus::name),
                                     field("status", &FleetStatus::status));
  }
};

struct FleetEnrolled {
  // The external id, which the agent puts into the paths of its later calls, such as the check-in.
  std::string id;
  std::string type = "PERMANENT";
  // The credential itself, in clear text. The agent sends it back after "ApiKey" in the
  // Authorization header.
  std::string access_api_key;
  // The instance's own id in text form, not the external one in `id`.
  std::string access_api_key_id;
  std::string policy_id;
  bool active = true;
  std::string enrolled_at;
  // This and `user_provided_metadata` return what the agent sent, or null where it sent nothing.
  boost::json::value local_metadata;
  boost::json::value user_provided_metadata;
  std::vector<std::string> tags;
  std::string status = "online";
  // Enrollment does not fill this, so it goes out as an empty list.
  std::vector<boost::json::value> actions;

  static constexpr auto describe() {
    using R = FleetEnrolled;
    using core::field;
    return core::record<R>(
        "FleetEnrolled", {}, field("id", &R::id), field("type", &R::type),
        field("access_api_key", &R::access_api_key),
        field("access_api_key_id", &R::access_api_key_id), field("policy_id", &R::policy_id),
        field("active", &R::active), field("enrolled_at", &R::enrolled_at),
        field("local_metadata", &R::local_metadata),
        field("user_provided_metadata", &R::user_provided_metadata), field("tags", &R::tags),
        field("status", &R::status), field("actions", &R::actions));
  }
};

struct FleetEnrollResponse {
  std::string action = "created";
  FleetEnrolled item;

  static constexpr auto describe() {
    using core::field;
    return core::record<FleetEnrollResponse>("FleetEnrollResponse", {},
                                             field("action", &FleetEnrollResponse::action),
                                             field("item", &FleetEnrollResponse::item));
  }
};

// ------------------------------------------------------- acknowledgements

struct AckEvent {
  // May be missing, but null is refused; the other members of an event accept both.
  std::string action_id;
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  std::optional<std::string> message;
  std::optional<std::string> error;

  static constexpr auto describe() {
    using core::field;
    return core::record<AckEvent>(
        "AckEvent", {}, field("action_id", &AckEvent::action_id).defaulted(),
        field("type", &AckEvent::type), field("subtype", &AckEvent::subtype),
        field("message", &AckEvent::message), field("error", &AckEvent::error));
  }
};

struct FleetAckRequest {
  // Both a missing list and null are accepted, so check that it has a value before going through
  // it.
  std::optional<std::vector<AckEvent>> events;

  static constexpr auto describe() {
    // The record is named `AcksRequest` here but registered as `FleetAckRequest` in the API
    // description.
    return core::record<FleetAckRequest>("AcksRequest", {},
                                         core::field("events", &FleetAckRequest::events));
  }
};

struct FleetAckItem {
  // The result for a single item, separate from the HTTP status of the reply that carries it.
  std::uint16_t status = 200;
  std::string message = "OK";

  static constexpr auto describe() {
    using core::field;
    return core::record<FleetAckItem>("FleetAckItem", {}, field("status", &FleetAckItem::status),
                                      field("message", &FleetAckItem::message));
  }
};

struct FleetAckResponse {
  std::string action = "acks";
  // A plain flag that is not computed from `items`; it stays false unless it is set.
  bool errors = false;
  std::vector<FleetAckItem> items;

  static constexpr auto describe() {
    using R = FleetAckResponse;
    using core::field;
    return core::record<R>("FleetAckResponse", {}, field("action", &R::action),
                           field("errors", &R::errors), field("items", &R::items));
  }
};

// ------------------------------------------------------------------ errors

struct FleetError {
  // `make_fleet_error` overwrites this, so 500 remains only in a record filled in some other way.
  std::uint16_t status_code = 500;
  std::string error;
  std::string message;

  static constexpr auto describe() {
    using core::field;
    // `statusCode` is the one wire name in this header that differs from its field's name.
    return core::record<FleetError>("FleetError", {}, field("statusCode", &FleetError::status_code),
                                    field("error", &FleetError::error),
                                    field("message", &FleetError::message));
  }
};

// The error as Fleet clients read it: the status, its reason phrase ("Error"
// for one without) and the detail ("error" when there is none). The dotted
// code and diagnostics stay on the server.
FleetError make_fleet_error(const ApiError& error);
http::Response fleet_error_response(const ApiError& error);

// A 200 answer of `application/json` with the record's compact text.
http::Response fleet_json_response(std::string json_text);

// Times of the Fleet answers: UTC, "Z", a fraction only when not zero and
// without trailing zeros.
std::string format_fleet_time(core::Timestamp at);

// "td-" and the instance id: every Elastic agent has a policy of its own.
std::string fleet_policy_id(const core::Uuid& agent_instance_id);

}  // namespace td::api::agent::fleet
