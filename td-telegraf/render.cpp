/*
 * Turns one agent's composed configuration into a single Telegraf TOML text, and reads such a text
 * back later. A Renderer serves one call: run() settles the flags and the block context first,
 * then appends to one output string in a fixed order, with write_instance() adding each configured
 * plugin. The first refusal ends the run and drops the partial text; a finished text is parsed
 * once more before it is returned. The functions after the class work on a stored artifact: they
 * fill its empty artifact headers with a hash, or list its plugins and instances without those
 * that kModuleOwned recognises.
 */
#include "td-telegraf/render.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "td-core/record/toml.hpp"
#include "td-core/text.hpp"
#include "td-core/toml_edit.hpp"
#include "td-core/toml_read.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/canonical.hpp"
#include "td-telegraf/blocks.hpp"
#include "td-telegraf/table.hpp"
#include "td-telegraf/tap.hpp"

namespace td::telegraf {

namespace json = boost::json;

namespace {

// The order in which plugins are written. An instance whose key starts with another word is
// skipped without an error, except that run() refuses unknown "settings." keys.
constexpr std::array<std::string_view, 5> kSections = {"secretstores", "inputs", "processors",
                                                       "aggregators", "outputs"};
// Left open on purpose, with no separator or closing brace, so that it matches both
// "@{taldrin:db}" and "@{taldrin/token}".
constexpr std::string_view kReserved = "@{taldrin";

core::Diagnostic error(std::string code, std::string message) {
  return core::make_diagnostic(core::Level::schema, core::Severity::error, std::move(code),
                               std::move(message));
}

std::unexpected<Diagnostics> fail(std::string code, std::string message) {
  return std::unexpected(Diagnostics{error(std::move(code), std::move(message))});
}

std::string reserved_detail() {
  return fmt::format("{}\u2026 is reserved for Taldrin's own placeholders", kReserved);
}

// Whether any text of the value (keys included) holds the placeholder prefix.
bool holds_reserved_text(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return std::string_view(value.get_string()).find(kReserved) != std::string_view::npos;
    case json::kind::array:
      return std::any_of(value.get_array().begin(), value.get_array().end(),
                         [](const json::value& v) { return holds_reserved_text(v); });
    case json::kind::object:
      for (const auto& entry : value.get_object()) {
        if (std::string_view(entry.key()).find(kReserved) != std::string_view::npos) return true;
        if (holds_reserved_text(entry.value())) return true;
      }
      return false;
    default: return false;
  }
}

// Keeps empty parts, so "a..b" gives "a", "" and "b", and an empty key gives one empty part. The
// parts are views into the key, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view key) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    auto dot = key.find('.', at);
    parts.push_back(key.substr(at, dot == std::string_view::npos ? dot : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

// A top-level item of a raw text, in document order.
struct RawItem {
  // Key and node are borrowed from the parsed table and are valid only while that table stays in
  // place.
  std::string_view key;
  const toml::node* node;
  toml::source_position key_at;
};

// toml++ iterates a table by key, not by position. Sorting by source position makes the refusal
// name the first offending item in the user's text.
std::vector<RawItem> items_in_document_order(const toml::table& table) {
  std::vector<RawItem> items;
  for (auto&& [key, node] : table) items.push_back({key.str(), &node, key.source().begin});
  std::stable_sort(items.begin(), items.end(), [](const RawItem& a, const RawItem& b) {
    return std::pair(a.key_at.line, a.key_at.column) < std::pair(b.key_at.line, b.key_at.column);
  });
  return items;
}

// Tables made by a header or by dotted keys, and arrays of tables made by
// [[...]] headers; inline tables and inline arrays are values.
bool is_table_item(const toml::node& node) {
  if (const auto* table = node.as_table()) return !table->is_inline();
  if (const auto* array = node.as_array()) {
    // all_of is true for an empty array, so without this check `x = []` would be refused as a
    // table header.
    if (array->empty()) return false;
    return std::all_of(array->begin(), array->end(), [](const toml::node& element) {
      return element.is_table() && !element.as_table()->is_inline();
    });
  }
  return false;
}

// Tells the two refused forms apart by position: in `tags.env = "a"` the table and its key `tags`
// start at the same place, while a table made by a header starts at a different place from its
// key.
bool made_by_dotted_keys(const RawItem& item) {
  const auto at = item.node->source().begin;
  return item.node->is_table() && at.line == item.key_at.line && at.column == item.key_at.column;
}

// Set once at the start of run() and only read afterwards. Class members get neither telemetry nor
// tap, and module_streams is true when either of the two is on.
struct Flags {
  bool telemetry = false;
  bool tap = false;
  bool health_only = false;
  bool module_streams = false;
};

// Holds references to its three inputs, which must outlive it. run() moves the output string out,
// so an object is good for one run.
class Renderer {
 public:
  Renderer(const spec::EffectiveConfig& config, const RenderContext& context,
           const spec::SecretVersions& versions)
      : config_(config), context_(context), versions_(versions) {}

  td::Result<std::string, Diagnostics> run() {
    if (context_.class_id && config_.attachment)
      return fail("attachment.class_mode",
                  fmt::format("attachment {} selects class members, which receive no secrets; "
                              "narrow its selector to enrolled agents",
                              config_.attachment->name));
    const auto& settings = context_.settings;
    const bool member = context_.class_id.has_value();
    const spec::AgentTelemetry telemetry = settings.telemetry.value_or(spec::AgentTelemetry{});
    flags_.telemetry = !member && spec::telemetry_applies_to(telemetry, context_.labels);
    flags_.tap = !member && settings.tap && settings.tap->enabled;
    // An agent without any configured input gets the health input, unless telemetry already brings
    // one. The usage input and the tap's own input are not considered here.
    flags_.health_only =
        !flags_.telemetry &&
        std::none_of(config_.instances.begin(), config_.instances.end(),
                     [](const auto& entry) { return entry.first.starts_with("inputs."); });
    flags_.module_streams = flags_.telemetry || flags_.tap;
    blocks_.base = api_base(context_.agent_base_url);
    blocks_.identity_lines = identity_lines(context_.client_identity);
    blocks_.module_streams = flags_.module_streams;

    const json::object* agent_options = nullptr;
    if (auto it = config_.instances.find("settings.agent"); it != config_.instances.end())
      agent_options = &it->second.options;
    // The renderer writes such placeholders itself, for instance password = "@{taldrin:db}" for a
    // secretRef, so the same text from a user could not be told apart. The agent table and the
    // tags are checked here because they do not pass through write_instance().
    if (agent_options != nullptr && holds_reserved_text(*agent_options))
      return fail("telegraf.reserved_text", "settings.agent: " + reserved_detail());
    if (holds_reserved_text(config_.tags))
      return fail("telegraf.reserved_text", "global_tags: " + reserved_detail());
    // Used twice: the table, if there is one, is written near the top, and host_processor decides
    // in the section loop whether the host processor is added.
    auto agent = prepare_agent_table(settings, agent_options, context_.labels, context_.class_id);

    out_ += artifact_header;
    out_ += '\n';
    if (agent.table) write_agent_table(out_, *agent.table);
    for (const auto& [key, instance] : config_.instances) {
      // Looks at every key before any plugin is rendered, so a wrong settings key is reported
      // ahead of a plugin's fault. A bare "settings" passes and is then ignored.
      if (key.size() >= 9 && key.starts_with("settings.") && key != "settings.agent")
        return fail("telegraf.settings", fmt::format("{}: telegraf has only settings.agent", key));
    }
    if (!config_.tags.empty()) {
      out_ += "\n[global_tags]\n";
      write_plugin_table(out_, "global_tags", 2, config_.tags);
    }
    // Comes before the section loop so that the module's store stands ahead of the user's own
    // secret stores.
    write_secret_store_block(out_, versions_, blocks_);
    for (auto section : kSections) {
      if (section == "inputs" && flags_.health_only) write_health_input(out_, settings);
      if (section == "processors") {
        if (agent.host_processor) write_host_processor(out_, flags_.module_streams);
        if (flags_.tap) write_tap_processor(out_);
      }
      for (const auto& [key, instance] : config_.instances) {
        // "inputs.cpu.edge" gives "inputs"; a key without a dot is taken whole. The map is scanned
        // again for each section, so instances keep key order within it: cpu.a before cpu.b.
        std::string_view first = std::string_view(key).substr(0, key.find('.'));
        if (first != section) continue;
        if (auto written = write_instance(key, section, instance); !written)
          return std::unexpected(std::move(written.error()));
      }
    }
    // Usage has three states: findings, which refuse the rendering; nothing, which writes no
    // block; and an object, which writes one. Findings surface only once all instances have
    // rendered without a refusal.
    if (!context_.usage) return std::unexpected(context_.usage.error());
    if (*context_.usage) write_usage_input(out_, **context_.usage);
    if (flags_.telemetry) write_telemetry_blocks(out_, settings, blocks_);
    if (flags_.tap) write_tap_blocks(out_, blocks_);
    write_heartbeat_block(out_, settings, context_.class_id, blocks_);

    // Plugin names go into the headers unquoted, so a key such as "inputs.c pu" passes the earlier
    // checks and is caught only here.
    if (auto parsed = core::read_toml(out_); !parsed)
      return fail("telegraf.invalid_toml",
                  "rendered config is not valid TOML: " + parsed.error().message);
    return std::move(out_);
  }

 private:
  // Appends nothing until all checks and edits have succeeded. Options and raw text are changed
  // only in local copies, as the configuration is shared and const.
  td::Result<void, Diagnostics> write_instance(const std::string& key, std::string_view section,
                                               const spec::MergedInstance& instance) {
    const auto parts = split_dots(key);
    if (parts.size() < 2) return {};  // a section name alone names no plugin
    const std::string plugin(parts[1]);
    // "inputs.cpu.edge" gives the alias "cpu.edge"; "inputs.cpu" and the four-part
    // "inputs.cpu.a.b" both give "cpu".
    const std::string alias = parts.size() == 3 ? fmt::format("{}.{}", parts[1], parts[2]) : plugin;
    const std::string path = fmt::format("{}.{}", section, plugin);
    const auto reserved_id = [&] {
      return fail("telegraf.reserved_id",
                  fmt::format("{}: secret store id \"taldrin\" is reserved", key));
    };

    // The module's own store uses this id. Raw text can set an id as well, so the same test is
    // repeated on the raw keys below.
    if (section == "secretstores") {
      const auto* id = instance.options.if_contains("id");
      if (id != nullptr && id->is_string() && id->get_string() == "taldrin") return reserved_id();
    }
    if (holds_reserved_text(instance.options))
      return fail("telegraf.reserved_text", fmt::format("{}: {}", key, reserved_detail()));

    json::object options = instance.options;
    // The alias comes from the instance key and is written separately; keeping the user's would
    // define the key twice, which TOML forbids.
    options.erase("alias");

    std::optional<std::string> raw;
    std::optional<toml::table> raw_doc;
    // Blank text, including text of no-break or ideographic spaces, counts as no raw text at all.
    if (instance.raw && !core::trim_white_space(*instance.raw).empty()) {
      raw = *instance.raw;
      // Searches the text itself rather than the parsed values, so a placeholder in a comment is
      // refused too.
      if (raw->find(kReserved) != std::string::npos)
        return std::unexpected(telegraf_raw_errors(key, reserved_detail()));
      auto parsed = core::read_toml(*raw);
      if (!parsed)
        return std::unexpected(
            telegraf_raw_errors(key, "not valid TOML: " + parsed.error().message));
      // Must reach its final place before the items are collected, since they point into it.
      raw_doc = std::move(*parsed);
      const auto items = items_in_document_order(*raw_doc);
      for (const auto& item : items) {
        // The raw text is pasted into the plugin's own table. A header inside it would end that
        // table, and whatever follows would belong to another one.
        if (!is_table_item(*item.node)) continue;
        const auto f = item.key.substr(0, item.key.find('.'));
        if (made_by_dotted_keys(item))
          return std::unexpected(telegraf_raw_errors(
              key, fmt::format("dotted key {} is not allowed: Telegraf rejects them; write an "
                               "inline table ({} = {{ \u2026 }})",
                               item.key, f)));
        return std::unexpected(telegraf_raw_errors(
            key, fmt::format("table header [{}] is not allowed; raw may only set keys of the "
                             "plugin's own table",
                             item.key)));
      }
      // A separate pass, so that a forbidden table anywhere in the text is reported before a
      // repeated key. "alias" is named explicitly because it was erased from the options above.
      for (const auto& item : items) {
        if (item.key == "alias" || options.contains(item.key))
          return std::unexpected(
              telegraf_raw_errors(key, fmt::format("key {} is already set by the typed options",
                                                   core::debug_quote(item.key))));
        if (section == "secretstores" && item.key == "id") {
          const auto* text = item.node->as_string();
          if (text != nullptr && text->get() == "taldrin") return reserved_id();
        }
      }
    }

    // The module's own metrics carry the tag taldrin_telemetry. Dropping any value of it here
    // keeps them out of the user's processors, aggregators and outputs.
    if (flags_.module_streams &&
        (section == "processors" || section == "aggregators" || section == "outputs")) {
      // The repeated-key check above ensures that tagdrop is not set in both raw text and options,
      // so only one of the two needs the entry.
      if (raw_doc && raw_doc->contains("tagdrop")) {
        // Only an inline table can still be a table here, as headers and dotted keys were refused
        // above. A value such as `tagdrop = 3` gives null.
        auto* tagdrop = raw_doc->get("tagdrop")->as_table();
        if (tagdrop == nullptr)
          return std::unexpected(telegraf_raw_errors(key, "tagdrop must be a table"));
        // Written back into the text as the user wrote it, comments and all.
        auto edited = core::set_inline_table_entry(*raw, *tagdrop, "taldrin_telemetry", R"(["*"])");
        if (!edited) return std::unexpected(telegraf_raw_errors(key, "tagdrop must be a table"));
        // raw_doc still describes the text before this edit, so it must not be consulted for the
        // new text.
        raw = std::move(*edited);
      } else {
        auto* tagdrop = options.if_contains("tagdrop");
        if (tagdrop == nullptr) tagdrop = &(options["tagdrop"] = json::object());
        if (!tagdrop->is_object())
          return fail("telegraf.tagdrop", fmt::format("{}: tagdrop must be a table", key));
        // The user's other entries stay: {"region": ["eu"]} gains taldrin_telemetry = ["*"] beside
        // region. An entry of the same name is overwritten.
        tagdrop->get_object()["taldrin_telemetry"] = json::array{"*"};
      }
    }

    // The tag's value is the alias, so a tapped metric names its input. This must run before the
    // options are written, as it may add to them.
    if (section == "inputs" && flags_.tap) {
      auto tagged = add_tap_tag(key, alias, options,
                                raw ? std::optional<std::string_view>(*raw) : std::nullopt);
      if (!tagged) return std::unexpected(Diagnostics{std::move(tagged.error())});
    }

    out_ += "\n# instance " + key + "\n";
    out_ += "[[" + path + "]]\n";
    out_ += "  alias = " + spec::quote_toml_basic_string(alias) + "\n";
    write_plugin_table(out_, path, 2, options,
                       raw ? std::optional<std::string_view>(*raw) : std::nullopt);
    return {};
  }

  const spec::EffectiveConfig& config_;
  const RenderContext& context_;
  const spec::SecretVersions& versions_;
  Flags flags_;
  BlockContext blocks_;
  std::string out_;
};

struct ModuleOwnedPlugin {
  std::string_view section;
  std::string_view plugin;
  std::string_view option;
  std::string_view value;
};

// Each row gives the option value that marks one module block. The health input and the tap output
// are not listed, so is_user_plugin() returns true for them.
constexpr std::array<ModuleOwnedPlugin, 5> kModuleOwned = {{
    {"inputs", "internal", "alias", "taldrin-telemetry"},
    {"outputs", "http", "alias", "taldrin-telemetry"},
    {"outputs", "heartbeat", "alias", "taldrin"},
    {"processors", "strings", "alias", "taldrin-host"},
    {"secretstores", "http", "id", "taldrin"},
}};

}  // namespace

// Returns the bare list, not a failed result, so callers wrap it in std::unexpected themselves.
Diagnostics telegraf_raw_errors(std::string_view key, std::string_view detail) {
  return Diagnostics{error("telegraf.raw", fmt::format("{}: raw: {}", key, detail))};
}

td::Result<std::string, Diagnostics> render_telegraf_config(const spec::EffectiveConfig& config,
                                                            const RenderContext& context,
                                                            const spec::SecretVersions& versions) {
  return Renderer(config, context, versions).run();
}

// Only the exact spelling with an empty value is replaced. The search moves on through the input,
// never through what was inserted, so the hash cannot be matched itself.
std::string fill_telegraf_artifact_placeholders(std::string_view artifact, std::string_view hash) {
  constexpr std::string_view empty_header = "X-Taldrin-Artifact = \"\"";
  const std::string text = core::to_valid_utf8(artifact);
  const std::string filled = fmt::format("X-Taldrin-Artifact = \"{}\"", hash);
  std::string out;
  // Sized for two headers, the telemetry one and the heartbeat one. More would still work, at the
  // cost of a reallocation.
  out.reserve(text.size() + 2 * hash.size());
  for (std::size_t at = 0;;) {
    auto next = text.find(empty_header, at);
    if (next == std::string::npos) {
      out.append(text, at);
      break;
    }
    out.append(text, at, next - at);
    out += filled;
    at = next + empty_header.size();
  }
  return out;
}

std::string telegraf_served_text(std::string_view artifact, std::string_view hash) {
  return fill_telegraf_artifact_placeholders(artifact, hash);
}

bool is_user_plugin(std::string_view section, std::string_view plugin,
                    const json::object& instance) {
  for (const auto& owned : kModuleOwned) {
    // Several rows may share a section and plugin, so a row that fails to match does not settle
    // the answer. A marking option that is not a string, such as alias = 7, leaves the plugin the
    // user's.
    if (owned.section != section || owned.plugin != plugin) continue;
    const auto* value = instance.if_contains(owned.option);
    if (value != nullptr && value->is_string() && value->get_string() == owned.value) return false;
  }
  return true;
}

td::Result<std::vector<spec::RenderInstance>, std::string> telegraf_render_instances(
    std::string_view artifact, std::string_view agent_version) {
  auto parsed = core::read_toml(core::to_valid_utf8(artifact));
  if (!parsed) return std::unexpected("rendered TOML does not parse: " + parsed.error().message);
  std::vector<spec::RenderInstance> out;
  // This order differs from kSections and sets the order of the result; within a section, plugins
  // follow by key.
  for (std::string_view section :
       {"inputs", "outputs", "processors", "aggregators", "secretstores"}) {
    const auto* table = parsed->get(section) ? parsed->get(section)->as_table() : nullptr;
    if (table == nullptr) continue;
    for (auto&& [plugin_key, value] : *table) {
      const std::string plugin(plugin_key.str());
      std::vector<json::object> instances;
      if (const auto* array = value.as_array()) {
        for (const auto& element : *array) {
          if (!element.is_table()) continue;
          auto options = core::toml_to_json(element);
          if (is_user_plugin(section, plugin, options.get_object()))
            instances.push_back(std::move(options.get_object()));
        }
        // A plugin with only module-owned entries is left out completely. An empty array, or a
        // value that is not an array, still gets its plugin record below.
        if (!array->empty() && instances.empty()) continue;
      }
      // The plugin record comes before its instances: outputs.file with aliases file.a and file.b
      // gives three records, outputs.file, outputs.file.a and outputs.file.b.
      out.push_back(spec::new_render_pair_record(
          section, plugin, fmt::format("{}.{}", section, plugin),
          fmt::format("unknown plugin {}.{} in Telegraf {}", section, plugin, agent_version)));
      for (auto& options : instances) {
        // Without a string alias the plugin name stands in, so several such instances of one
        // plugin share the same id.
        std::string alias = plugin;
        if (const auto* a = options.if_contains("alias"); a != nullptr && a->is_string())
          alias = std::string(a->get_string());
        std::string id = fmt::format("{}.{}", section, alias);
        out.push_back(spec::new_render_instance(section, plugin, id,
                                                json::value(std::move(options)), id, std::nullopt));
      }
    }
  }
  return out;
}

}  // namespace td::telegraf
