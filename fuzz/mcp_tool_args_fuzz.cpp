// The arguments of an MCP tool call (any JSON text): a command tool's
// command line judged argument by argument and parsed with the client's
// grammar, and the spec_write and telegraf_parse arguments shaped into
// request bodies.
//
// Properties: the command path is found exactly when the grammar takes
// the line; a line whose arguments all pass the check names only paths
// that stay inside the working directory; the shaped lists have one entry per array element.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-api/mcp/tools.hpp"
#include "td-api/mcp/workcopy.hpp"
#include "td-commands/cli.hpp"
#include "td-core/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api::mcp;
  namespace commands = td::commands;
  auto value = td::core::read_json(td::fuzz::as_text(data, size));
  if (!value) return 0;
  (void)optional_text_argument(*value, "change_set");

  const auto* object = value->if_object();
  const auto* files = object ? object->if_contains("files") : nullptr;
  const auto changes = build_spec_write_changes(files);
  if (files && files->is_array() && changes.size() != files->get_array().size())
    td::fuzz::property_failed("a change per file");
  const auto* samples = object ? object->if_contains("samples") : nullptr;
  const auto shaped = build_telegraf_parse_samples(samples);
  if (samples && samples->is_array() && shaped.size() != samples->get_array().size())
    td::fuzz::property_failed("a sample per element");

  std::vector<std::string> args;
  if (const auto* list = object ? object->if_contains("args") : nullptr; list && list->is_array())
    for (const auto& element : list->get_array())
      if (element.is_string()) args.emplace_back(element.get_string());
  if (args.empty() || args.size() > 64) return 0;
  const auto path = resolve_command_path(args);
  bool passed = true;
  for (const auto& argument : args) passed = passed && !check_command_argument(path, argument);

  static const commands::CommandDecl root = commands::finish_command(commands::define_cli_command());
  std::vector<std::string> words{"taldctl"};
  words.insert(words.end(), args.begin(), args.end());
  const auto outcome = commands::parse_command_line(
      root, words, [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  if (outcome.matches.has_value() != path.has_value())
    td::fuzz::property_failed("the path without a parse, or a parse without the path");
  if (!outcome.matches) return 0;
  if (outcome.matches->path() != *path) td::fuzz::property_failed("two paths of one line");
  if (passed && path_value_outside(*outcome.matches))
    td::fuzz::property_failed("a path outside passed the argument check");
  return 0;
}
