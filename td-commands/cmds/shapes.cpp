#include "td-commands/cmds/shapes.hpp"

#include <fmt/format.h>

namespace td::commands {

const std::vector<std::string>& agent_kind_values() {
  static const std::vector<std::string> values = {"telegraf", "elastic-agent", "taldrin-agent",
                                                  "vector",   "logstash",      "alloy"};
  return values;
}

const std::vector<std::string>& bootstrap_agent_values() {
  static const std::vector<std::string> values = {"telegraf", "vector", "logstash", "alloy",
                                                  "taldrin-agent"};
  return values;
}

const std::vector<std::string>& bootstrap_format_values() {
  static const std::vector<std::string> values = {"env", "plist"};
  return values;
}

const std::vector<std::string>& review_decision_values() {
  static const std::vector<std::string> values = {"approve", "reject", "comment"};
  return values;
}

ArgDecl path_positional(std::string id, std::string value_name, std::string help) {
  ArgDecl a = positional(std::move(id), std::move(value_name), std::move(help));
  a.kind = ValueKind::path;
  return a;
}

ArgDecl choice(ArgDecl arg, std::vector<std::string> values) {
  arg.possible_values = std::move(values);
  return arg;
}

ArgDecl with_default(ArgDecl arg, std::string value) {
  arg.defaults = {std::move(value)};
  return arg;
}

ArgDecl required(ArgDecl arg) {
  arg.required = true;
  return arg;
}

ArgDecl with_kind(ArgDecl arg, ValueKind kind) {
  arg.kind = kind;
  return arg;
}

ArgDecl ranged(ArgDecl arg, std::int64_t min, std::int64_t max) {
  arg.kind = ValueKind::integer;
  arg.min = min;
  arg.max = max;
  return arg;
}

CommandDecl with_args(CommandDecl command, std::vector<ArgDecl> args) {
  command.args = std::move(args);
  return command;
}

CommandResult<> unrecognized_subcommand(const std::string& path) {
  return command_error(fmt::format("unrecognized subcommand 'taldctl {}'", path));
}

}  // namespace td::commands
