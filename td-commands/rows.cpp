/*
 * Turns JSON answers of the API into table rows and small extracted values, and picks the changed
 * files that a diff shows. The row functions read through member(), which gives a shared null for
 * what it cannot find, so nested members need no check at each step. What becomes of that null
 * depends on the cell: the format helpers show "-", while json_text() writes "null" into composed
 * texts such as "rnull". Cells are positional, so their order has to stay that of the columns
 * listed in the header.
 */
#include "td-commands/rows.hpp"

#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/shared.hpp"
#include "td-commands/workcopy/diff_text.hpp"
#include "td-core/json_write.hpp"
#include "td-core/selector.hpp"
#include "td-spec/file/read.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

// Gives a reference into record, or to one static null when record is no object or lacks the key;
// an absent member and an explicit null thus look the same. The record has to outlive the
// reference, so don't pass a temporary and keep the result.
const json::value& member(const json::value& record, std::string_view key) {
  static const json::value null;
  const auto* object = record.if_object();
  const auto* v = object ? object->if_contains(key) : nullptr;
  return v ? *v : null;
}

// A member's compact JSON: "null" when absent.
std::string json_text(const json::value& record, std::string_view key) {
  return core::to_json_text(member(record, key));
}

}  // namespace

std::string format_pin_selector_cell(const json::value& value) {
  if (value.is_object()) {
    // An object that does not parse as a label selector falls through to the plain value cell, as
    // does any value that is no object.
    if (auto selector = core::parse_label_selector_value(value)) {
      if (selector->empty()) return "(all hosts)";
      return core::to_json_text(value);
    }
  }
  return format_value_cell(value);
}

TableRow pin_row(const json::value& pin) {
  // A string agent_id wins: the pin then targets that one agent and its kinds and selector are not
  // shown. Otherwise the cell joins both, as in "alloy,vector (all hosts)".
  const auto& agent = member(pin, "agent_id");
  std::string target = agent.is_string()
                           ? fmt::format("agent {}", std::string_view(agent.get_string()))
                           : fmt::format("{} {}", format_value_cell(member(pin, "agent_kinds")),
                                         format_pin_selector_cell(member(pin, "selector")));
  return {format_field_cell(pin, "id"),
          "r" + json_text(pin, "revision"),
          std::move(target),
          format_value_cell(member(pin, "agents")),
          format_value_cell(member(pin, "active_now")),
          format_time_cell(pin, "starts_at"),
          format_time_cell(pin, "expires_at"),
          format_field_cell(pin, "reason")};
}

TableRow rollout_row(const json::value& rollout) {
  std::string stage = "-";
  const auto& current = member(rollout, "current_stage");
  const auto& stages = member(rollout, "stages");
  std::optional<std::uint64_t> index;
  // A parsed integer is normally held as int64 and as uint64 only when it is too large for that,
  // so both are read. Testing the sign before the cast keeps -1 from wrapping to a huge index. A
  // double such as 1.0 or a text is not taken as an index.
  if (current.is_int64() && current.get_int64() >= 0)
    index = static_cast<std::uint64_t>(current.get_int64());
  if (current.is_uint64()) index = current.get_uint64();
  // The index counts from 0: with stages canary and all, 1 gives "all", while 2 is past the end
  // and leaves "-".
  if (index && stages.is_array() && stages.get_array().size() > *index)
    stage = format_field_cell(stages.get_array()[*index], "name");
  return {"RO-" + json_text(rollout, "number"),
          format_field_cell(rollout, "agent_kind"),
          format_field_cell(rollout, "state"),
          fmt::format("r{} \u2192 r{}", json_text(rollout, "from_revision"),
                      json_text(rollout, "to_revision")),
          std::move(stage),
          format_time_cell(rollout, "created_at")};
}

TableRow change_set_row(const json::value& cs) {
  return {"CS-" + json_text(cs, "number"),
          format_field_cell(cs, "state"),
          format_value_cell(member(cs, "approved")),
          format_value_cell(member(cs, "validated")),
          format_field_cell(cs, "author"),
          "r" + json_text(cs, "base_revision"),
          format_field_cell(cs, "title")};
}

TableRow summary_group_row(const json::value& group, const std::vector<std::string>& keys) {
  TableRow row;
  const auto& key = member(group, "key");
  // The caller's keys set the number and order of cells, so a key the group lacks still fills its
  // column with "-".
  for (const auto& k : keys) row.push_back(format_value_cell(member(key, k)));
  row.push_back(format_value_cell(member(group, "count")));
  return row;
}

TableRow pipeline_value_row(const json::value& record) {
  // Without an agent this is the shared null, and the three lookups in it give null again, hence
  // "-" in each.
  const auto& agent = member(record, "agent");
  return {format_value_cell(member(agent, "host_name")), format_value_cell(member(agent, "kind")),
          format_value_cell(member(agent, "health")), format_value_cell(member(record, "value")),
          format_value_cell(member(record, "component_id"))};
}

std::string output_pair_text(const json::value& output) {
  const auto& id = member(output, "output_id");
  const auto& sent = member(output, "sent_events_total");
  // A count sent as a string is written without quotes, any other value as JSON: "12" and 12 both
  // end in "=12", an absent one in "=null". An id that is no string leaves the left side empty.
  return fmt::format("{}={}", id.is_string() ? std::string_view(id.get_string()) : "",
                     sent.is_string() ? std::string(sent.get_string()) : core::to_json_text(sent));
}

std::vector<TableRow> plugin_option_rows(const json::value& schema) {
  std::set<std::string> required;
  // "required" is a list of names beside "properties", so it is gathered first and looked up per
  // option; entries that are no strings are ignored.
  if (const auto& names = member(schema, "required"); names.is_array())
    for (const auto& n : names.get_array())
      if (n.is_string()) required.emplace(n.get_string());
  std::vector<TableRow> rows;
  const auto& properties = member(schema, "properties");
  if (!properties.is_object()) return rows;
  for (const auto& option : properties.get_object()) {
    const auto& value = option.value();
    const auto& type = member(value, "type");
    const auto& def = member(value, "default");
    const auto& description = member(value, "description");
    std::string first_line;
    if (description.is_string()) {
      std::string_view text = description.get_string();
      text = text.substr(0, text.find('\n'));
      // Drops the '\r' of a "\r\n" line end. The size comparison is true only when a newline was
      // cut off, so a '\r' that ends a description without a newline stays.
      if (text.ends_with('\r') && description.get_string().size() > text.size())
        text.remove_suffix(1);
      first_line = std::string(text);
    }
    // A string default is shown without quotes, so an empty string gives an empty cell, distinct
    // from the "-" of an absent or null default. Other values appear as JSON, such as 0 or [].
    std::string default_cell;
    if (def.is_string()) {
      default_cell = std::string(def.get_string());
    } else if (def.is_null()) {
      default_cell = "-";
    } else {
      default_cell = core::to_json_text(def);
    }
    rows.push_back({std::string(option.key()),
                    type.is_string() ? std::string(type.get_string()) : format_value_cell(type),
                    required.contains(std::string(option.key())) ? "yes" : "-",
                    std::move(default_cell), std::move(first_line)});
  }
  return rows;
}

std::vector<std::string> catalog_bundle_versions(const json::value& listing, core::AgentKind kind) {
  std::vector<std::string> versions;
  const auto& items = member(listing, "items");
  if (!items.is_array()) return versions;
  // An item of another kind or without a version yields nothing and is skipped.
  for (const auto& item : items.get_array())
    if (auto version = bundle_version_for_kind(item, kind)) versions.push_back(std::move(*version));
  return versions;
}

std::vector<ChangedFile> select_diff_files(const std::vector<ChangedFile>& files,
                                           const std::vector<std::string>& arguments) {
  std::vector<ChangedFile> selected;
  for (const auto& file : files) {
    if (!path_in_scope(file.path, arguments)) continue;
    // Works on a copy, since the caller's list is const. A deleted file keeps its empty text, and
    // a text that cannot be put in canonical form is kept as it is, so neither drops out of the
    // diff.
    ChangedFile entry = file;
    if (entry.text)
      if (auto canonical = spec::canonicalize_spec_file(entry.path, *entry.text))
        entry.text = std::move(*canonical);
    selected.push_back(std::move(entry));
  }
  return selected;
}

}  // namespace td::commands
