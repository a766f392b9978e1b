/*
 * Reads the MIB files named on the command line, parses them together as one set, and prints the
 * chosen objects as a table, as JSON or as Telegraf SNMP options. Unknown object names and a
 * misused --telegraf end the run before anything is printed. Objects whose parent no file defines
 * are only reported as error lines, and the run goes on.
 */
#include "td-commands/cmds/mib_cmd.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-commands/args.hpp"
#include "td-commands/output.hpp"
#include "td-commands/printers.hpp"
#include "td-core/file_read.hpp"
#include "td-core/unicode.hpp"
#include "td-mib/lib.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

// Gives null for an absent text, so each object record has the same keys whatever the MIB states.
json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

json::object object_record(const mib::Object& object) {
  json::array index;
  for (const auto& entry : object.index) index.emplace_back(entry);
  json::object out;
  out["name"] = object.name;
  out["module"] = object.module;
  out["oid"] = object.oid;
  out["kind"] = mib::kind_text(object.kind);
  out["syntax"] = text_or_null(object.syntax);
  out["access"] = text_or_null(object.access);
  out["units"] = text_or_null(object.units);
  out["index"] = std::move(index);
  out["description"] = text_or_null(object.description);
  return out;
}


}  // namespace

CommandResult<> run_mib_command(const Matches& args, CommandContext& ctx) {
  std::vector<mib::MibFile> sources;
  for (const auto& file : args.all("files")) {
    // An absolute file replaces the working directory here, as the path operator / does by
    // definition.
    const auto path = ctx.working_dir / file;
    auto bytes = core::read_whole_file(path);
    if (!bytes) return std::unexpected(make_path_error(path, bytes.error()));
    // Keeps the name as typed, and makes the bytes valid UTF-8 because descriptions and units end
    // up in JSON.
    sources.push_back({file, core::to_valid_utf8(*bytes)});
  }
  const mib::MibSet set = mib::parse_mib_files(sources);
  const std::vector<std::string> names = args.all("objects");
  auto selected = mib::select_mib_objects(set, names);
  if (!selected) return std::unexpected(unknown_objects_usage_error(selected.error()));
  std::optional<std::string> options;
  if (args.flag("telegraf")) {
    // Options are rendered for named objects only, so an empty list is refused.
    if (names.empty()) return usage_error("--telegraf needs --object NAME");
    auto text = mib::render_snmp_options(set, names, args.value("instance").value_or("inputs.snmp"));
    if (!text) return std::unexpected(unknown_objects_usage_error(text.error()));
    options = std::move(*text);
  }
  // Placed after the checks above, so a usage error is not mixed with these lines.
  for (const auto& u : set.unresolved)
    write_error_line(ctx, fmt::format("unresolved: {} ({}) is under {}, which no given file defines",
                                      u.name, u.module, u.parent));
  if (ctx.json) {
    json::array modules, objects, unresolved;
    for (const auto& m : set.modules) modules.emplace_back(m);
    for (const auto* o : *selected) objects.push_back(object_record(*o));
    for (const auto& u : set.unresolved)
      unresolved.push_back(json::object{{"name", u.name}, {"module", u.module}, {"parent", u.parent}});
    json::object out{{"modules", std::move(modules)},
                     {"objects", std::move(objects)},
                     {"unresolved", std::move(unresolved)}};
    // The key exists only when --telegraf was given.
    if (options) out["telegraf"] = *options;
    return print_json_value(ctx, out);
  }
  // In text mode the options replace the table, so the output can be used as configuration.
  if (options) return write_output_bytes(ctx, *options);
  std::vector<TableRow> rows;
  // Absent fields become empty cells here, where the JSON has null.
  for (const auto* o : *selected)
    rows.push_back({o->name, o->oid, std::string(mib::kind_text(o->kind)), o->syntax.value_or(""),
                    o->access.value_or(""), o->units.value_or("")});
  return write_output_bytes(ctx, render_table({"NAME", "OID", "KIND", "SYNTAX", "ACCESS", "UNITS"}, rows));
}

}  // namespace td::commands
