/*
 * Turns the command line into a typed Cli value, or into a CliExit holding the status and texts to
 * end with. A static tree of command and argument declarations drives both the parser and the help
 * texts. The parser walks the tokens once, going down the tree at each subcommand and collecting
 * raw strings by argument name. When the tokens are used up, it fills gaps from the environment
 * and the defaults, and only then builds the typed command. Nothing here prints or ends the
 * process; that is left to the caller.
 */
#include "taldrin/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "taldrin/version.hpp"

namespace td::taldrin {

namespace {

// ---------------------------------------------------------------------------
// The declared grammar. Help, usage and parsing are all read from it.

enum class ArgKind {
  Flag,        // --name, no value
  Value,       // --name <VALUE>, at most once
  Multi,       // --name <VALUE>, repeatable, values in order
  Positional,  // <VALUE>
};

// The grammar fills this with designated initialisers, which must follow the order of the fields,
// so moving a field here breaks the declarations that use it.
struct ArgDecl {
  std::string_view long_name;  // without "--"; the id of positionals
  bool path = false;           // a file path: an empty value is refused
  // Zero means that there is no short form.
  char short_name = 0;
  std::string_view value_name;  // CONFIG
  ArgKind kind = ArgKind::Flag;
  // Checked last, after the command line, the environment and the default, so it has no effect on
  // an argument that has a default.
  bool required = false;
  std::optional<std::string_view> default_value;
  // Name of the variable to fall back on; empty means none.
  std::string_view env;
  std::string_view help;
};

// A command with subcommands cannot be run by itself: the parser answers with its help when no
// subcommand follows.
struct CommandDecl {
  std::string_view name;
  std::string_view about;
  std::vector<ArgDecl> args;
  std::vector<CommandDecl> subcommands;

  // Matches the whole name and accepts no abbreviations. The result points into the tree, so it
  // lives as long as the tree does, and it is null when nothing matches.
  const CommandDecl* find(std::string_view sub) const {
    for (const auto& s : subcommands)
      if (s.name == sub) return &s;
    return nullptr;
  }
};

// Also the name of the root command, so it starts the usage lines as well as the version text.
constexpr std::string_view kProgram = "taldrin";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Accepted before or after any subcommand.
const ArgDecl kConfigArg{
    .long_name = "config",
    .path = true,
    .short_name = 'c',
    .value_name = "CONFIG",
    .kind = ArgKind::Value,
    .default_value = "/etc/taldrin/taldrin.toml",
    .env = "TALDRIN_CONFIG",
    .help = "Configuration file",
};

// The tree is built on the first call and never changes, so the parser and the help code can keep
// plain pointers to its nodes. A command added here also needs a branch in Parser::build, whose
// final else branches take whatever name is left.
const CommandDecl& grammar() {
  static const CommandDecl root{
      .name = kProgram,
      .about = "Control plane for telemetry agents",
      .args = {},
      .subcommands = {
          {.name = "init",
           .about = "Initialise: secret key, database, the tenant (self-hosted) "
                    "and the break-glass admin",
           .args =
               {
                   {.long_name = "tenant",
                    .value_name = "TENANT",
                    .kind = ArgKind::Value,
                    .default_value = "default",
                    .help = "Slug of the installation's tenant"},
                   {.long_name = "print-key",
                    .kind = ArgKind::Flag,
                    .help = "Print the secret key for TALDRIN_SECRET_KEY instead of "
                            "writing the key file"},
                   {.long_name = "admin",
                    .value_name = "ADMIN",
                    .kind = ArgKind::Value,
                    .default_value = "admin",
                    .help = "Username of the local break-glass admin"},
                   {.long_name = "admin-password-file",
                    .path = true,
                    .value_name = "ADMIN_PASSWORD_FILE",
                    .kind = ArgKind::Value,
                    .env = "TALDRIN_INIT_ADMIN_PASSWORD_FILE",
                    .help = "Take the break-glass admin's password from this file "
                            "(a mounted Secret) instead of generating and printing "
                            "one"},
               }},
          {.name = "serve",
           .about = "Run the server",
           .args =
               {
                   {.long_name = "no-migrate",
                    .kind = ArgKind::Flag,
                    .help = "Refuse to start on pending migrations instead of "
                            "applying them (deployments that run `db migrate` "
                            "first)"},
               }},
          {.name = "connector",
           .about = "The Kubernetes connector of a namespace "
                    "(docs/connector.md), configured by the environment its "
                    "chart sets",
           .args = {},
           .subcommands =
               {
                   {.name = "serve",
                    .about = "Run the connector: relay, enrollment of pods, "
                             "reports, sessions"},
                   {.name = "enroll",
                    .about = "In a Vector pod's init container: enroll the pod at "
                             "the connector with its projected service-account "
                             "token and write its bootstrap",
                    .args =
                        {
                            {.long_name = "connector-url",
                             .value_name = "CONNECTOR_URL",
                             .kind = ArgKind::Value,
                             .required = true,
                             .env = "TALDRIN_CONNECTOR_URL",
                             .help = "The connector's URL in the namespace"},
                            {.long_name = "token-file",
                             .path = true,
                             .value_name = "TOKEN_FILE",
                             .kind = ArgKind::Value,
                             .default_value = "/var/run/secrets/taldrin/token",
                             .help = "The projected token (audience "
                                     "`taldrin-connector`)"},
                            {.long_name = "out",
                             .path = true,
                             .value_name = "OUT",
                             .kind = ArgKind::Value,
                             .default_value = "/etc/vector/bootstrap.toml",
                             .help = "Where Vector reads its bootstrap"},
                        }},
               }},
          {.name = "db",
           .about = "Database migrations, backup and restore",
           .args = {},
           .subcommands =
               {
                   {.name = "migrate", .about = "Apply the pending migrations"},
                   {.name = "status",
                    .about = "List applied, pending and unknown migrations; fails "
                             "if this binary must not run against the database"},
                   {.name = "backup",
                    .about = "Dump the database (pg_dump -Fc), optionally "
                             "encrypted with age",
                    .args =
                        {
                            {.long_name = "to",
                             .path = true,
                             .value_name = "TO",
                             .kind = ArgKind::Value,
                             .required = true},
                            {.long_name = "encrypt-to",
                             .value_name = "ENCRYPT_TO",
                             .kind = ArgKind::Multi},
                        }},
                   {.name = "restore",
                    .about = "Restore a dump into an empty database (service "
                             "stopped), without migrating it first",
                    .args =
                        {
                            {.long_name = "file",
                             .path = true,
                             .value_name = "FILE",
                             .kind = ArgKind::Positional,
                             .required = true},
                        }},
               }},
          {.name = "catalog",
           .about = "Import a catalog bundle",
           .args = {},
           .subcommands =
               {
                   {.name = "import",
                    .about = "",
                    .args =
                        {
                            {.long_name = "file",
                             .path = true,
                             .value_name = "FILE",
                             .kind = ArgKind::Positional,
                             .required = true},
                        }},
               }},
          {.name = "secrets",
           .about = "Deployment key handling",
           .args = {},
           .subcommands =
               {
                   {.name = "export-key",
                    .about = "Print the current deployment key once and record "
                             "the export"},
                   {.name = "rotate-key",
                    .about = "Add a deployment key and re-wrap all data keys, or "
                             "rotate one tenant's data key",
                    .args =
                        {
                            {.long_name = "add-only",
                             .kind = ArgKind::Flag,
                             .help = "Only add the new key to the keyring (distribute "
                                     "it first in HA)"},
                            {.long_name = "tenant",
                             .value_name = "TENANT",
                             .kind = ArgKind::Value,
                             .help = "Rotate this tenant's data key instead"},
                        }},
               }},
      }};
  return root;
}

// ---------------------------------------------------------------------------
// Help and usage texts.

using CommandPath = std::vector<const CommandDecl*>;

// Gives "<FILE>" for a positional, "--print-key" for a flag and "--tenant <TENANT>" for an option
// with a value. Help, usage and error messages share these spellings.
std::string arg_label(const ArgDecl& arg) {
  if (arg.kind == ArgKind::Positional) return fmt::format("<{}>", arg.value_name);
  if (arg.kind == ArgKind::Flag) return fmt::format("--{}", arg.long_name);
  return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
}

// Joins the names along the path, then shows only what must be typed. For `db backup` that gives
// "taldrin db backup [OPTIONS] --to <TO>", with the optional --encrypt-to left under [OPTIONS].
// The path must hold at least the root.
std::string usage_line(const CommandPath& path) {
  std::string out;
  for (const auto* cmd : path) {
    if (!out.empty()) out += ' ';
    out += cmd->name;
  }
  out += " [OPTIONS]";
  const CommandDecl& cmd = *path.back();
  for (const auto& arg : cmd.args)
    if (arg.required && arg.kind != ArgKind::Positional) out += " " + arg_label(arg);
  // Positionals get a loop of their own so that they follow the required options, whatever order
  // they were declared in.
  for (const auto& arg : cmd.args)
    if (arg.kind == ArgKind::Positional) {
      auto label = arg_label(arg);
      // An optional positional swaps its angle brackets for square ones: the label "<FILE>" loses
      // its first and last character and becomes "[FILE]".
      out += arg.required ? " " + label : " [" + label.substr(1, label.size() - 2) + "]";
    }
  if (!cmd.subcommands.empty()) out += " <COMMAND>";
  return out;
}

struct HelpRow {
  std::string left;
  std::string right;
};

// Lines up the right column two spaces after the longest left text. With a longest entry of 10
// characters, one of 4 is followed by 10 - 4 + 2 = 8 spaces. A section without rows leaves out its
// title too.
void append_rows(std::string& out, std::string_view title, const std::vector<HelpRow>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.left.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& row : rows) {
    std::string line = "  " + row.left;
    // Rows without a description get no padding, so no line ends in spaces.
    if (!row.right.empty()) line += std::string(width - row.left.size() + 2, ' ') + row.right;
    out += line + "\n";
  }
}

// Appends the fallbacks to the description, as in "Configuration file [env: TALDRIN_CONFIG]
// [default: /etc/taldrin/taldrin.toml]". An argument with no description starts directly with the
// first bracket.
std::string option_help(const ArgDecl& arg) {
  std::string text(arg.help);
  auto add = [&](const std::string& part) {
    if (!text.empty()) text += ' ';
    text += part;
  };
  if (!arg.env.empty()) add(fmt::format("[env: {}]", arg.env));
  if (arg.default_value) add(fmt::format("[default: {}]", *arg.default_value));
  return text;
}

// Describes the last command on the path, while the whole path goes into the usage line. Sections
// come out as commands, arguments and options, and empty ones are dropped.
std::string help_text(const CommandPath& path) {
  const CommandDecl& cmd = *path.back();
  std::string out;
  // Some commands, such as `catalog import`, have no description, and their help begins at the
  // usage line.
  if (!cmd.about.empty()) out += fmt::format("{}\n\n", cmd.about);
  out += fmt::format("Usage: {}\n", usage_line(path));

  std::vector<HelpRow> commands;
  for (const auto& sub : cmd.subcommands)
    commands.push_back({std::string(sub.name), std::string(sub.about)});
  // `help` is not in the tree, so its row is added by hand, and only where the parser accepts it:
  // on commands with subcommands.
  if (!cmd.subcommands.empty()) commands.push_back({"help", std::string(kHelpAbout)});
  append_rows(out, "Commands", commands);

  std::vector<HelpRow> positionals;
  for (const auto& arg : cmd.args)
    if (arg.kind == ArgKind::Positional) positionals.push_back({arg_label(arg), option_help(arg)});
  append_rows(out, "Arguments", positionals);

  std::vector<HelpRow> options;
  auto add_option = [&](const ArgDecl& arg) {
    // The four spaces are as wide as "-c, ", so the long names line up whether or not there is a
    // short one.
    std::string left = arg.short_name ? fmt::format("-{}, ", arg.short_name) : "    ";
    options.push_back({left + arg_label(arg), option_help(arg)});
  };
  for (const auto& arg : cmd.args)
    if (arg.kind != ArgKind::Positional) add_option(arg);
  // --config belongs to no single command, so it is added to the help of each one.
  add_option(kConfigArg);
  options.push_back({"-h, --help", "Print help"});
  // Matches the parser, which knows the version options only before a subcommand has been chosen.
  if (path.size() == 1) options.push_back({"-V, --version", "Print version"});
  append_rows(out, "Options", options);
  return out;
}

// The `help` subcommand's own help.
std::string help_command_text(const CommandPath& path) {
  // Ends in a space so that "help" can follow directly: for the path to `db` the usage reads
  // "taldrin db help [COMMAND]...".
  std::string prefix;
  for (const auto* cmd : path) prefix += std::string(cmd->name) + " ";
  return fmt::format(
      "{}\n\nUsage: {}help [COMMAND]...\n\nArguments:\n"
      "  [COMMAND]...  Print help for the subcommand(s)\n",
      kHelpAbout, prefix);
}

// Wrong usage ends with status 2 and writes to the error text only. The path decides which
// command's usage is shown, so callers pass the deepest command reached.
CliExit usage_error(const CommandPath& path, std::string_view message) {
  return CliExit{
      .status = 2,
      .out = {},
      .err = fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try "
                         "'--help'.\n",
                         message, usage_line(path)),
  };
}

// ---------------------------------------------------------------------------
// Parsing.

struct Matches {
  // The keys are views of names in the grammar, which outlive the parser. The values are copies,
  // because they come from the arguments, the environment or the defaults.
  std::map<std::string_view, std::vector<std::string>> values;

  // True for a flag as well, whose entry exists but holds no values.
  bool has(std::string_view id) const { return values.contains(id); }
  // Empty both when the argument is absent and when it is a flag, so flags must be asked for with
  // has.
  std::optional<std::string> one(std::string_view id) const {
    auto it = values.find(id);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }
  std::vector<std::string> all(std::string_view id) const {
    auto it = values.find(id);
    return it == values.end() ? std::vector<std::string>{} : it->second;
  }
};

// Meant for one run per object, since the position and the matches are not reset. It keeps a view
// of the arguments and a reference to the lookup, so both must outlive it.
class Parser {
 public:
  Parser(std::span<const std::string> args, const EnvLookup& env) : args_(args), env_(env) {
    // The root stays at the bottom of the path, so path_.back() is valid throughout.
    path_.push_back(&grammar());
  }

  std::variant<Cli, CliExit> run() {
    while (pos_ < args_.size()) {
      // The first result that ends parsing wins. In `taldrin db --help extra` the help is returned
      // before "extra" is looked at.
      if (auto exit = step()) return std::move(*exit);
    }
    const CommandDecl& cmd = *path_.back();
    // The tokens ran out before a runnable command was named, as in plain `taldrin db`. The help
    // goes to the error text with status 2, unlike a requested help, which is output with status
    // 0.
    if (!cmd.subcommands.empty()) return CliExit{.status = 2, .out = {}, .err = help_text(path_)};
    // Fallbacks wait until all tokens are read, so a value given late on the command line still
    // beats the environment.
    if (auto exit = resolve(cmd.args, leaf_)) return std::move(*exit);
    // This is a copy of kConfigArg with another address, so matches_for would not recognise it.
    // That is why global_ is passed to resolve directly.
    std::vector<ArgDecl> globals{kConfigArg};
    if (auto exit = resolve(globals, global_)) return std::move(*exit);
    return build();
  }

 private:
  // Handles one token, plus the value after it if an option takes one, or the remaining tokens
  // after `help`. An empty result means carry on.
  std::optional<CliExit> step() {
    const std::string& token = args_[pos_++];
    const CommandDecl& cmd = *path_.back();
    // Only the first "--" is a separator; a second one is taken as a positional. Subcommands are
    // no longer recognised afterwards either, so `taldrin -- db` reports 'db' as unexpected.
    if (!only_positional_ && token == "--") {
      only_positional_ = true;
      return std::nullopt;
    }
    // Long options must be tested first, because they would pass the single-dash test too.
    if (!only_positional_ && token.starts_with("--")) return long_option(token);
    // The length test lets a lone "-" through as an ordinary argument.
    if (!only_positional_ && token.size() > 1 && token[0] == '-') return short_option(token);

    if (!cmd.subcommands.empty() && !only_positional_) {
      // Checked before the lookup, because `help` has no node in the tree.
      if (token == "help") return help_subcommand();
      const CommandDecl* sub = cmd.find(token);
      if (!sub) return usage_error(path_, fmt::format("unrecognized subcommand '{}'", token));
      path_.push_back(sub);
      return std::nullopt;
    }
    // Each token fills the first positional that has no value yet. In `db restore a b`, "a"
    // becomes the file and "b" finds no free place, so it is reported as unexpected.
    for (const auto& arg : cmd.args) {
      if (arg.kind == ArgKind::Positional && !leaf_.has(arg.long_name)) {
        if (token.empty() && arg.path) return empty_value(arg);
        leaf_.values[arg.long_name].push_back(token);
        return std::nullopt;
      }
    }
    return usage_error(path_, fmt::format("unexpected argument '{}' found", token));
  }

  // Splits at the first '=', so `--tenant=a=b` gives the name "tenant" and the value "a=b".
  // `--tenant=` attaches an empty value, which differs from attaching none: the next token is then
  // not used.
  std::optional<CliExit> long_option(const std::string& token) {
    std::string_view body = std::string_view(token).substr(2);
    std::optional<std::string> attached;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      attached = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    // Help works at any depth. After a subcommand, --version falls through to the option lookup
    // and is reported as unexpected.
    if (body == "help" || (body == "version" && path_.size() == 1)) {
      if (attached)
        return usage_error(path_, fmt::format("unexpected value '{}' for '--{}' "
                                              "found; no more were expected",
                                              *attached, body));
      return body == "help" ? help_exit() : version_exit();
    }
    if (const ArgDecl* arg = find_option([&](const ArgDecl& a) { return a.long_name == body; }))
      return take(*arg, std::move(attached));
    return usage_error(path_, fmt::format("unexpected argument '{}' found", token));
  }

  // The token has at least two characters here, which step has checked. Short flags are not
  // combined: whatever follows the letter is its value.
  std::optional<CliExit> short_option(const std::string& token) {
    char letter = token[1];
    std::string_view rest = std::string_view(token).substr(2);
    // `-h` counts only when it stands alone. `-hx` goes on to the option lookup and is reported as
    // '-h'.
    if (rest.empty() && letter == 'h') return help_exit();
    if (rest.empty() && letter == 'V' && path_.size() == 1) return version_exit();
    const ArgDecl* arg =
        find_option([&](const ArgDecl& a) { return a.short_name != 0 && a.short_name == letter; });
    if (!arg) {
      return usage_error(path_, fmt::format("unexpected argument '-{}' found",
                                            std::string_view(token).substr(1, 1)));
    }
    std::optional<std::string> attached;
    if (!rest.empty()) {
      // One '=' is dropped, so `-cx` and `-c=x` both give "x".
      if (rest.front() == '=') rest.remove_prefix(1);
      attached = std::string(rest);
    }
    return take(*arg, std::move(attached));
  }

  // Searches the options of the current command, then --config. An option of a subcommand is
  // therefore unknown until that subcommand has been read, and a positional's name is never
  // accepted as an option.
  template <class Pred>
  const ArgDecl* find_option(Pred pred) const {
    for (const auto& arg : path_.back()->args)
      if (arg.kind != ArgKind::Positional && pred(arg)) return &arg;
    if (pred(kConfigArg)) return &kConfigArg;
    return nullptr;
  }

  // Compares addresses, not names, so find_option must return kConfigArg itself and not a copy. As
  // one global_ serves all levels, --config before and after a subcommand counts as given twice.
  Matches& matches_for(const ArgDecl& arg) { return &arg == &kConfigArg ? global_ : leaf_; }

  // Stores an option that was found, with the value attached to it or else the next token.
  std::optional<CliExit> take(const ArgDecl& arg, std::optional<std::string> attached) {
    Matches& matches = matches_for(arg);
    std::string display =
        arg.kind == ArgKind::Flag ? fmt::format("--{}", arg.long_name) : arg_label(arg);
    // Environment values are filled in later, so a variable that is set never makes an option on
    // the command line count as repeated.
    if (arg.kind != ArgKind::Multi && matches.has(arg.long_name))
      return usage_error(path_,
                         fmt::format("the argument '{}' cannot be used multiple times", display));
    if (arg.kind == ArgKind::Flag) {
      if (attached)
        return usage_error(path_, fmt::format("unexpected value '{}' for '{}' found; "
                                              "no more were expected",
                                              *attached, display));
      // The lookup alone creates the empty entry that marks the flag as given.
      matches.values[arg.long_name];
      return std::nullopt;
    }
    if (!attached) {
      // A following option is never taken as a value ("-" alone is one).
      bool next_is_value =
          pos_ < args_.size() && !(args_[pos_].size() > 1 && args_[pos_][0] == '-');
      // With `--tenant --print-key` the value is reported as missing instead of "--print-key"
      // becoming the tenant. A value that starts with a dash has to be attached, as in
      // `--tenant=-x`.
      if (!next_is_value)
        return usage_error(
            path_, fmt::format("a value is required for '{}' but none was supplied", display));
      attached = args_[pos_++];
    }
    // Only paths refuse an empty value here. `--tenant ""` is stored as an empty string.
    if (attached->empty() && arg.path) return empty_value(arg);
    matches.values[arg.long_name].push_back(std::move(*attached));
    return std::nullopt;
  }

  // Uses the message for a missing value, so `--config=` and a bare `--config` at the end read the
  // same.
  CliExit empty_value(const ArgDecl& arg) const {
    return usage_error(
        path_, fmt::format("a value is required for '{}' but none was supplied", arg_label(arg)));
  }

  // `help [COMMAND]...` names a command below the current one.
  std::optional<CliExit> help_subcommand() {
    // Works on a copy and leaves the parser's own path alone. Tokens after `help` are read only as
    // command names, so an option there is an unrecognized subcommand.
    CommandPath target = path_;
    while (pos_ < args_.size()) {
      const std::string& name = args_[pos_++];
      const CommandDecl& cmd = *target.back();
      // `taldrin db help help` asks about `help` itself. This holds only for the last token; with
      // more names after it the lookup fails, since the tree has no such node.
      if (name == "help" && !cmd.subcommands.empty() && pos_ == args_.size())
        return CliExit{.status = 0, .out = help_command_text(target), .err = {}};
      const CommandDecl* sub = cmd.find(name);
      if (!sub) return usage_error(target, fmt::format("unrecognized subcommand '{}'", name));
      target.push_back(sub);
    }
    // With no names after `help` the target is still the current command, so the text equals that
    // of --help.
    return CliExit{.status = 0, .out = help_text(target), .err = {}};
  }

  CliExit help_exit() const { return CliExit{.status = 0, .out = help_text(path_), .err = {}}; }
  CliExit version_exit() const {
    return CliExit{.status = 0, .out = cli_version_text(), .err = {}};
  }

  // Fills environment fallbacks and defaults; reports missing required ones.
  std::optional<CliExit> resolve(const std::vector<ArgDecl>& args, Matches& matches) {
    std::vector<std::string> missing;
    for (const auto& arg : args) {
      // The order of precedence is command line, environment, default. Whatever was given is left
      // as it is.
      if (matches.has(arg.long_name)) continue;
      if (!arg.env.empty()) {
        // A variable that is set but empty counts as unset, so the default or the missing-argument
        // error still applies.
        if (auto value = env_(arg.env); value && !value->empty()) {
          matches.values[arg.long_name].push_back(*value);
          continue;
        }
      }
      if (arg.default_value) {
        matches.values[arg.long_name].push_back(std::string(*arg.default_value));
        continue;
      }
      // Missing arguments are collected, not reported one at a time, so a single error lists them
      // together.
      if (arg.required) missing.push_back(arg_label(arg));
    }
    if (missing.empty()) return std::nullopt;
    std::string message = "the following required arguments were not provided:";
    for (const auto& m : missing) message += "\n  " + m;
    return usage_error(path_, message);
  }

  // Relies on resolve having succeeded: an argument that is required or has a default then holds a
  // value, so *m.one(...) may be used on it. Arguments with neither must stay optional in the
  // result.
  Cli build() const {
    std::vector<std::string_view> names;
    // Starts at 1 to leave out the program name at the root.
    for (std::size_t i = 1; i < path_.size(); ++i) names.push_back(path_[i]->name);
    const Matches& m = leaf_;
    auto path_of = [&](std::string_view id) { return Path(*m.one(id)); };
    auto flag = [&](std::string_view id) { return m.has(id); };

    // The config value exists because its declaration has a default. Serve is only a first value
    // that the branches below replace.
    Cli cli{.config = Path(*global_.one("config")), .command = Serve{}};
    // At least one name is present, since run returns early while the current command still has
    // subcommands, as the root does.
    const std::string_view top = names.at(0);
    const std::string_view sub = names.size() > 1 ? names[1] : std::string_view();
    if (top == "init") {
      std::optional<Path> password_file;
      // This argument has no default, so it may be absent, and the typed field then stays empty.
      if (auto v = m.one("admin-password-file")) password_file = Path(*v);
      cli.command = Init{.tenant = *m.one("tenant"),
                         .print_key = flag("print-key"),
                         .admin = *m.one("admin"),
                         .admin_password_file = std::move(password_file)};
    } else if (top == "serve") {
      cli.command = Serve{.no_migrate = flag("no-migrate")};
    } else if (top == "connector") {
      // In these groups the final else stands for the one remaining subcommand. A new one needs
      // its own test before it, or it would be built as the wrong command and read arguments it
      // never declared.
      if (sub == "serve")
        cli.command = Connector{ConnectorServe{}};
      else
        cli.command = Connector{Enroll{.connector_url = *m.one("connector-url"),
                                       .token_file = path_of("token-file"),
                                       .out = path_of("out")}};
    } else if (top == "db") {
      if (sub == "migrate")
        cli.command = Db{Migrate{}};
      else if (sub == "status")
        cli.command = Db{Status{}};
      else if (sub == "backup")
        cli.command = Db{Backup{.to = path_of("to"), .encrypt_to = m.all("encrypt-to")}};
      else
        cli.command = Db{Restore{.file = path_of("file")}};
    } else if (top == "catalog") {
      // `import` is the only subcommand of `catalog`, so its name needs no test.
      cli.command = Catalog{Import{.file = path_of("file")}};
    } else {
      if (sub == "export-key")
        cli.command = Secrets{ExportKey{}};
      else
        cli.command = Secrets{RotateKey{.add_only = flag("add-only"), .tenant = m.one("tenant")}};
    }
    return cli;
  }

  std::span<const std::string> args_;
  // Held by reference, not copied, so the callable must stay alive until run returns.
  const EnvLookup& env_;
  // Index of the next unread token. It moves past a token as soon as that is taken, so error paths
  // never read one twice.
  std::size_t pos_ = 0;
  // Stays set once "--" has been seen.
  bool only_positional_ = false;
  // From the root to the command chosen so far; options and error messages refer to the last one.
  CommandPath path_;
  Matches leaf_;    // options of the chosen command
  Matches global_;  // --config, wherever it was given
};

}  // namespace

// The view may lack a terminating zero, which getenv needs, so the name is copied first. The value
// is copied too, because getenv's storage can change when the environment does. An empty variable
// is returned as an empty string, not as absent.
std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// The first element is already read as an option or subcommand, so the program's own name must not
// be in args. Passing the environment as a lookup lets a caller supply one without touching the
// real process.
std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args, const EnvLookup& env) {
  return Parser(args, env).run();
}

// Ends in a line break, so it can be written out as it is; --version and -V return the same text.
std::string cli_version_text() { return fmt::format("{} {}\n", kProgram, version_string()); }

}  // namespace td::taldrin
