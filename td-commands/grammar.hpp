#pragma once
// The command line as one declaration: a tree of commands with their
// arguments, from which parsing, help texts and the command registry all
// come, so that none of them can drift from the others.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace td::commands {

enum class ArgAction { set, append, set_true, count, help, version };

// What a value must be to be taken: text is valid UTF-8; a path is taken
// as the system passes it; an integer is decimal with an optional sign,
// checked against its range while parsing.
// A natural is unsigned 64-bit, beyond what `min`/`max` can bound.
enum class ValueKind { text, path, integer, natural };

struct ArgDecl {
  std::string id;                        // snake case; the reader's key
  std::optional<std::string> long_name;  // without "--"; none and no short: positional
  std::optional<char> short_name;
  std::string value_name;  // shown in usage: <VALUE_NAME>
  std::string help;
  ArgAction action = ArgAction::set;
  bool required = false;
  bool global = false;  // accepted after any subcommand
  bool hidden = false;
  std::vector<std::string> possible_values;  // a fixed set, in declared order
  std::vector<std::string> defaults;
  std::optional<std::string> env;  // taken from this variable when absent
  bool hide_env_value = false;     // help never shows the variable's value
  std::size_t max_values = 1;      // per occurrence
  ValueKind kind = ValueKind::text;
  std::int64_t min = std::numeric_limits<std::int64_t>::min();  // the range of an integer
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Arguments this one cannot be given with; both ways, and an argument
  // required only because nothing excludes it is excused by any of them.
  std::vector<std::string> conflicts_with;
  std::string group;                      // members of a named group exclude each other
  std::vector<std::string> requires_ids;  // given, it needs these given too
  std::optional<char> delimiter;          // each value is split at it
  bool allow_hyphen_values = false;       // "-x" after it is its value

  bool positional() const { return !long_name && !short_name; }
  bool takes_value() const { return action == ArgAction::set || action == ArgAction::append; }
};

struct CommandDecl {
  std::string name;
  std::string about;
  std::optional<std::string> version;  // the root's; adds -V/--version
  std::vector<ArgDecl> args;
  std::vector<CommandDecl> subcommands;
  bool subcommand_required = false;
  // Given nothing at all, show the help (as a usage error) instead of
  // refusing the missing subcommand.
  bool help_when_empty = false;
  // Either the command's own options or a subcommand: after an option a
  // word is no longer taken as a subcommand name.
  bool args_conflict_with_subcommands = false;
};

// Builders for the usual shapes.
ArgDecl option(std::string id, std::string value_name, std::string help);
ArgDecl flag(std::string id, std::string help);
ArgDecl positional(std::string id, std::string value_name, std::string help, bool required = true);
ArgDecl integer_option(std::string id, std::string value_name, std::string help);
ArgDecl path_option(std::string id, std::string value_name, std::string help);
// Repeatable: each occurrence adds one value.
ArgDecl list_option(std::string id, std::string long_name, std::string value_name,
                    std::string help);
// One or more values: every further positional word.
ArgDecl positional_list(std::string id, std::string value_name, std::string help, bool required);
CommandDecl command(std::string name, std::string about);
CommandDecl group(std::string name, std::string about, std::vector<CommandDecl> subcommands);

// The parse result of one command: values by argument id (flags hold
// "true"/"false", counters their count as text), and the chosen subcommand.
struct Matches {
  std::map<std::string, std::vector<std::string>> values;
  std::string sub_name;
  std::shared_ptr<Matches> sub;

  std::optional<std::string> value(const std::string& id) const;
  std::vector<std::string> all(const std::string& id) const;
  bool flag(const std::string& id) const;
  // The path of chosen subcommands below this one, joined with blanks.
  std::string path() const;
  // The innermost chosen subcommand's matches.
  const Matches& leaf() const;
};

// What parsing ended with when no command runs: help or version asked for
// (to the output stream, status 0) or a usage error (error stream, 2).
struct ParseStop {
  enum class Kind { help, version, usage } kind = Kind::usage;
  std::string text;  // as shown, with its final newline
};

// Global option values end up in the root's matches, wherever given.
using EnvGetter = std::function<std::optional<std::string>(const std::string&)>;
struct ParseOutcome {
  std::optional<Matches> matches;
  std::optional<ParseStop> stop;
};
// `words` begins with the program name, which usage texts then always call
// by the root's name.
ParseOutcome parse_command_line(const CommandDecl& root, const std::vector<std::string>& words,
                                const EnvGetter& env);

// As the parser prepares a tree: the global arguments copied into every
// subcommand, a help flag on every command and a "help" subcommand on
// every command with subcommands.
CommandDecl finish_command(CommandDecl root);

// The help page and the usage line ("taldctl context use <NAME>") of the
// command at `path` below the finished root.
// With `env`, an argument's variable shows its current value unless the
// argument hides it (a secret).
std::string render_help(const CommandDecl& command, const std::string& full_name,
                        const EnvGetter& env = {});
std::string render_usage(const CommandDecl& command, const std::string& full_name);

}  // namespace td::commands
