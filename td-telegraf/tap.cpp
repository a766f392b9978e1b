/*
 * Produces the configuration and the state line by which a running tap copies chosen metrics to an
 * output of its own. add_tap_tag marks an input's metrics with its alias; the Starlark processor
 * takes the mark off and, while a tap runs, emits a second, marked copy; write_tap_blocks adds the
 * input polling the tap state and the output for the copies. tap_state_line writes the metric the
 * processor reads its settings from. The parts are joined only by tag, metric and field names, so
 * a name changed in one must change in the others.
 */
#include "td-telegraf/tap.hpp"

#include <fmt/format.h>

#include "td-core/toml_read.hpp"
#include "td-spec/canonical.hpp"

namespace td::telegraf {

namespace json = boost::json;

namespace {

// Until a state metric arrives, until defaults to 0 and metrics pass uncopied, so the direct
// lookups further down find their keys set. The end time is stored, so a tap runs out even if no
// further state comes. w is the current window's number and n the copies per alias in it: with a
// window of 5, seconds 1000 to 1004 share w = 200 and second 1005 clears n. deepcopy keeps
// redaction away from the original metric.
constexpr std::string_view kTapProgram = R"(load("time.star", "time")

# Tap processor (agents/telegraf.md §12). The state's metric sets the tap;
# every other metric arrives with its input's alias in taldrin_tap,
# which comes off here, and while a tap runs a copy of the metrics of its
# inputs goes to the tap output, within its limit per window, redacted.
def apply(metric):
    now = time.now().unix
    if metric.name == "taldrin_tap_state":
        state["points"] = [p for p in metric.fields.get("points", "").split(",") if p]
        state["limit"] = metric.fields.get("limit", 0)
        state["window"] = max(1, metric.fields.get("window", 5))
        state["until"] = now + metric.fields.get("seconds_left", 0)
        state["redact"] = [k.lower() for k in metric.fields.get("redact", "").split(",") if k]
        return None
    point = metric.tags.pop("taldrin_tap")
    if now >= state.get("until", 0) or point not in state.get("points", []):
        return metric
    w = now // state["window"]
    if state.get("w") != w:
        state["w"] = w
        state["n"] = {}
    n = state["n"].get(point, 0)
    if n >= state["limit"]:
        return metric
    state["n"][point] = n + 1
    c = deepcopy(metric)
    c.tags["taldrin_telemetry"] = "tap"
    c.tags["taldrin_tap"] = point
    redact = state["redact"]
    if redact:
        for k in list(c.tags.keys()):
            if k.lower() in redact:
                c.tags[k] = "<redacted>"
        for k in list(c.fields.keys()):
            if k.lower() in redact:
                c.fields[k] = "<redacted>"
    return [metric, c]
)";

// Items must not contain commas, because the Starlark program splits the list on them.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

void write_tap_processor(std::string& out) {
  // The order is the smallest signed 64-bit integer, so no other processor can be given an earlier
  // place and see the tag first.
  out +=
      "\n# Module-owned taps: the inputs' tag taken off, a copy for a running tap.\n"
      "[[processors.starlark]]\n"
      "  alias = \"taldrin-tap\"\n"
      "  order = -9223372036854775808\n"
      "  source = '''\n";
  // The program sits in a TOML literal string, which has no escapes, so it must not contain three
  // single quotes in a row.
  out += kTapProgram;
  // Either tag is enough to pass. The program pops taldrin_tap without a default, so apart from
  // the state metric it needs metrics that carry that tag.
  out +=
      "'''\n"
      "  [processors.starlark.tagpass]\n"
      "    taldrin_tap = [\"*\"]\n"
      "    taldrin_telemetry = [\"tapstate\"]\n";
}

td::Result<void, core::Diagnostic> add_tap_tag(std::string_view key, std::string_view alias,
                                               json::object& options,
                                               std::optional<std::string_view> raw) {
  // TOML forbids defining a table twice, so tags from options would clash with tags in the raw
  // text, and a taginclude there cannot be extended here. Such an input succeeds untagged and is
  // not tapped.
  if (raw) {
    auto table = core::read_toml(*raw);
    if (table && (table->contains("tags") || table->contains("taginclude"))) return {};
  }
  auto* tags = options.if_contains("tags");
  if (tags == nullptr) tags = &(options["tags"] = json::object());
  if (!tags->is_object()) {
    core::Diagnostic d;
    d.level = core::Level::schema;
    d.severity = core::Severity::error;
    d.code = "telegraf.tags";
    d.message = fmt::format("{}: tags must be a table", key);
    return std::unexpected(std::move(d));
  }
  tags->get_object()["taldrin_tap"] = alias;
  // taginclude drops tags it does not list, which would take the new tag off again.
  if (auto* include = options.if_contains("taginclude"); include != nullptr && include->is_array())
    include->get_array().emplace_back("taldrin_tap");
  return {};
}

void write_tap_blocks(std::string& out, const BlockContext& ctx) {
  const auto state_url = spec::quote_toml_basic_string(ctx.base + "/agent/v1/telegraf/tap/state");
  const auto tap_url = spec::quote_toml_basic_string(ctx.base + "/agent/v1/telegraf/tap");
  out +=
      "\n# Module-owned taps: the state of the tap, every 5 s, and the tapped copies, only to "
      "Taldrin.\n"
      "[[inputs.http]]\n"
      "  alias = \"taldrin-tap-state\"\n";
  out += "  urls = [" + state_url + "]\n";
  out +=
      "  interval = \"5s\"\n"
      "  timeout = \"2s\"\n"
      "  data_format = \"influx\"\n";
  // Must precede the sub-table headers, or plain keys in it would belong to the tags table; it has
  // to end with a line end.
  out += ctx.identity_lines;
  out +=
      "  [inputs.http.tags]\n"
      "    taldrin_telemetry = \"tapstate\"\n"
      "  [inputs.http.headers]\n"
      "    Authorization = \"Bearer ${TELEGRAF_CONTROLLER_TOKEN}\"\n"
      "[[outputs.http]]\n"
      "  alias = \"taldrin-tap\"\n";
  out += "  url = " + tap_url + "\n";
  // tagpass selects the copies by taldrin_telemetry before tagexclude removes that tag, so the two
  // do not conflict.
  out +=
      "  method = \"POST\"\n"
      "  data_format = \"json\"\n"
      "  json_timestamp_units = \"1ms\"\n"
      "  timeout = \"2s\"\n"
      "  flush_interval = \"1s\"\n"
      "  metric_batch_size = 100\n"
      "  metric_buffer_limit = 100\n"
      "  tagexclude = [\"taldrin_telemetry\"]\n";
  out += ctx.identity_lines;
  out +=
      "  [outputs.http.tagpass]\n"
      "    taldrin_telemetry = [\"tap\"]\n"
      "  [outputs.http.headers]\n"
      "    Authorization = \"Bearer ${TELEGRAF_CONTROLLER_TOKEN}\"\n";
}

std::string influx_string(std::string_view text) {
  std::string out = "\"";
  // One pass over the input, so backslashes added for quotes are not escaped again: a"b becomes
  // "a\"b".
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  out += '"';
  return out;
}

std::string tap_state_line(const std::vector<std::string>& points, std::uint32_t limit,
                           std::uint64_t window, std::uint64_t seconds_left,
                           const std::vector<std::string>& redact) {
  // The i suffix marks integers in line protocol. A window of 0 is sent as 1, since the program
  // divides by it.
  return fmt::format(
      "taldrin_tap_state points={},limit={}i,window={}i,seconds_left={}i,redact={}\n",
      influx_string(join(points)), limit, window == 0 ? 1 : window, seconds_left,
      influx_string(join(redact)));
}

// Only * is special, and the whole name must match, case included. "a*b*c" splits into a, b and c:
// the outer parts are anchored, the inner ones searched for in order.
bool tap_point_matches(std::string_view pattern, std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    auto star = pattern.find('*', at);
    parts.push_back(pattern.substr(at, star == std::string_view::npos ? star : star - at));
    if (star == std::string_view::npos) break;
    at = star + 1;
  }
  if (parts.size() == 1) return name == pattern;
  const auto first = parts.front();
  const auto last = parts.back();
  // Keeps prefix and suffix from sharing characters: "ab*ba" needs four, so "aba" fails.
  if (name.size() < first.size() + last.size()) return false;
  if (!name.starts_with(first) || !name.ends_with(last)) return false;
  auto rest = name.substr(first.size(), name.size() - first.size() - last.size());
  // Taking the leftmost hit leaves the most text for later parts, so no backtracking is needed.
  // Empty parts, as from "**", match at once.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    auto found = rest.find(parts[i]);
    if (found == std::string_view::npos) return false;
    rest.remove_prefix(found + parts[i].size());
  }
  return true;
}

}  // namespace td::telegraf
