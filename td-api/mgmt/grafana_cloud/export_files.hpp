#pragma once
// What an export to Grafana Cloud writes: the checks of its lists and
// labels, the names of the writer Secret and the Route, the writer Secret
// and Route documents, the edit that attaches the Route to the Layer, and
// the change-set file made of a document. Pure; the handler
// (export_grafana_cloud_change_set) supplies every value.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/error.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/api/grafana_cloud.hpp"
#include "td-core/result.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/assurance.hpp"

namespace td::api::mgmt::grafana_cloud {

enum class ExportNames { measurements, components };

struct SignalEndpoint {
  std::string url;
  std::string user;
};

// 422 "grafana.signal" when the stack has no endpoint for the signal.
td::Result<SignalEndpoint, ApiError> select_signal_endpoint(const api::CloudConfig& config,
                                                            api::CloudSignal signal);

// Sorts and drops repeats in place; 422 "grafana.inputs" for more than 64
// entries or an entry of the wrong length or bytes (the list unchanged).
td::Result<void, ApiError> check_export_names(std::vector<std::string>& names, ExportNames kind);

// (Secret name, Route name) of a Layer and a signal word.
std::pair<std::string, std::string> writer_object_names(std::string_view layer_name,
                                                        std::string_view signal);

// A label breaks the rule: name and value shapes, reserved names.
bool has_invalid_export_label(const std::map<std::string, std::string>& labels);

// The spec file of the document at `path`, in canonical form; 500
// "internal" when it cannot be written or read back.
td::Result<FileChange, ApiError> make_export_file(std::string_view path,
                                                  const boost::json::value& document);

// Everything the documents are made from.
struct ExportInputs {
  std::string connection;
  api::CloudSignal signal = api::CloudSignal::metrics;
  std::string layer_path;
  std::string layer_owner;
  boost::json::object layer_grant;  // the Layer's selector in its long form
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::string secret;
  std::string route;
  SignalEndpoint endpoint;
  core::Assurance min_assurance = core::Assurance::low;
  std::vector<std::string> measurements;  // sorted, no repeats
  std::vector<std::string> inputs;        // sorted, no repeats
  std::map<std::string, std::string> labels;
  bool managed = false;
};

boost::json::value build_writer_secret_document(const ExportInputs& in);

// The Route document and its output plugin.
std::pair<boost::json::value, std::string> build_cloud_route_document(const ExportInputs& in);

// The Layer's content with the Route attached (and, for Alloy, each input
// forwarding to the Route's receiver), as its canonical spec file. 422
// "grafana.layer" or "grafana.inputs" for a Layer that cannot take it,
// 500 when the edited Layer does not read back.
td::Result<FileChange, ApiError> attach_route_to_layer(std::string_view layer_path,
                                                       std::string_view content,
                                                       const std::string& route,
                                                       std::string_view plugin,
                                                       core::AgentKind kind,
                                                       const std::vector<std::string>& inputs);

}  // namespace td::api::mgmt::grafana_cloud
