/*
 * Finds the places in a rendered Vector configuration that a tap may read from, and writes the
 * extra configuration that copies events from them to the control plane. Resolving turns patterns
 * into tap points; rendering takes those points, and their position in the list becomes the number
 * in component names and in the events sent. For a point, logs and metrics run through separate
 * chains of filter, throttle and remap, which end in one shared HTTP sink. Both steps parse the
 * artifact afresh and keep no state between calls.
 */
#include "td-vector/branch.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "td-core/json_write.hpp"
#include "td-core/record/toml.hpp"
#include "td-core/toml_read.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/canonical.hpp"
#include "td-vector/owned.hpp"
#include "td-vector/topology.hpp"
#include "td-vector/wiring.hpp"

namespace td::vector {

namespace {

constexpr std::string_view kHeartbeatPath = "/agent/v1/vector/heartbeat";

// Borrows from the parsed document: component points into it, so a record must not outlive the
// document it was read from.
struct Record {
  std::string_view table;
  std::string id;
  const toml::table* component;
  std::string type;
};

// Collects the user's components, sources first, then transforms and sinks, which also sets the
// order of the tap points. Names starting with "taldrin" belong to the module and are passed over,
// so a tap cannot select them. A component without a string type is kept with an empty one.
std::vector<Record> component_records(const toml::table& doc) {
  std::vector<Record> records;
  for (std::string_view section :
       std::array<std::string_view, 3>{"sources", "transforms", "sinks"}) {
    const auto* table = doc.get_as<toml::table>(section);
    if (table == nullptr) continue;
    for (const auto& [key, node] : *table) {
      const auto* component = node.as_table();
      if (component == nullptr || key.str().starts_with("taldrin")) continue;
      std::string type;
      if (const auto* t = component->get_as<std::string>("type")) type = t->get();
      records.push_back({section, std::string(key.str()), component, std::move(type)});
    }
  }
  return records;
}

// Makes the singular of a section name: "sources" becomes "source".
std::string kind_of(std::string_view table) {
  while (table.ends_with('s')) table.remove_suffix(1);
  return std::string(table);
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ", ";
    out += spec::quote_toml_basic_string(t);
  }
  return out;
}

}  // namespace

// Output patterns are handled before input patterns, and a pattern that matches no component fails
// the whole call instead of being ignored. Points found by several patterns are listed once.
td::Result<std::vector<VectorTapPoint>, std::string> resolve_vector_tap_points(
    std::string_view artifact, const std::vector<std::string>& output_patterns,
    const std::vector<std::string>& input_patterns) {
  if (!core::is_valid_utf8(artifact)) return std::unexpected("artifact is not UTF-8");
  auto doc = core::read_toml(artifact);
  if (!doc) return std::unexpected("artifact is not valid TOML");
  const auto records = component_records(*doc);

  std::vector<VectorTapPoint> points;
  for (const auto& pattern : output_patterns) {
    bool matched = false;
    for (const auto& r : records) {
      if (r.table == "sinks") continue;
      for (const auto& output :
           vector_component_outputs(r.type, core::toml_to_json(*r.component))) {
        // The unnamed output goes by the component's id, a named one by "id.output". A pattern may
        // match either form, so the plain id of a transform with outputs a and b selects both.
        const std::string name = output.empty() ? r.id : fmt::format("{}.{}", r.id, output);
        if (!glob_match(pattern, name) && !glob_match(pattern, r.id)) continue;
        // Set before the duplicate check, so a pattern that finds only points already listed still
        // counts as matched.
        matched = true;
        const bool known = std::any_of(points.begin(), points.end(), [&](const VectorTapPoint& p) {
          return p.inputs.size() == 1 && p.inputs.front() == name;
        });
        if (!known) points.push_back({{name}, r.id, kind_of(r.table), r.type});
      }
    }
    if (!matched)
      return std::unexpected(
          fmt::format("{} names no source or transform output of the configuration", pattern));
  }
  for (const auto& pattern : input_patterns) {
    bool matched = false;
    for (const auto& r : records) {
      if (r.table == "sources" || !glob_match(pattern, r.id)) continue;
      matched = true;
      std::vector<std::string> inputs;
      // The module's own components are left out of the inputs. A component with no other inputs
      // gives no point, yet its pattern counts as matched.
      if (const auto* list = r.component->get_as<toml::array>("inputs"))
        for (const auto& element : *list)
          if (const auto* text = element.as_string();
              text != nullptr && !text->get().starts_with("taldrin"))
            inputs.push_back(text->get());
      if (inputs.empty()) continue;
      // The component is compared as well as the inputs, so two sinks fed by the same source
      // remain two points.
      const bool known = std::any_of(points.begin(), points.end(), [&](const VectorTapPoint& p) {
        return p.component == r.id && p.inputs == inputs;
      });
      if (!known) points.push_back({std::move(inputs), r.id, kind_of(r.table), r.type});
    }
    if (!matched)
      return std::unexpected(
          fmt::format("{} names no transform or sink of the configuration", pattern));
  }
  return points;
}

// Lowers ASCII letters only and quotes the result as a JSON string, which the program takes as a
// literal. The program lowers event keys before comparing, so "Token" as a setting also covers
// "TOKEN" in an event.
std::string redaction_key_literal(std::string_view key) {
  std::string lowered(key);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string out;
  core::append_json_string(out, lowered);
  return out;
}

// Builds a program that walks the event level by level, since VRL has no recursion. The frontier
// holds the paths to visit, starting with the root; a pass replaces the values of matching keys
// and queues other nested objects and arrays for the next. With the key token and the event {"a":
// {"token": 1}}, the first pass queues a and the second replaces a.token. There are sixteen
// passes, and array positions count as levels too. Without keys the program is empty.
std::string render_tap_redaction_program(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  std::string literals;
  for (const auto& key : keys) {
    if (!literals.empty()) literals += ", ";
    literals += redaction_key_literal(key);
  }
  return fmt::format(
      "keys = [{}]\n"
      "frontier = [[]]\n"
      "for_each([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]) -> |_d, _x| {{\n"
      "  next = []\n"
      "  for_each(frontier) -> |_i, p| {{\n"
      "    v = get!(., p)\n"
      "    if is_object(v) {{\n"
      "      for_each(object!(v)) -> |k, x| {{\n"
      "        if includes(keys, downcase(k)) {{\n"
      "          . = set!(., push(p, k), \"<redacted>\")\n"
      "        }} else if is_object(x) || is_array(x) {{\n"
      "          next = push(next, push(p, k))\n"
      "        }}\n"
      "      }}\n"
      "    }} else if is_array(v) {{\n"
      "      for_each(array!(v)) -> |j, x| {{\n"
      "        if is_object(x) || is_array(x) {{\n"
      "          next = push(next, push(p, j))\n"
      "        }}\n"
      "      }}\n"
      "    }}\n"
      "  }}\n"
      "  frontier = next\n"
      "}}\n",
      literals);
}

// Returns only the added tables, whose inputs name components of the artifact, so the text has to
// be loaded together with it. Gives nothing when there are no points, the artifact cannot be read,
// or its heartbeat sink lacks a uri with the expected path.
std::optional<std::string> render_vector_tap_branch(std::string_view artifact,
                                                    const std::vector<VectorTapPoint>& points,
                                                    const VectorTapSettings& settings) {
  if (points.empty() || !core::is_valid_utf8(artifact)) return std::nullopt;
  auto doc = core::read_toml(artifact);
  if (!doc) return std::nullopt;
  const auto* heartbeat = doc->at_path("sinks.taldrin_heartbeat").as_table();
  if (heartbeat == nullptr) return std::nullopt;
  const auto* uri = heartbeat->get_as<std::string>("uri");
  if (uri == nullptr || !uri->get().ends_with(kHeartbeatPath)) return std::nullopt;
  // What precedes the heartbeat path is the base address, reused below for the tap endpoint, so
  // the tap reports to the same server.
  const std::string base = uri->get().substr(0, uri->get().size() - kHeartbeatPath.size());

  // The window is at least 100 ms, written in seconds as 0.1; a limit of 0 likewise counts as 1.
  const std::string window = core::float_message_text(
      static_cast<double>(std::max<std::uint64_t>(settings.interval_ms, 100)) / 1000.0);
  const std::uint64_t threshold = std::max<std::uint64_t>(settings.limit, 1);
  const std::string redaction = render_tap_redaction_program(settings.redact);

  std::string out =
      fmt::format("\n# Module-owned tap branch, served while tap {} runs (agents/vector.md §12).\n",
                  settings.tap_id);
  std::vector<std::string> wrapped;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::string inputs = quoted_list(points[i].inputs);
    // An input may carry logs, metrics or both, so both chains are written and the filter at the
    // head of each passes its own kind.
    for (const bool logs : {true, false}) {
      const std::string f = fmt::format("taldrin_tap_{}_{}", i, logs ? "logs" : "metrics");
      const std::string r = fmt::format("taldrin_tap_{}_{}", i, logs ? "log" : "metric");
      out +=
          fmt::format("\n[transforms.{}]\ntype = \"filter\"\ninputs = [{}]\ncondition.type = {}\n",
                      f, inputs, logs ? "\"is_log\"" : "\"is_metric\"");
      std::string sampled = f;
      if (!logs) {
        // Metrics become log events first, so that the remap program can treat them as plain
        // objects to redact and wrap.
        sampled = f + "_log";
        out += fmt::format(
            "\n[transforms.{}]\ntype = \"metric_to_log\"\ninputs = [\"{}\"]\n"
            "host_tag = \"taldrin_tap_none\"\n",
            sampled, f);
      }
      out += fmt::format(
          "\n[transforms.{0}_sample]\ntype = \"throttle\"\ninputs = [\"{1}\"]\nthreshold = {2}\n"
          "window_secs = {3}\n",
          f, sampled, threshold, window);
      // Redaction runs before wrapping because its paths start at the root of the original event.
      // A log from the second point ends up as {"taldrin_tap": 1, "log": ...}, which tells the
      // receiver where it was taken.
      const std::string program = fmt::format("{}. = {{\"taldrin_tap\": {}, \"{}\": .}}\n",
                                              redaction, i, logs ? "log" : "metric");
      // With drop_on_error an event whose program fails is discarded; by default Vector would pass
      // it on unchanged and so unredacted.
      out += fmt::format(
          "\n[transforms.{}]\ntype = \"remap\"\ninputs = [\"{}_sample\"]\ndrop_on_error = true\n"
          "source = {}\n",
          r, f, spec::quote_toml_basic_string(program));
      wrapped.push_back(r);
    }
  }
  // 2 × points × threshold, saturating, within 1 to 1000.
  const std::uint64_t per_point = threshold > 500 ? 1000 : 2 * threshold;
  // Dividing first avoids an overflow in the product, and points is known not to be empty here. A
  // limit of 10 with 3 points gives 20 per point and 60 in all; a limit of 400 with 2 points gives
  // 800 per point, above 1000 / 2, and so 1000.
  const std::uint64_t max_events = std::min<std::uint64_t>(
      per_point > 1000 / points.size() ? 1000 : per_point * points.size(), 1000);
  // The tap must not slow the user's pipeline: with a small memory buffer that drops new events
  // when full, and no retries, an unreachable endpoint costs tapped copies instead of holding back
  // the components they come from.
  out += fmt::format(
      "\n[sinks.taldrin_tap]\n"
      "type = \"http\"\n"
      "inputs = [{}]\n"
      "uri = {}\n"
      "method = \"post\"\n"
      "encoding.codec = \"json\"\n"
      "auth.strategy = \"bearer\"\n"
      "auth.token = \"{}\"\n"
      "batch.timeout_secs = 1\n"
      "batch.max_events = {}\n"
      "buffer.type = \"memory\"\n"
      "buffer.max_events = 100\n"
      "buffer.when_full = \"drop_newest\"\n"
      "request.concurrency = 1\n"
      "request.timeout_secs = 5\n"
      "request.retry_attempts = 0\n"
      "healthcheck.enabled = false\n",
      quoted_list(wrapped),
      spec::quote_toml_basic_string(
          fmt::format("{}/agent/v1/vector/tap/{}", base, settings.tap_id)),
      kTokenPlaceholder, std::max<std::uint64_t>(max_events, 1));
  // Takes over the heartbeat sink's certificate settings, as the tap connects to the same server;
  // keys not set there are left out.
  if (const auto* tls = heartbeat->get_as<toml::table>("tls"))
    for (std::string_view key : {"crt_file", "key_file", "ca_file"})
      if (const auto* value = tls->get_as<std::string>(key))
        out += fmt::format("tls.{} = {}\n", key, spec::quote_toml_basic_string(value->get()));
  return out;
}

}  // namespace td::vector
