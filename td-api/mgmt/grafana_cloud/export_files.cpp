/*
 * Builds and checks the files an export puts into a change set: the writer Secret, the Route to
 * the stack and the edited Layer. The caller picks an endpoint, has names and labels checked and
 * derives the object names; the builders then turn these inputs into JSON documents. Each document
 * is written as canonical text and parsed again before it becomes a file change. Nothing here
 * touches the database, and shared state is limited to constants.
 */
#include "td-api/mgmt/grafana_cloud/export_files.hpp"

#include <algorithm>
#include <sstream>

#include <boost/json/array.hpp>

#include "td-core/enum_text.hpp"
#include "td-core/record/toml.hpp"
#include "td-core/toml_read.hpp"
#include "td-spec/canonical.hpp"
#include "td-spec/file/read.hpp"
#include "td-spec/objects/values.hpp"

namespace td::api::mgmt::grafana_cloud {

namespace {

namespace json = boost::json;

// Added to a measurement filter when missing, so that narrowing an export does not cut this
// measurement off.
constexpr std::string_view RESERVED_MEASUREMENT = "taldrin_use";
constexpr std::string_view LOKI_PUSH_PATH = "/loki/api/v1/push";

// Compares ranges because std::isalnum depends on the locale and is undefined for negative char
// values, which bytes above 0x7F can be.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string_view signal_word(api::CloudSignal signal) {
  return signal == api::CloudSignal::logs ? "logs" : "metrics";
}

json::object object_labels(const ExportInputs& in) {
  return json::object{{"taldrin.integration", "grafana-cloud"},
                      {"taldrin.connection", in.connection}};
}

// Refers to the Secret by name, so the token itself does not appear in the Route.
json::object password_ref(const ExportInputs& in) {
  return json::object{{"secretRef", in.secret}};
}

json::array string_array(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// The request's labels and the connection's, by name in byte order.
json::object stream_labels(const ExportInputs& in) {
  std::map<std::string, std::string> all = in.labels;
  // Assigned after the copy, so the connection's name wins over a request label of the same name;
  // the label check refuses that name as well.
  all["taldrin_connection"] = in.connection;
  json::object out;
  for (const auto& [name, value] : all) out[name] = value;
  return out;
}

json::object auth_block(const ExportInputs& in) {
  return json::object{
      {"strategy", "basic"}, {"user", in.endpoint.user}, {"password", password_ref(in)}};
}

// With when_full set to block, a full buffer of 10000 events holds back the Vector components that
// feed the sink and drops nothing.
json::object buffer_block() {
  return json::object{{"type", "memory"}, {"max_events", 10000}, {"when_full", "block"}};
}

// Vector's Loki sink joins endpoint and path, so the path must not be in both. An endpoint of
// host/loki/api/v1/push becomes host; the loop also removes a suffix that occurs twice.
std::string without_push_suffix(std::string url) {
  while (url.ends_with(LOKI_PUSH_PATH)) url.resize(url.size() - LOKI_PUSH_PATH.size());
  return url;
}

ApiError layer_error(std::string_view detail) {
  return make_validation_error("grafana.layer", detail, {});
}

}  // namespace

// Pairs the address with the user name for one signal. Metrics and logs are configured separately,
// so a connection may serve one and refuse the other.
td::Result<SignalEndpoint, ApiError> select_signal_endpoint(const api::CloudConfig& config,
                                                            api::CloudSignal signal) {
  if (signal == api::CloudSignal::metrics && config.metrics)
    return SignalEndpoint{config.metrics->write_url, config.metrics->username};
  if (signal == api::CloudSignal::logs && config.logs)
    return SignalEndpoint{config.logs->push_url, config.logs->username};
  return std::unexpected(
      make_validation_error("grafana.signal", "the stack does not provide this signal", {}));
}

// Checks the names, then leaves the caller's list sorted and without duplicates, so the same
// selection gives the same file whatever its order. For example mem, cpu, mem becomes cpu, mem. An
// empty list passes; whether it is allowed depends on the agent kind and is decided by the caller.
td::Result<void, ApiError> check_export_names(std::vector<std::string>& names, ExportNames kind) {
  const auto refused = [] {
    return std::unexpected(make_validation_error(
        "grafana.inputs", "use up to 64 exact measurement names or component/output references",
        {}));
  };
  // Counted before duplicates are removed, so 65 entries are refused even if some are equal.
  if (names.size() > 64) return refused();
  for (const auto& name : names) {
    if (name.empty() || name.size() > 128) return refused();
    for (char c : name) {
      // A dot is allowed only in component references, where it separates component and output;
      // measurement names may contain just underscore and dash as marks.
      const bool mark = kind == ExportNames::measurements ? (c == '_' || c == '-')
                                                          : (c == '-' || c == '.' || c == '_');
      if (!is_ascii_alnum(c) && !mark) return refused();
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return {};
}

// Derives the Secret's name with underscores and the Route's with dashes. Each byte that is not an
// ASCII letter or digit is replaced, so web.eu-1 with logs gives grafana_web_eu_1_logs and
// grafana-web-eu-1-logs.
std::pair<std::string, std::string> writer_object_names(std::string_view layer_name,
                                                        std::string_view signal) {
  std::string base(layer_name);
  for (char& c : base)
    if (!is_ascii_alnum(c)) c = '_';
  std::string dashed = base;
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  return {"grafana_" + base + "_" + std::string(signal),
          "grafana-" + dashed + "-" + std::string(signal)};
}

// Returns true at the first label that breaks a rule. Names take 1 to 64 characters, letters,
// digits and underscores, with no leading digit; a leading double underscore and the connection's
// own label are reserved. Values take 1 to 64 bytes, so characters outside ASCII use up more than
// one.
bool has_invalid_export_label(const std::map<std::string, std::string>& labels) {
  for (const auto& [name, value] : labels) {
    if (name.empty() || name.size() > 64 || name.starts_with("__") ||
        name == "taldrin_connection")
      return true;
    const char first = name.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_'))
      return true;
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '_'; }))
      return true;
    if (value.empty() || value.size() > 64) return true;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const auto byte = static_cast<unsigned char>(value[i]);
      // Refuses ASCII control characters and DEL, as well as braces.
      if (byte < 0x20 || byte == 0x7F || value[i] == '{' || value[i] == '}') return true;
      if (byte == 0xC2 && i + 1 < value.size()) {
        const auto next = static_cast<unsigned char>(value[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return true;
      }
    }
  }
  return false;
}

// Turns a generated document into a file change. The content is the canonical form returned by the
// parser, so a document that the spec reader would reject never gets into a change set. Failures
// are internal errors because the input is built here and not by the caller.
td::Result<FileChange, ApiError> make_export_file(std::string_view path,
                                                  const json::value& document) {
  if (!document.is_object()) return std::unexpected(make_internal_error("cannot encode export"));
  // The writer needs the kind as an enum, so it is read back from the document; a missing,
  // non-text or unknown kind ends in the same error.
  const json::value* kind_text = document.as_object().if_contains("kind");
  auto kind = kind_text != nullptr && kind_text->is_string()
                  ? core::parse_spec_kind(kind_text->as_string())
                  : td::Result<core::SpecKind>(td::fail("no kind"));
  if (!kind) return std::unexpected(make_internal_error("cannot encode export"));
  const std::string text = td::spec::write_canonical_object(document.as_object(), *kind);
  auto read = td::spec::parse_spec_file(path, text);
  if (!read) return std::unexpected(make_internal_error("cannot generate export"));
  FileChange file;
  file.path = std::string(path);
  file.content = read->canonical;
  return file;
}

// Describes the Secret that holds the write token, without a value. Its grant is the Layer's
// selector, and its owner is the Layer's owner.
json::value build_writer_secret_document(const ExportInputs& in) {
  const std::string_view signal = signal_word(in.signal);
  json::object spec{{"grant", in.layer_grant},
                    {"minAssurance", in.min_assurance == core::Assurance::high ? "high" : "low"},
                    {"constraints", json::object{{"maxLength", 16384}}}};
  // Only a managed connection is named as the source, with the signal as path, such as logs.
  // Without a source the value has to be stored by hand.
  if (in.managed) spec["source"] = json::object{{"connection", in.connection}, {"path", signal}};
  return json::object{
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"metadata",
       json::object{{"name", in.secret},
                    {"owner", in.layer_owner},
                    {"labels", object_labels(in)},
                    {"description", "Grafana Cloud " + in.connection + " " + std::string(signal) +
                                        " writer of " + in.layer_path}}},
      {"spec", std::move(spec)}};
}

// Builds the Route for one agent kind and signal, and returns the plugin name with it because the
// Layer edit needs that too.
std::pair<json::value, std::string> build_cloud_route_document(const ExportInputs& in) {
  const bool logs = in.signal == api::CloudSignal::logs;
  std::string plugin;
  json::object options;
  switch (in.agent_kind) {
    case core::AgentKind::telegraf: {
      plugin = "outputs.http";
      // The headers have to agree with the data format: remote write bodies are snappy-compressed
      // protobuf. Status 400 is marked as not retryable so that Telegraf drops a rejected batch
      // and does not send it again and again.
      options = json::object{
          {"url", in.endpoint.url},
          {"username", in.endpoint.user},
          {"password", password_ref(in)},
          {"data_format", "prometheusremotewrite"},
          {"timeout", "15s"},
          {"non_retryable_statuscodes", json::array{400}},
          {"headers", json::object{{"Content-Type", "application/x-protobuf"},
                                   {"Content-Encoding", "snappy"},
                                   {"X-Prometheus-Remote-Write-Version", "0.1.0"}}}};
      // An empty selection sets no namepass, and Telegraf then passes every measurement. With cpu
      // and mem selected the filter becomes cpu, mem, taldrin_use; the search avoids a second
      // entry if the request already names the last one.
      if (!in.measurements.empty()) {
        json::array namepass = string_array(in.measurements);
        if (std::find(in.measurements.begin(), in.measurements.end(), RESERVED_MEASUREMENT) ==
            in.measurements.end())
          namepass.emplace_back(RESERVED_MEASUREMENT);
        options["namepass"] = std::move(namepass);
      }
      break;
    }
    case core::AgentKind::vector:
      if (logs) {
        plugin = "sinks.loki";
        options = json::object{{"endpoint", without_push_suffix(in.endpoint.url)},
                               {"path", LOKI_PUSH_PATH},
                               {"inputs", string_array(in.inputs)},
                               {"encoding", json::object{{"codec", "json"}}},
                               {"labels", stream_labels(in)},
                               {"auth", auth_block(in)},
                               {"buffer", buffer_block()}};
      } else {
        plugin = "sinks.prometheus_remote_write";
        options = json::object{{"endpoint", in.endpoint.url},
                               {"inputs", string_array(in.inputs)},
                               {"auth", auth_block(in)},
                               {"buffer", buffer_block()}};
      }
      break;
    // Serves Alloy, the only other kind that the request check lets through. No inputs are written
    // here, because in Alloy the sending component names its receiver; the Layer edit adds that
    // link.
    default: {
      plugin = logs ? "loki.write" : "prometheus.remote_write";
      json::object endpoint{
          {"url", in.endpoint.url},
          {"basic_auth",
           json::object{{"username", in.endpoint.user}, {"password", password_ref(in)}}}};
      options = json::object{{"endpoint", std::move(endpoint)}};
      // Labels apply to logs only; the request check has already refused them for metrics.
      if (logs) options["external_labels"] = json::object{{"literal", stream_labels(in)}};
      break;
    }
  }
  const std::string_view signal = signal_word(in.signal);
  json::value document = json::object{
      {"apiVersion", "v1"},
      {"kind", "Route"},
      {"metadata",
       json::object{{"name", in.route},
                    {"owner", in.layer_owner},
                    {"labels", object_labels(in)},
                    {"description", "Grafana Cloud " + in.connection + " " + std::string(signal) +
                                        " of " + in.layer_path}}},
      {"spec", json::object{{"agentKind", core::enum_text(in.agent_kind)},
                            {"output", json::object{{"plugin", plugin}, {"options", options}}}}}};
  return {std::move(document), plugin};
}

// Adds the Route to the Layer's text and, for Alloy, points each chosen component at the Route's
// receiver. Entries already present are left alone, so running it twice gives the same routes and
// links.
td::Result<FileChange, ApiError> attach_route_to_layer(std::string_view layer_path,
                                                       std::string_view content,
                                                       const std::string& route,
                                                       std::string_view plugin,
                                                       core::AgentKind kind,
                                                       const std::vector<std::string>& inputs) {
  auto table = core::read_toml(content);
  if (!table) return std::unexpected(layer_error("invalid Layer"));
  json::value document = core::toml_to_json(*table);
  if (!document.is_object()) return std::unexpected(layer_error("invalid Layer"));
  // The subscript inserts a null when the key is missing, and the next line turns that into an
  // empty object. The same pattern creates the missing levels below.
  json::value& spec_value = document.as_object()["spec"];
  if (!spec_value.is_object()) spec_value = json::object();
  json::object& spec = spec_value.as_object();
  json::value& routes = spec["routes"];
  if (routes.is_null()) routes = json::array();
  // A missing list is created, but a value of another type is refused and not overwritten.
  if (!routes.is_array()) return std::unexpected(layer_error("routes must be an array"));
  const bool named = std::any_of(routes.as_array().begin(), routes.as_array().end(),
                                 [&](const json::value& v) { return v.is_string() && v.as_string() == route; });
  if (!named) routes.as_array().emplace_back(route);
  if (kind == core::AgentKind::alloy) {
    // Alloy addresses a component's export by plugin, label and field, and labels cannot contain
    // dashes. Plugin loki.write with Route grafana-web-1-logs gives
    // loki.write.grafana_web_1_logs.receiver.
    const std::string receiver =
        std::string(plugin) + "." + spec::dashes_to_underscores(route) + ".receiver";
    // Inserting a key can move the object's elements, so the routes reference taken above must not
    // be used from here on.
    json::value& instances = spec["instances"];
    if (!instances.is_object()) instances = json::object();
    for (const auto& input : inputs) {
      json::value& instance = instances.as_object()[input];
      if (!instance.is_object()) instance = json::object();
      json::value& options = instance.as_object()["options"];
      if (!options.is_object()) options = json::object();
      json::value& forward = options.as_object()["forward_to"];
      if (forward.is_null()) forward = json::array();
      if (!forward.is_array())
        return std::unexpected(
            make_validation_error("grafana.inputs", input + ": forward_to must be a list", {}));
      // Only an object whose ref equals the receiver counts as present; other entries in the list
      // are kept, so the component goes on sending to its earlier targets.
      const bool forwarded =
          std::any_of(forward.as_array().begin(), forward.as_array().end(), [&](const json::value& v) {
            const auto* ref = v.is_object() ? v.as_object().if_contains("ref") : nullptr;
            return ref != nullptr && ref->is_string() && ref->as_string() == receiver;
          });
      if (!forwarded) forward.as_array().emplace_back(json::object{{"ref", receiver}});
    }
  }
  // The JSON form has no room for TOML comments, so they are collected from the original text and
  // passed to the writer separately.
  const std::string text = td::spec::write_canonical_object(document.as_object(), core::SpecKind::Layer,
                                                        td::spec::collect_spec_comments(content));
  // The edited Layer is parsed once more, so an edit that makes it invalid is reported here and
  // does not reach the change set.
  auto read = td::spec::parse_spec_file(layer_path, text);
  if (!read) return std::unexpected(make_internal_error("cannot attach the route"));
  FileChange file;
  file.path = std::string(layer_path);
  file.content = read->canonical;
  return file;
}

}  // namespace td::api::mgmt::grafana_cloud
