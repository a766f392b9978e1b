#pragma once
// The command registry: a flat description of every command the grammar
// offers (path, effect class, purpose, usage, arguments), derived from the
// grammar each time so it always matches what the parser accepts. Only
// the effect class comes from a fixed table. The client prints it
// (`commands`); the server's assistant shell and MCP tools read it.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-commands/grammar.hpp"
#include "td-core/enum_text.hpp"

namespace td::commands {

// Where a command acts (local or through the API) and how far it goes.
enum class CommandEffect {
  local_read,
  local_stage,
  remote_read,
  remote_stage,
  remote_run,
  remote_write
};

}  // namespace td::commands

namespace td::core {
template <>
struct EnumText<td::commands::CommandEffect> {
  static constexpr std::string_view name = "CommandEffect";
  static constexpr std::string_view schema = "CommandEffect";
  static constexpr std::array<std::string_view, 6> texts = {
      "local-read", "local-stage", "remote-read", "remote-stage", "remote-run", "remote-write"};
};
}  // namespace td::core

namespace td::commands {

struct ArgSpec {
  std::string name;
  std::optional<std::string> long_name;
  std::optional<char> short_name;
  bool positional = false;
  bool required = false;
  bool takes_value = false;
  bool multiple = false;
  std::vector<std::string> values;
  std::optional<std::string> default_value;
  std::string help;
};

struct CommandSpec {
  std::string name;  // the command path below the program: "team member add"
  CommandEffect effect = CommandEffect::local_read;
  std::string about;
  std::string usage;  // without the leading "Usage: "
  std::vector<ArgSpec> args;
  bool assistant = false;
};

// The fixed effect class of every command path.
std::optional<CommandEffect> effect_of(std::string_view path);
const std::vector<std::pair<std::string_view, CommandEffect>>& effects_table();

// (path, command) of every command below the finished root, pre-order;
// groups that require a subcommand have no entry of their own.
std::vector<std::pair<std::string, CommandDecl>> collect_command_entries(
    const CommandDecl& finished_root);
// Stops the program when the path has no effect class: the grammar and the
// table are both fixed, so only a defect of the program gets here.
CommandSpec command_spec_from_entry(const std::string& path, const CommandDecl& command,
                                    const std::string& program);
std::optional<ArgSpec> arg_spec_from_arg(const ArgDecl& arg);

std::vector<CommandSpec> build_command_registry(const CommandDecl& root);
std::vector<CommandSpec> build_assistant_registry(const CommandDecl& root);
// {"program", "version", "global_args", "commands"}.
boost::json::value registry_document(const CommandDecl& root, bool assistant);

}  // namespace td::commands
