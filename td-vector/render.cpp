/*
 * Turns one agent's merged instances into the TOML document that Vector runs. Instances become
 * components, their inputs are resolved in place, transform cycles are looked for, and addresses
 * and published inputs are checked; a stage with findings ends the rendering, so later stages can
 * rely on the earlier ones. The text is then appended to one string, from the global options
 * through the components and tag transforms to the module-owned pipelines, and parsed once more
 * before it is returned.
 */
#include "td-vector/render.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "td-core/json_write.hpp"
#include "td-core/text.hpp"
#include "td-core/toml_read.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/canonical.hpp"
#include "td-vector/owned.hpp"
#include "td-vector/raw.hpp"
#include "td-vector/topology.hpp"
#include "td-vector/values.hpp"
#include "td-vector/wiring.hpp"

namespace td::vector {

namespace {

constexpr std::array<std::string_view, 4> kWriteOrder = {"enrichment_tables", "sources",
                                                         "transforms", "sinks"};
// The order decides which key is named when several are set: with both api and provider present,
// the finding is about provider.
constexpr std::array<std::string_view, 8> kRefusedGlobalKeys = {
    "provider", "secret", "api", "sources", "transforms", "sinks", "enrichment_tables", "tests"};

// Cuts at each dot and keeps empty parts, so the result has at least one element. The parts are
// views into key and must not outlive it.
std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const auto dot = key.find('.', at);
    parts.push_back(key.substr(at, dot == std::string_view::npos ? dot : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

std::string json_literal(std::string_view text) {
  std::string out;
  core::append_json_string(out, text);
  return out;
}

// Stage 1: every instance becomes a component or a finding.
Diagnostics collect_components(const spec::EffectiveConfig& config,
                               std::vector<VectorComponent>& components) {
  Diagnostics found;
  std::map<std::string, std::string, std::less<>> claimed;  // id to the latest key
  for (const auto& [key, instance] : config.instances) {
    // Not a component: its options are written later as the top-level keys of the document.
    if (key == "settings.global") continue;
    if (key.starts_with("settings.")) {
      found.push_back(vector_diagnostic("vector.settings",
                                        fmt::format("{}: vector has only settings.global", key)));
      continue;
    }
    const auto parts = split_key(key);
    // Keys of other sections, such as unknown.section.x, are passed over without a finding.
    if (parts.size() < 2 || !is_vector_section(parts[0])) continue;
    // The name is the id when there is one, otherwise the type: sources.file.app gives app and
    // sources.file gives file. That is why sources.file and sources.file.file collide.
    const std::string id(parts.size() == 3 ? parts[2] : parts[1]);
    if (id.starts_with("taldrin")) {
      found.push_back(vector_diagnostic(
          "vector.reserved_id", fmt::format("{}: component ids starting with {} are reserved", key,
                                            core::debug_quote("taldrin"))));
      continue;
    }
    auto [claim, fresh] = claimed.try_emplace(id, key);
    if (!fresh) {
      found.push_back(vector_diagnostic("vector.duplicate_id",
                                        fmt::format("{} and {} both have the component id {}",
                                                    claim->second, key, core::debug_quote(id))));
      // Moving the claim to the latest key makes three instances with one id give two findings,
      // first with second and second with third.
      claim->second = key;
    }
    if (instance.options.contains("type")) {
      found.push_back(vector_diagnostic(
          "vector.type",
          fmt::format("{}: the component type comes from the instance key, not from options.type",
                      key)));
      continue;
    }
    std::optional<std::string> raw;
    // Raw text of nothing but white space counts as no raw text.
    if (instance.raw && !core::trim_white_space(*instance.raw).empty()) {
      if (auto problem = check_raw_text(*instance.raw, instance.options)) {
        found.push_back(vector_diagnostic("vector.raw", fmt::format("{}: raw: {}", key, *problem)));
        continue;
      }
      raw = instance.raw;
    }
    // A duplicate is dropped only here, after the type and raw checks, so its other problems are
    // reported in the same run.
    if (!fresh) continue;
    // The options are copied because resolving inputs rewrites them in the component, while config
    // stays unchanged.
    components.push_back(VectorComponent{instance.options, key, std::string(parts[0]),
                                         std::string(parts[1]), id, std::move(raw)});
  }
  return found;
}

// Builds the remap source for one tagged source. Whether .tags is an object is decided per event
// when the program runs; if it is not, the tag is set at the root of the event. A tag value that
// is not a string is written as empty text, so tier = 2 gives "".
std::string tag_program(const boost::json::object& tags,
                        const PublishedInputs::mapped_type* published) {
  std::string program;
  for (const auto& tag : tags) {
    const std::string name = json_literal(tag.key());
    const std::string value =
        json_literal(tag.value().is_string() ? std::string_view(tag.value().get_string()) : "");
    program += fmt::format("if is_object(.tags) {{ .tags.{0} = {1} }} else {{ .{0} = {1} }}\n",
                           name, value);
  }
  // These lines come after the configured tags, so under .tags they win over a configured tag of
  // the same name.
  if (published) {
    program += fmt::format(".tags.td_pipeline = {}\n", json_literal(published->first));
    program += fmt::format(".tags.td_input = {}\n", json_literal(published->second));
  }
  return program;
}

}  // namespace

RenderOutcome render_vector_config(const spec::EffectiveConfig& config,
                                   const VectorRenderContext& context,
                                   const spec::SecretVersions& secret_versions) {
  std::vector<VectorComponent> components;
  if (auto found = collect_components(config, components); !found.empty())
    return std::unexpected(std::move(found));
  // Replaces patterns and repeats with actual ids, for example "app", "j*", "app" with "app",
  // "journald". The cycle search next needs those resolved edges.
  if (auto found = resolve_component_inputs(components); !found.empty())
    return std::unexpected(std::move(found));
  if (auto cycle = find_transform_cycle(components)) {
    std::string path;
    for (const auto& id : *cycle) {
      if (!path.empty()) path += " \u2192 ";
      path += id;
    }
    return std::unexpected(Diagnostics{
        vector_diagnostic("vector.cycle", fmt::format("transforms form a cycle: {}", path))});
  }
  std::vector<std::string> layers;
  for (const auto& layer : config.layers) layers.push_back(layer.name);
  PublishedInputs published;
  // Also fills published, which later decides which sources get a tag transform.
  if (auto found = check_addresses_and_contracts(components, layers, context.tree, published);
      !found.empty())
    return std::unexpected(std::move(found));

  std::string out(kRenderedHeader);
  out += '\n';
  // The body holds placeholders instead of secret values, so this line is what makes the text
  // differ when a secret gets a new version.
  if (!secret_versions.empty()) {
    out += "# secrets: ";
    bool first = true;
    for (const auto& [name, version] : secret_versions) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("{}@v{}", name, version);
    }
    out += '\n';
  }

  boost::json::object global;
  if (auto it = config.instances.find("settings.global"); it != config.instances.end())
    global = it->second.options;
  // Set on the local copy before the emptiness test below, so a Windows agent without
  // settings.global still gets a data directory. The label must be exactly "windows".
  if (auto os = context.labels.find("os");
      os != context.labels.end() && os->second == "windows" && !global.contains("data_dir"))
    global["data_dir"] = "C:/ProgramData/Taldrin/vector/data";
  for (auto key : kRefusedGlobalKeys)
    if (global.contains(key))
      return std::unexpected(Diagnostics{vector_diagnostic(
          "vector.settings",
          fmt::format("settings.global: {} is not a global option Taldrin renders",
                      core::debug_quote(key)))});
  // Must precede the first component: in TOML, a bare key after a table header would belong to
  // that table.
  if (!global.empty()) {
    out += '\n';
    if (auto written = write_toml_table(out, "", global); !written)
      return std::unexpected(Diagnostics{std::move(written.error())});
  }

  // A tagged source is written under taldrin_src_ plus its id, and a remap transform takes over
  // the plain id. Components that read "app" then receive the tagged events with their inputs
  // unchanged. The new name cannot clash with a spec id, because ids starting with taldrin are
  // refused in stage 1.
  auto tagged = [&](const VectorComponent& c) {
    return c.section == "sources" && (!config.tags.empty() || published.contains(c.id));
  };
  // Within a section, components keep the order in which config.instances gave them.
  for (auto section : kWriteOrder) {
    for (const auto& c : components) {
      if (c.section != section) continue;
      const std::string output_id = tagged(c) ? "taldrin_src_" + c.id : c.id;
      const std::string path = fmt::format("{}.{}", c.section, spec::toml_key_text(output_id));
      out += fmt::format("\n# instance {}\n[{}]\ntype = {}\n", c.key, path,
                         spec::quote_toml_basic_string(c.type));
      std::optional<std::string_view> raw;
      if (c.raw) raw = *c.raw;
      if (auto written = write_toml_table(out, path, c.options, raw); !written)
        return std::unexpected(Diagnostics{std::move(written.error())});
    }
  }
  for (const auto& c : components) {
    if (!tagged(c)) continue;
    auto pub = published.find(c.id);
    // A null pointer means the source is tagged just for the configured tags and gets no
    // td_pipeline or td_input.
    const std::string program =
        tag_program(config.tags, pub == published.end() ? nullptr : &pub->second);
    out += fmt::format(
        "\n# tags of {}\n[transforms.{}]\ntype = \"remap\"\ninputs = [{}]\nsource = {}\n", c.key,
        spec::toml_key_text(c.id), spec::quote_toml_basic_string("taldrin_src_" + c.id),
        spec::quote_toml_basic_string(program));
  }

  write_heartbeat_pipeline(out, context);
  write_telemetry_pipeline(out, context);
  if (context.relay_base_url) write_api_block(out);

  // Raw text was checked by itself and is pasted in as written, so this last parse is what covers
  // the assembled document.
  if (auto parsed = core::read_toml(out); !parsed)
    return std::unexpected(Diagnostics{vector_diagnostic(
        "vector.invalid_toml",
        fmt::format("rendered config is not valid TOML: {}", parsed.error().message))});
  return out;
}

}  // namespace td::vector
