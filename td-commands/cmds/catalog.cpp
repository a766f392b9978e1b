/*
 * Runs the catalog subcommands: each settles on a bundle version, makes one GET for plugin data
 * and prints either the JSON answer or text built from it. A version given on the command line is
 * used as it stands; otherwise the bundle list is fetched first, reduced to the wanted kind and
 * sorted ascending, and the last entry wins. Every failed step returns its error at once, so
 * output is written as the last act of a command that got its answer.
 */
#include "td-commands/cmds/catalog.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/cmds/shapes.hpp"
#include "td-commands/output.hpp"
#include "td-commands/rows.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/semver.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

// Semantic order when both parse, else bytewise.
bool version_before(const std::string& a, const std::string& b) {
  auto va = core::parse_version(a);
  auto vb = core::parse_version(b);
  // Semantically 1.9.0 comes before 1.10.0, while bytes say the reverse. Add a text such as 1.5x,
  // which is no semantic version and so compares by bytes with both, and the order runs in a
  // circle: 1.9.0, 1.10.0, 1.5x, 1.9.0.
  if (va && vb) return (*va <=> *vb) < 0;
  return a < b;
}

// A top-down merge of sorted halves, taking from the left half unless the
// right element comes strictly first. The order above mixes semantic and
// byte comparison and is not transitive across the two, which the
// standard sorts do not allow; this one only ever asks "does b come
// before a" of neighbouring runs and always ends.
void merge_sort(std::vector<std::string>& items, std::vector<std::string>& scratch,
                std::size_t begin, std::size_t end) {
  // The range is half-open and begin must not exceed end, since the unsigned difference would
  // wrap. An empty or one-element range is already sorted, which ends the recursion.
  if (end - begin < 2) return;
  const std::size_t mid = begin + (end - begin) / 2;
  merge_sort(items, scratch, begin, mid);
  merge_sort(items, scratch, mid, end);
  std::size_t left = begin, right = mid, out = begin;
  // On a tie version_before is false and the left element goes first, which is what keeps equal
  // versions in their order. Strings are moved out, so this range of items holds no usable values
  // until the last loop moves them back.
  while (left < mid && right < end)
    scratch[out++] = version_before(items[right], items[left]) ? std::move(items[right++])
                                                               : std::move(items[left++]);
  while (left < mid) scratch[out++] = std::move(items[left++]);
  while (right < end) scratch[out++] = std::move(items[right++]);
  for (std::size_t i = begin; i < end; ++i) items[i] = std::move(scratch[i]);
}

CommandResult<std::string> chosen_version(const Matches& args, CommandContext& ctx,
                                          std::string_view kind) {
  // A given version is not looked up in the bundles, which saves the request that
  // resolve_catalog_version makes.
  if (auto given = args.value("version")) return *given;
  return resolve_catalog_version(ctx, kind);
}

CommandResult<> search(const Matches& args, CommandContext& ctx) {
  const std::string kind = args.value("kind").value_or("telegraf");
  auto version = chosen_version(args, ctx, kind);
  if (!version) return std::unexpected(std::move(version.error()));
  // The version has to be settled before this call because it is part of the path.
  auto answer = api_get_json(
      ctx, build_path_with_query(fmt::format("/api/v1/catalog/{}/{}/plugins", kind,
                                             encode_query_value(*version)),
                                 {{"q", args.value("query").value_or("")}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(ctx, print_items_table(fields::or_null(fields::member(*answer, "items")),
                                                   {{"SECTION", "section"},
                                                    {"PLUGIN", "plugin"},
                                                    {"SINCE", "since"},
                                                    {"DEPRECATED", "deprecated"},
                                                    {"DESCRIPTION", "description"}}));
}

CommandResult<> show(const Matches& args, CommandContext& ctx) {
  const std::string kind = args.value("kind").value_or("");
  const std::string plugin = args.value("plugin").value_or("");
  // The first dot splits the name: inputs.cpu asks for section inputs and plugin cpu, while a.b.c
  // would ask for a and b.c. The check stands before chosen_version so that a malformed name costs
  // no request.
  const auto dot = plugin.find('.');
  if (dot == std::string::npos) return usage_error("expected SECTION.PLUGIN, e.g. inputs.cpu");
  auto version = chosen_version(args, ctx, kind);
  if (!version) return std::unexpected(std::move(version.error()));
  auto answer = api_get_json(ctx, fmt::format("/api/v1/catalog/{}/{}/plugins/{}/{}", kind,
                                              encode_query_value(*version),
                                              encode_query_value(plugin.substr(0, dot)),
                                              encode_query_value(plugin.substr(dot + 1))));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(ctx, print_catalog_plugin(*answer, kind, *version));
}

}  // namespace

std::vector<std::string> sort_catalog_versions(std::vector<std::string> versions) {
  // merge_sort writes scratch at the same indexes it reads from versions, so both need the same
  // length.
  std::vector<std::string> scratch(versions.size());
  merge_sort(versions, scratch, 0, versions.size());
  return versions;
}

CommandResult<std::string> resolve_catalog_version(CommandContext& ctx, std::string_view kind) {
  auto bundles = api_get_json(ctx, "/api/v1/catalog/bundles");
  if (!bundles) return std::unexpected(std::move(bundles.error()));
  const auto agent_kind = core::enum_from_text<core::AgentKind>(kind);
  std::vector<std::string> versions;
  // A kind that is no known agent kind leaves the list empty and ends in the same error as a kind
  // without bundles.
  if (agent_kind) versions = catalog_bundle_versions(*bundles, *agent_kind);
  // Also guards the back() below, which is undefined on an empty vector.
  if (versions.empty()) return command_error(fmt::format("no catalog bundle for {}", kind));
  return sort_catalog_versions(std::move(versions)).back();
}

std::string print_catalog_plugin(const json::value& plugin, std::string_view kind,
                                 std::string_view version) {
  const json::value* deprecated = fields::member(plugin, "deprecated");
  std::string text = render_detail_lines(
      {{"plugin", fmt::format("{}.{} ({} {})", format_field_cell(plugin, "section"),
                              format_field_cell(plugin, "plugin"), kind, version)},
       {"description", format_field_cell(plugin, "description")},
       {"since", format_field_cell(plugin, "since")},
       {"deprecated", format_value_cell(fields::or_null(deprecated))}});
  const json::value* schema = fields::member(plugin, "schema");
  const json::value* properties = schema ? fields::member(*schema, "properties") : nullptr;
  // Properties that are missing or not an object, such as the number 1, leave out the whole
  // options section, heading included.
  if (properties && properties->is_object()) {
    const std::vector<TableRow> rows = plugin_option_rows(*schema);
    text += "\noptions:\n";
    const std::string table =
        render_table({"OPTION", "TYPE", "REQUIRED", "DEFAULT", "DESCRIPTION"}, rows);
    // Indents the table line by line through a view, so table must stay alive and unchanged during
    // the loop. After a final newline rest is empty and the loop stops without a blank indented
    // line; a last line without a newline is taken whole, as find then gives npos.
    std::string_view rest = table;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      text += "  ";
      text += rest.substr(0, end);
      text += "\n";
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  // An absent or empty sample prints no heading. The newline is added where the sample lacks one,
  // so the output ends with a complete line either way.
  if (auto sample = fields::text(plugin, "sample"); sample && !sample->empty()) {
    text += "\nsample:\n" + *sample;
    if (sample->back() != '\n') text += "\n";
  }
  return text;
}

CommandResult<> run_catalog_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  if (matches.sub_name == "search") return search(*matches.sub, ctx);
  if (matches.sub_name == "show") return show(*matches.sub, ctx);
  return unrecognized_subcommand("catalog " + matches.path());
}

}  // namespace td::commands
