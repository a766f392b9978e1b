/*
 * Turns an effective config into the text of a Logstash pipeline, or into a list of diagnostics.
 * render_logstash lets check_instances vet the instances and stops there on trouble; then it sorts
 * them, converts each into a plugin, puts filters and outputs behind a condition on the input
 * field, and adds tap filters when the tap is on. The heartbeat plugins go in last, and the
 * written text is parsed again before it is returned. Two event fields tie the parts together: the
 * input field set on configured inputs, and the heartbeat field set on the module's own poll.
 */
#include "td-logstash/render.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "td-core/json_write.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-logstash/settings_json.hpp"
#include "td-logstash/tap.hpp"
#include "td-logstash/values.hpp"
#include "td-lscl/parse.hpp"
#include "td-lscl/topology.hpp"

namespace td::logstash {

namespace {

using lscl::LsSectionKind;

// The brace is left open because this is searched for as a prefix: it finds @{taldrin:x} as well
// as @{taldrin/token}.
constexpr std::string_view kReservedText = "@{taldrin";
constexpr std::string_view kHeartbeatComment =
    "Module-owned heartbeat (agents/logstash.md \u00a74).";
// A loopback address, so the poll reaches only a Logstash API that listens on this port of the
// same host.
constexpr std::string_view kNodeStatsUrl = "http://127.0.0.1:9600/_node/stats";
constexpr std::string_view kHeartbeatPath = "/agent/v1/logstash/heartbeat";

// One instance after checking. The options no longer hold id, inputs, order and when, which live
// in their own fields. An absent inputs means no restriction; a present one starts as patterns and
// is replaced by the matched ids at the end of check_instances. The order stays 0 for inputs and
// outputs.
struct LogstashInstance {
  boost::json::object options;
  std::vector<lscl::LsAttribute> raw_attributes;
  std::optional<std::vector<std::string>> inputs;
  std::optional<std::string> when;
  std::string key;
  std::string plugin;
  std::string id;
  std::int64_t order = 0;
  LsSectionKind section = LsSectionKind::input;
};

// "*" matches any run of characters; pieces between stars match in order
// and never overlap.
bool star_glob_match(std::string_view pattern, std::string_view candidate) {
  // Without a star only the exact text matches. Past this line there are at least two pieces, so
  // the first and the last are never the same one.
  if (pattern.find('*') == std::string_view::npos) return pattern == candidate;
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    auto star = pattern.find('*', from);
    pieces.push_back(pattern.substr(from, star == std::string_view::npos ? star : star - from));
    if (star == std::string_view::npos) break;
    from = star + 1;
  }
  const auto& first = pieces.front();
  const auto& last = pieces.back();
  // Keeps the prefix and the suffix from sharing characters: "ab*ba" must not match "aba", where 2
  // + 2 is more than 3.
  if (first.size() + last.size() > candidate.size()) return false;
  if (!candidate.starts_with(first) || !candidate.ends_with(last)) return false;
  std::string_view middle =
      candidate.substr(first.size(), candidate.size() - first.size() - last.size());
  // Taking the leftmost find leaves the most text for the later pieces. For "a*b*c" and "axbyc"
  // the middle is "xby", and "b" is found at 1. An empty piece, from two stars in a row, matches
  // at 0 and uses up nothing.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    auto at = middle.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + pieces[i].size());
  }
  return true;
}

// Text that can't be turned into a Logstash string becomes an empty one and no error is raised, so
// check_instances has to refuse such ids beforehand.
lscl::LsValue string_value(std::string_view text) {
  auto string = lscl::ls_string_from_text(text);
  return lscl::LsValue{string ? std::move(*string) : lscl::LsString{"", '"'}};
}

lscl::LsHashKey string_key(std::string_view text) {
  return lscl::LsHashKey{std::get<lscl::LsString>(string_value(text).node)};
}

lscl::LsAttribute attribute(std::string name, lscl::LsValue value) {
  return lscl::LsAttribute{std::move(name), std::move(value), 0};
}

lscl::LsValue hash_of(std::vector<std::pair<std::string_view, lscl::LsValue>> entries) {
  lscl::LsHash hash;
  for (auto& [key, value] : entries)
    hash.entries.push_back(lscl::LsHashEntry{string_key(key), std::move(value)});
  return lscl::LsValue{std::move(hash)};
}

// Gives "mutate" for "filter.mutate.m-x". The key must already have passed instance_key_section
// and instance_key_plugin_id, since nothing here checks that the dots exist.
std::string plugin_segment(std::string_view key) {
  auto first = key.find('.');
  std::string_view rest = key.substr(first + 1);
  return std::string(rest.substr(0, rest.find('.')));
}

// The value a taken-out option had, if it was there.
std::optional<boost::json::value> take_option(boost::json::object& options, std::string_view name) {
  auto found = options.find(name);
  if (found == options.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element that found points to.
  boost::json::value value = std::move(found->value());
  options.erase(found);  // the last option moves into its place
  return value;
}

// One element that isn't a string refuses the whole list, as does an empty list, so the caller has
// a single problem to report.
std::optional<std::vector<std::string>> read_inputs(const boost::json::value& value) {
  if (!value.is_array() || value.get_array().empty()) return std::nullopt;
  std::vector<std::string> inputs;
  for (const auto& element : value.get_array()) {
    if (!element.is_string()) return std::nullopt;
    inputs.emplace_back(element.get_string());
  }
  return inputs;
}

// The JSON value may hold a whole number as signed or unsigned, and both are taken as long as they
// fit into int64. A floating value such as 10.0 is refused, even though it is whole.
std::optional<std::int64_t> read_order(const boost::json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() &&
      value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value.get_uint64());
  return std::nullopt;
}

// Phase 1: the instances as the spec gives them, checked one by one.
std::vector<LogstashInstance> check_instances(const spec::EffectiveConfig& config,
                                              std::vector<core::Diagnostic>& out) {
  std::vector<LogstashInstance> instances;
  std::map<std::string, std::string, std::less<>> keys_by_id;
  // Problems are gathered and the loop goes on, so one run reports as many as it can. A bad key
  // drops the instance, but a bad option doesn't: its id must still be there when the inputs lists
  // are matched below.
  for (const auto& [key, component] : config.instances) {
    auto section = lscl::instance_key_section(key);
    auto id = lscl::instance_key_plugin_id(key);
    // An id ending in a backslash could be written neither as the plugin's
    // id nor in its tap filter's id.
    if (!section || !id || id->ends_with('\\')) {
      out.push_back(logstash_diagnostic(
          "logstash.instance_key",
          fmt::format("{}: logstash instances are input, filter or output plugins", key)));
      continue;
    }
    // The key is written into the plugin's id and comment, where serving
    // would take the text for one of its own placeholders.
    if (key.find(kReservedText) != std::string::npos) {
      out.push_back(logstash_diagnostic(
          "logstash.reserved_text",
          fmt::format(
              "{}: instance key: @{{taldrin\u2026 is reserved for Taldrin's own placeholders",
              key)));
      continue;
    }
    if (id->starts_with(kReservedIdPrefix)) {
      out.push_back(logstash_diagnostic(
          "logstash.reserved_id", fmt::format("{}: plugin ids starting with {} are reserved", key,
                                              core::debug_quote(kReservedIdPrefix))));
      continue;
    }
    // The id map holds the latest key of each id: a third instance of an
    // id is named beside the second.
    if (auto [earlier, inserted] = keys_by_id.try_emplace(*id, key); !inserted) {
      out.push_back(logstash_diagnostic("logstash.duplicate_id",
                                        fmt::format("{} and {} both have the plugin id {}",
                                                    earlier->second, key, core::debug_quote(*id))));
      earlier->second = key;
    }

    LogstashInstance instance;
    instance.key = key;
    instance.plugin = plugin_segment(key);
    instance.id = *id;
    instance.section = *section;
    instance.options = component.options;
    // These four steer the rendering and are no plugin options. Left in place they would be
    // written into the plugin, with a second id among them. This works on a copy, as the config is
    // const.
    auto id_option = take_option(instance.options, "id");
    auto inputs = take_option(instance.options, "inputs");
    auto order = take_option(instance.options, "order");
    auto when = take_option(instance.options, "when");
    if (id_option)
      out.push_back(logstash_diagnostic(
          "logstash.id",
          fmt::format("{}: the plugin id comes from the instance key, not from options.id", key)));

    if (*section == LsSectionKind::input) {
      if (inputs || order || when)
        out.push_back(logstash_diagnostic(
            "logstash.input_options",
            fmt::format("{}: inputs, order and when are options of filters and outputs", key)));
    } else {
      if (inputs) {
        instance.inputs = read_inputs(*inputs);
        if (!instance.inputs)
          out.push_back(logstash_diagnostic(
              "logstash.inputs", fmt::format("{}: inputs is a non-empty list of input ids", key)));
      }
      if (order) {
        auto number = read_order(*order);
        // The section is tested before the number, so an output with an order that isn't an
        // integer gets one message and not two.
        if (*section == LsSectionKind::output)
          out.push_back(logstash_diagnostic("logstash.order",
                                            fmt::format("{}: only filters are ordered", key)));
        else if (!number)
          out.push_back(
              logstash_diagnostic("logstash.order", fmt::format("{}: order is an integer", key)));
        else
          instance.order = *number;
      }
      if (when) {
        if (!when->is_string()) {
          out.push_back(logstash_diagnostic("logstash.when",
                                            fmt::format("{}: when is a Logstash condition", key)));
        } else if (std::string_view(when->get_string()).find(kReservedText) !=
                   std::string_view::npos) {
          // A condition is written as it is, so serving would fill it.
          out.push_back(logstash_diagnostic(
              "logstash.reserved_text",
              fmt::format("{}: when: @{{taldrin\u2026 is reserved for Taldrin's own placeholders",
                          key)));
        } else if (auto parsed = lscl::parse_ls_condition(when->get_string())) {
          // The parser's own text is kept, as input_condition later puts it into the config
          // without quoting.
          instance.when = std::move(parsed->text);
        } else {
          out.push_back(logstash_diagnostic(
              "logstash.when", fmt::format("{}: when: {}", key, parsed.error().display())));
        }
      }
    }

    // Raw text of nothing but white space counts as not given.
    if (component.raw && !core::trim_white_space(*component.raw).empty()) {
      auto parsed = lscl::parse_ls_attributes(*component.raw);
      if (!parsed) {
        out.push_back(logstash_diagnostic(
            "logstash.raw", fmt::format("{}: raw: {}", key, parsed.error().display())));
      } else {
        const lscl::LsAttribute* repeated = nullptr;
        // The four names are tested one by one because they were taken out of the options above,
        // where contains() no longer finds them.
        for (const auto& attr : *parsed) {
          if (attr.name == "id" || attr.name == "when" || attr.name == "order" ||
              attr.name == "inputs" || instance.options.contains(attr.name)) {
            repeated = &attr;
            break;
          }
        }
        if (repeated) {
          out.push_back(logstash_diagnostic(
              "logstash.raw",
              fmt::format("{}: raw: {} is already set by the typed options or the instance key",
                          key, core::debug_quote(repeated->name))));
        } else if (component.raw->find(kReservedText) != std::string::npos) {
          out.push_back(logstash_diagnostic(
              "logstash.raw", fmt::format("{}: raw: @{{taldrin\u2026 is reserved", key)));
        } else {
          instance.raw_attributes = std::move(*parsed);
        }
      }
    }
    instances.push_back(std::move(instance));
  }

  // A filter or output may come up before the inputs it names, so patterns are matched only after
  // the instances have been read.
  std::vector<std::string> input_ids;
  for (const auto& instance : instances)
    if (instance.section == LsSectionKind::input) input_ids.push_back(instance.id);
  for (auto& instance : instances) {
    if (!instance.inputs) continue;
    // A set, so an id matched by two patterns is listed once: "web*" and "web-1" together give
    // "web-1" a single time. It also puts the ids in sorted order.
    std::set<std::string> matched;
    for (const auto& entry : *instance.inputs) {
      bool any = false;
      for (const auto& id : input_ids) {
        if (star_glob_match(entry, id)) {
          matched.insert(id);
          any = true;
        }
      }
      if (!any)
        out.push_back(logstash_diagnostic("logstash.unknown_input",
                                          fmt::format("{}: input {} matches no input of this agent",
                                                      instance.key, core::debug_quote(entry))));
    }
    // The list can end up empty only if each pattern was reported above. The render then stops,
    // before input_condition would read an empty list as no restriction.
    instance.inputs = std::vector<std::string>(matched.begin(), matched.end());
  }
  return instances;
}

// A string goes in without quotes and other values as JSON text, so the boolean true becomes the
// text "true".
std::string json_text(const boost::json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  return core::to_json_text(value);
}

// The input field and the agent's fields go into every event of an input.
bool add_input_fields(LogstashInstance& instance, const boost::json::object& fields,
                      std::vector<core::Diagnostic>& out) {
  // This edits the instance's options, so it has to run before they are converted into attributes.
  // A missing add_field is created as an empty table; one of another type is reported and ends the
  // work with false.
  auto* add_field = instance.options.if_contains("add_field");
  if (!add_field)
    add_field = &instance.options.emplace("add_field", boost::json::object()).first->value();
  if (!add_field->is_object()) {
    out.push_back(logstash_diagnostic("logstash.add_field",
                                      fmt::format("{}: add_field is a table", instance.key)));
    return false;
  }
  auto& table = add_field->get_object();
  // A name that is already present is reported and then overwritten. The report makes the render
  // fail, so the lost value never reaches a finished config.
  auto put = [&](std::string name, std::string value) {
    if (table.contains(name))
      out.push_back(logstash_diagnostic(
          "logstash.add_field", fmt::format("{}: add_field {} is set by Taldrin", instance.key,
                                            core::debug_quote(name))));
    table[name] = boost::json::string(value);
  };
  // The field that input_condition tests, with the input's id as its value. The agent's fields
  // follow as top-level names, so "env" becomes "[env]".
  put(std::string(kInputField), instance.id);
  for (const auto& field : fields)
    put("[" + std::string(field.key()) + "]", json_text(field.value()));
  return true;
}

// Strips trailing slashes because the path brings its own: a base that ends in two slashes is
// still joined with one.
std::string heartbeat_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + std::string(kHeartbeatPath);
}

// Polls the local statistics and marks the event with the heartbeat field, which heartbeat_prune
// and heartbeat_output test for. It doesn't set the input field, and that keeps the poll away from
// the configured filters and outputs.
lscl::LsItem heartbeat_input(std::uint64_t interval_seconds) {
  lscl::LsPlugin plugin;
  plugin.name = "http_poller";
  plugin.comments.emplace_back(kHeartbeatComment);
  plugin.attributes.push_back(attribute("id", string_value("taldrin_stats")));
  plugin.attributes.push_back(attribute("urls", hash_of({{"stats", string_value(kNodeStatsUrl)}})));
  plugin.attributes.push_back(attribute(
      "schedule", hash_of({{"every", string_value(fmt::format("{}s", interval_seconds))}})));
  plugin.attributes.push_back(attribute("codec", lscl::LsValue{lscl::LsBareword{"json"}}));
  plugin.attributes.push_back(
      attribute("add_field", hash_of({{kHeartbeatField, string_value("true")}})));
  return lscl::LsItem{std::move(plugin)};
}

// Removes top-level parts that the Raw record in node_stats.hpp doesn't name, so the post gets
// smaller while what the server reads stays. A key added to Raw must not be in this list. The
// branch keeps the removal away from ordinary events, which may well have a "host" or "event" of
// their own.
lscl::LsItem heartbeat_prune() {
  lscl::LsPlugin plugin;
  plugin.name = "mutate";
  plugin.attributes.push_back(attribute("id", string_value("taldrin_prune")));
  lscl::LsArray fields;
  for (std::string_view name :
       {"jvm", "os", "process", "flow", "events", "queue", "event", "host", "@version"})
    fields.elements.push_back(string_value(name));
  plugin.attributes.push_back(attribute("remove_field", lscl::LsValue{std::move(fields)}));
  return wrap_in_branch(std::string(kHeartbeatField), lscl::LsItem{std::move(plugin)});
}

lscl::LsItem heartbeat_output(const LogstashRenderInput& input) {
  auto number = [](std::string_view text) {
    return lscl::LsValue{lscl::LsNumber{std::string(text)}};
  };
  lscl::LsPlugin plugin;
  plugin.name = "http";
  plugin.attributes.push_back(attribute("id", string_value("taldrin_heartbeat")));
  plugin.attributes.push_back(attribute("url", string_value(heartbeat_url(input.agent_base_url))));
  plugin.attributes.push_back(attribute("http_method", string_value("post")));
  plugin.attributes.push_back(attribute("format", string_value("json")));
  // With this and zero automatic retries a failed post is dropped, not repeated; the next poll
  // brings newer figures.
  plugin.attributes.push_back(attribute("retry_failed", lscl::LsValue{lscl::LsBareword{"false"}}));
  plugin.attributes.push_back(attribute("automatic_retries", number("0")));
  plugin.attributes.push_back(attribute("request_timeout", number("5")));
  plugin.attributes.push_back(attribute("connect_timeout", number("5")));
  plugin.attributes.push_back(attribute("socket_timeout", number("5")));
  // The placeholders stay in the rendered text and are filled when the config is served. That is
  // why the same prefix is refused in keys, conditions and raw text.
  plugin.attributes.push_back(
      attribute("headers", hash_of({{"Authorization", string_value("Bearer @{taldrin/token}")},
                                    {"X-Taldrin-Artifact", string_value("@{taldrin/artifact}")}})));
  const auto& heartbeat = input.settings.heartbeat;
  if (heartbeat && heartbeat->ca_file) {
    if (auto ca = lscl::ls_string_from_text(*heartbeat->ca_file)) {
      lscl::LsArray cas;
      cas.elements.push_back(lscl::LsValue{std::move(*ca)});
      plugin.attributes.push_back(
          attribute("ssl_certificate_authorities", lscl::LsValue{std::move(cas)}));
    }
  }
  if (input.certificate_bound) {
    plugin.attributes.push_back(attribute("ssl_certificate", string_value(kClientCertPath)));
    plugin.attributes.push_back(attribute("ssl_key", string_value(kClientKeyPath)));
  }
  return wrap_in_branch(std::string(kHeartbeatField), lscl::LsItem{std::move(plugin)});
}

// The enum value is used as an index into the three item lists of render_logstash, so the kinds
// must stay within 0 to 2.
std::size_t section_index(LsSectionKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

// Builds the guard of a filter or output. With no inputs it is the bare field, so an event needs
// only to have come from a configured input. One id gives a comparison such as == "web", several
// give in ["a", "b"], and a condition is joined with and.
std::string input_condition(const std::optional<std::vector<std::string>>& inputs,
                            const std::optional<std::string>& when) {
  std::string out(kInputField);
  if (inputs && inputs->size() == 1) {
    out += " == ";
    out += lscl::quote_ls_text(inputs->front()).value_or("\"\"");
  } else if (inputs && !inputs->empty()) {
    out += " in [";
    for (std::size_t i = 0; i < inputs->size(); ++i) {
      if (i > 0) out += ", ";
      out += lscl::quote_ls_text((*inputs)[i]).value_or("\"\"");
    }
    out += "]";
  }
  if (when) {
    // The parentheses matter when the condition contains or: with [a] or [b] left bare, an event
    // with [b] would pass whatever input it came from.
    out += " and (";
    out += *when;
    out += ")";
  }
  return out;
}

lscl::LsItem wrap_in_branch(std::string condition, lscl::LsItem item) {
  return guard_logstash_item(std::move(condition), std::move(item));
}

spec::RenderOutcome render_logstash(const spec::EffectiveConfig& config,
                                    const LogstashRenderInput& input,
                                    const spec::SecretVersions& secrets) {
  std::vector<core::Diagnostic> diagnostics;
  auto instances = check_instances(config, diagnostics);
  // Later steps rely on checked instances, so nothing is built if there was any finding. Problems
  // found during conversion are gathered in a second list and returned further down.
  if (!diagnostics.empty()) return std::unexpected(std::move(diagnostics));

  // Sections are grouped first, then filters run by order. The key breaks ties, so the same config
  // gives the same text whatever order the instances came in; inputs and outputs, with order 0,
  // are sorted by key alone.
  std::stable_sort(instances.begin(), instances.end(),
                   [](const LogstashInstance& a, const LogstashInstance& b) {
                     if (a.section != b.section) return a.section < b.section;
                     if (a.order != b.order) return a.order < b.order;
                     return a.key < b.key;
                   });

  lscl::LsConfig tree;
  tree.comments.emplace_back(kHeaderLine);
  // Only the names of the secrets are written, not their versions.
  if (!secrets.empty()) {
    std::string line = "secrets: ";
    bool first = true;
    for (const auto& [name, version] : secrets) {
      if (!first) line += ", ";
      line += name;
      first = false;
    }
    tree.comments.push_back(std::move(line));
  }

  const auto& settings = input.settings;
  LogstashTapContext tap;
  tap.base_url = input.agent_base_url;
  // The tap filters use the heartbeat's CA file and client certificate, as they talk to the same
  // base address.
  if (settings.heartbeat && settings.heartbeat->ca_file) tap.ca = settings.heartbeat->ca_file;
  if (input.certificate_bound) {
    tap.cert = std::string(kClientCertPath);
    tap.key = std::string(kClientKeyPath);
  }
  const bool tap_on = settings.tap && settings.tap->enabled;

  std::array<std::vector<lscl::LsItem>, 3> items;
  std::vector<core::Diagnostic> second;
  for (auto& instance : instances) {
    // The instance can be skipped here because the failure is already in the second list, which
    // keeps the render from succeeding.
    if (instance.section == LsSectionKind::input &&
        !add_input_fields(instance, config.tags, second))
      continue;
    lscl::LsPlugin plugin;
    plugin.name = instance.plugin;
    plugin.comments.push_back("instance " + instance.key);
    plugin.attributes.push_back(attribute("id", string_value(instance.id)));
    ConversionContext context{instance.key, second};
    for (auto& converted : convert_plugin_options(instance.options, std::nullopt, context))
      plugin.attributes.push_back(std::move(converted));
    // Raw attributes can't repeat a typed option or the id, as check_instances has refused such
    // names.
    for (auto& raw : instance.raw_attributes) plugin.attributes.push_back(std::move(raw));

    auto& section = items[section_index(instance.section)];
    if (instance.section == LsSectionKind::input) {
      section.push_back(lscl::LsItem{std::move(plugin)});
      continue;
    }
    auto branch = wrap_in_branch(input_condition(instance.inputs, instance.when),
                                 lscl::LsItem{std::move(plugin)});
    // The tap filter goes into the plugin's own branch, right behind it, so it runs only for
    // events the filter has handled and sees what the filter made of them. The flag field guards
    // it once more.
    if (tap_on && instance.section == LsSectionKind::filter)
      std::get<lscl::LsBranch>(branch.node)
          .clauses[0]
          .items.push_back(
              guard_logstash_item(std::string(kTapFlagField),
                                  build_logstash_tap_filter(tap, instance.id, instance.id)));
    section.push_back(std::move(branch));
  }

  auto& filters = items[section_index(LsSectionKind::filter)];
  if (tap_on) {
    // Put in front of the configured filters to show an event as it came from its input. The input
    // field as guard keeps heartbeat events out.
    filters.insert(filters.begin(),
                   guard_logstash_item(std::string(kInputField),
                                       build_logstash_tap_filter(tap, "@input", "input")));
    // An output's tap stands at the end of the filters and repeats the output's own condition, so
    // it is tested on the event as the filters left it.
    for (const auto& instance : instances)
      if (instance.section == LsSectionKind::output)
        filters.push_back(build_logstash_output_tap(
            tap, instance.id, input_condition(instance.inputs, instance.when)));
  }
  if (!second.empty()) return std::unexpected(std::move(second));

  std::uint64_t interval = spec::logstash_heartbeat_interval(settings).seconds;
  // An interval of 0 is written as one second.
  items[section_index(LsSectionKind::input)].push_back(
      heartbeat_input(interval == 0 ? 1 : interval));
  // Inserted after the input tap and so placed ahead of it. The filter section runs in this order:
  // prune, input tap, configured filters with their taps, output taps.
  filters.insert(filters.begin(), heartbeat_prune());
  items[section_index(LsSectionKind::output)].push_back(heartbeat_output(input));

  for (auto kind : {LsSectionKind::input, LsSectionKind::filter, LsSectionKind::output})
    tree.sections.push_back(lscl::LsSection{kind, std::move(items[section_index(kind)])});
  std::string text = lscl::write_ls_config(tree);
  // The finished text is parsed once more, so conditions and raw attributes that were fine alone
  // but break the whole end as a diagnostic and not as a config that Logstash can't load.
  if (auto parsed = lscl::parse_ls_config(text, true); !parsed)
    return std::unexpected(std::vector<core::Diagnostic>{logstash_diagnostic(
        "logstash.invalid_config",
        fmt::format("rendered config does not parse: {}", parsed.error().display()))});
  return text;
}

}  // namespace td::logstash
