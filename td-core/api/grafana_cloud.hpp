#pragma once
// Records of the Grafana Cloud connection routes: the discovery, management
// and export requests, and the connection, discovery and export answers.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/time.hpp"
#include "td-core/types/assurance.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

enum class CloudSignal { metrics, logs };
enum class ManagedAction { check, renew, disconnect };
// The step of an export that an answer drafted.
enum class CloudExportStep { writer, export_ };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::CloudSignal> {
  static constexpr std::string_view name = "CloudSignal";
  static constexpr std::string_view schema = "CloudSignal";
  static constexpr std::array<std::string_view, 2> texts = {"metrics", "logs"};
};
template <>
struct td::core::EnumText<td::api::ManagedAction> {
  static constexpr std::string_view name = "ManagedAction";
  static constexpr std::string_view schema = "ManagedAction";
  static constexpr std::array<std::string_view, 3> texts = {"check", "renew", "disconnect"};
};
template <>
struct td::core::EnumText<td::api::CloudExportStep> {
  static constexpr std::string_view name = "CloudExportStep";
  static constexpr std::string_view schema = "CloudExportStep";
  static constexpr std::array<std::string_view, 2> texts = {"writer", "export"};
};

namespace td::api {

using core::field;
using core::record;
using core::Timestamp;
using core::Uuid;

// Body of the stack discovery. Which combination of fields a discovery
// needs is the handler's decision; the credential is a secret and goes only
// to the handler.
struct DiscoverRequest {
  // Refusals never quote what these fields were given.
  static constexpr std::string_view SECRET_FIELDS[] = {"credential"};
  std::optional<std::string> grafana_url;
  std::optional<std::string> credential;
  std::optional<std::string> connection_id;
  static constexpr auto describe() {
    return record<DiscoverRequest>("DiscoverRequest", {.strict = true},
                                   field("grafana_url", &DiscoverRequest::grafana_url),
                                   field("credential", &DiscoverRequest::credential),
                                   field("connection_id", &DiscoverRequest::connection_id));
  }
};

// Body of an action on a connection's management credential.
struct ManagedRequest {
  ManagedAction action = ManagedAction::check;
  static constexpr auto describe() {
    return record<ManagedRequest>("ManagedRequest", {.strict = true},
                                  field("action", &ManagedRequest::action));
  }
};

// Body of the export of a layer's data to the stack.
struct ExportRequest {
  std::string layer_path;
  std::optional<std::string> change_set_id;
  CloudSignal signal = CloudSignal::metrics;
  core::Assurance min_assurance = core::Assurance::low;
  std::vector<std::string> measurements;
  std::vector<std::string> inputs;
  std::map<std::string, std::string> labels;
  static constexpr auto describe() {
    return record<ExportRequest>("ExportRequest", {.strict = true},
                                 field("layer_path", &ExportRequest::layer_path),
                                 field("change_set_id", &ExportRequest::change_set_id),
                                 field("signal", &ExportRequest::signal),
                                 field("min_assurance", &ExportRequest::min_assurance).defaulted(),
                                 field("measurements", &ExportRequest::measurements).defaulted(),
                                 field("inputs", &ExportRequest::inputs).defaulted(),
                                 field("labels", &ExportRequest::labels).defaulted());
  }
};

// Answer of one export step: the draft holding it and what it added.
struct CloudExport {
  Uuid change_set_id;
  CloudExportStep step = CloudExportStep::writer;
  std::string secret;
  std::optional<std::string> route;  // left out until the route step
  static constexpr auto describe() {
    return record<CloudExport>(
        "CloudExport", {}, field("change_set_id", &CloudExport::change_set_id),
        field("step", &CloudExport::step), field("secret", &CloudExport::secret),
        field("route", &CloudExport::route).omit_absent());
  }
};

// A stack: the discovery's target and the managed stack of a connection.
struct CloudTarget {
  std::string org;
  std::string org_id;
  std::string stack_id;
  std::string region;
  friend bool operator==(const CloudTarget&, const CloudTarget&) = default;
  static constexpr auto describe() {
    return record<CloudTarget>(
        "CloudTarget", {}, field("org", &CloudTarget::org), field("org_id", &CloudTarget::org_id),
        field("stack_id", &CloudTarget::stack_id), field("region", &CloudTarget::region));
  }
};
using CloudManagedStack = CloudTarget;

// One stack found by a discovery.
struct CloudDiscovery {
  CloudTarget target;
  std::string grafana_url;
  std::string metrics_url;
  std::string metrics_username;
  std::string logs_url;
  std::string logs_username;
  std::optional<std::string> access_problem;
  static constexpr auto describe() {
    return record<CloudDiscovery>("CloudDiscovery", {}, field("target", &CloudDiscovery::target),
                                  field("grafana_url", &CloudDiscovery::grafana_url),
                                  field("metrics_url", &CloudDiscovery::metrics_url),
                                  field("metrics_username", &CloudDiscovery::metrics_username),
                                  field("logs_url", &CloudDiscovery::logs_url),
                                  field("logs_username", &CloudDiscovery::logs_username),
                                  field("access_problem", &CloudDiscovery::access_problem).always());
  }
};

// Answer of the discovery: the stacks, without a cursor.
struct CloudDiscoveryList {
  std::vector<CloudDiscovery> items;
  static constexpr auto describe() {
    return record<CloudDiscoveryList>("CloudDiscoveryList", {},
                                      field("items", &CloudDiscoveryList::items));
  }
};

struct CloudMetrics {
  std::string write_url;
  std::string username;
  friend bool operator==(const CloudMetrics&, const CloudMetrics&) = default;
  static constexpr auto describe() {
    return record<CloudMetrics>("CloudMetrics", {}, field("write_url", &CloudMetrics::write_url),
                                field("username", &CloudMetrics::username));
  }
};

struct CloudLogs {
  std::string push_url;
  std::string username;
  friend bool operator==(const CloudLogs&, const CloudLogs&) = default;
  static constexpr auto describe() {
    return record<CloudLogs>("CloudLogs", {}, field("push_url", &CloudLogs::push_url),
                             field("username", &CloudLogs::username));
  }
};

// The settings of a Grafana Cloud connection: its stored `config` value and
// the `config` of its answers, always with all six keys.
struct CloudConfig {
  std::string grafana_url;
  std::optional<CloudManagedStack> management;
  std::string owner;
  std::vector<std::string> usable_by;
  std::optional<CloudMetrics> metrics;
  std::optional<CloudLogs> logs;
  friend bool operator==(const CloudConfig&, const CloudConfig&) = default;
  static constexpr auto describe() {
    return record<CloudConfig>(
        "CloudConfig", {}, field("grafana_url", &CloudConfig::grafana_url),
        field("management", &CloudConfig::management).always(), field("owner", &CloudConfig::owner),
        field("usable_by", &CloudConfig::usable_by).defaulted(),
        field("metrics", &CloudConfig::metrics).always(), field("logs", &CloudConfig::logs).always());
  }
};

// One provisioned writer credential, always with all eleven keys.
struct CloudResource {
  Uuid id;
  // "management", "metrics" or "logs".
  std::string signal;
  std::int32_t generation = 0;
  std::optional<Uuid> policy_id;
  std::optional<Uuid> token_id;
  std::optional<std::string> secret_name;
  std::optional<std::string> owner;
  std::optional<std::int32_t> secret_version;
  std::string state;
  bool current = false;
  Timestamp expires_at;
  static constexpr auto describe() {
    return record<CloudResource>(
        "CloudResource", {}, field("id", &CloudResource::id),
        field("signal", &CloudResource::signal), field("generation", &CloudResource::generation),
        field("policy_id", &CloudResource::policy_id).always(), field("token_id", &CloudResource::token_id).always(),
        field("secret_name", &CloudResource::secret_name).always(), field("owner", &CloudResource::owner).always(),
        field("secret_version", &CloudResource::secret_version).always(),
        field("state", &CloudResource::state), field("current", &CloudResource::current),
        field("expires_at", &CloudResource::expires_at));
  }
};

// The management state of a connection.
struct CloudManagement {
  bool enabled = false;
  std::vector<CloudResource> resources;
  static constexpr auto describe() {
    return record<CloudManagement>("CloudManagement", {},
                                   field("enabled", &CloudManagement::enabled),
                                   field("resources", &CloudManagement::resources));
  }
};

// The connection view: its settings, then its management state.
struct CloudConnection {
  CloudConfig config;
  CloudManagement management;
  static constexpr auto describe() {
    return record<CloudConnection>("CloudConnection", {}, field("config", &CloudConnection::config),
                                   field("management", &CloudConnection::management));
  }
};

// Query of the destinations list: the team that wants to export.
struct DestinationQuery {
  std::string owner;
  static constexpr auto describe() {
    return record<DestinationQuery>("DestinationQuery", {},
                                    field("owner", &DestinationQuery::owner));
  }
};

// A Grafana Cloud connection a team may export to.
struct CloudDestination {
  Uuid id;
  std::string name;
  std::string grafana_url;
  bool metrics = false;
  bool logs = false;
  bool managed = false;
  static constexpr auto describe() {
    return record<CloudDestination>(
        "CloudDestination", {}, field("id", &CloudDestination::id),
        field("name", &CloudDestination::name),
        field("grafana_url", &CloudDestination::grafana_url),
        field("metrics", &CloudDestination::metrics), field("logs", &CloudDestination::logs),
        field("managed", &CloudDestination::managed));
  }
};

struct CloudDestinationList {
  std::vector<CloudDestination> items;
  static constexpr auto describe() {
    return record<CloudDestinationList>("CloudDestinationList", {},
                                        field("items", &CloudDestinationList::items));
  }
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::DiscoverRequest)
TD_RECORD_EXTERN(td::api::DestinationQuery)
TD_RECORD_EXTERN(td::api::CloudDestinationList)
TD_RECORD_EXTERN(td::api::ManagedRequest)
TD_RECORD_EXTERN(td::api::ExportRequest)
TD_RECORD_EXTERN(td::api::CloudExport)
TD_RECORD_EXTERN(td::api::CloudDiscoveryList)
TD_RECORD_EXTERN(td::api::CloudConfig)
TD_RECORD_EXTERN(td::api::CloudConnection)
TD_RECORD_EXTERN(td::api::CloudDestination)
