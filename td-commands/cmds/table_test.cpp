/*
 * Checks the command tree as a whole instead of single commands: names and order, help pages,
 * refusals, the effects table and sample lines. The finished tree is flattened into pairs of path
 * and declaration, and several tests turn each path back into a command line, parse it and compare
 * the outcome with the declaration. Parsing yields either matches or a stop, whose kind tells a
 * help request from a usage error. The fixed lists and counts here have to change along with the
 * tree.
 */
#include "td-commands/cmds/table.hpp"

#include <gmock/gmock.h>

#include <set>

#include "td-commands/registry.hpp"
#include "td-commands/runner.hpp"
#include "testing/command_lines.hpp"
#include "testing/command_samples.hpp"
#include "testing/fake_api_transport.hpp"

namespace td::commands {
namespace {

using ::testing::HasSubstr;

// Every command below the finished root, with its path.
void walk(const CommandDecl& command, const std::string& path,
          std::vector<std::pair<std::string, const CommandDecl*>>& out) {
  for (const auto& sub : command.subcommands) {
    // Help subcommands are part of the finished tree but are left out here, together with whatever
    // lies below them.
    if (sub.name == "help") continue;
    // The root adds no word of its own, so paths read test, then test explore, then test explore
    // start.
    const std::string below = path.empty() ? sub.name : path + " " + sub.name;
    out.emplace_back(below, &sub);
    walk(sub, below, out);
  }
}

std::vector<std::pair<std::string, const CommandDecl*>> every_command() {
  // Static because the returned pairs point into this tree; a plain local would leave them
  // dangling after the return.
  static const CommandDecl root = finish_command(define_cli_command());
  std::vector<std::pair<std::string, const CommandDecl*>> out;
  walk(root, "", out);
  return out;
}

TEST(CommandTree, TheRootHelpListsTheTopLevelCommandsInTheirOrder) {
  // A line without a command stops as a usage error, yet its text is the full root help that is
  // searched below.
  auto outcome = lines::parse_line("");
  ASSERT_TRUE(outcome.stop);
  EXPECT_EQ(outcome.stop->kind, ParseStop::Kind::usage);
  const std::vector<std::string> names = {"login",        "context",        "commands",
                                          "spec",         "status",         "diff",
                                          "log",          "restore",        "rebase",
                                          "validate",     "render",         "explain",
                                          "impact",       "changeset",      "hosts",
                                          "host",         "agents",         "agent",
                                          "placements",   "inventory",      "targets",
                                          "releases",     "rollout",        "pin",
                                          "secret",       "test",           "suite",
                                          "monitor",      "environment",    "runner",
                                          "usage",        "telegraf-parse", "vector-vrl",
                                          "mib",          "import",         "catalog",
                                          "user",         "team",           "role-binding",
                                          "connection",   "connector",      "service-account",
                                          "token",        "mcp-grant",      "enrollment-token",
                                          "trust-anchor", "zone",           "audit",
                                          "assistant",    "tenant",         "platform"};
  ASSERT_EQ(names.size(), 51u);
  std::vector<std::string> listed;
  for (const auto& top : top_level_commands()) listed.push_back(top.decl.name);
  EXPECT_EQ(listed, names);
  // In the help, each on its own line with its about text, in this order.
  std::size_t at = 0;
  for (const auto& top : top_level_commands()) {
    // The newline, two blanks and trailing blank pin the whole name, so host cannot be found in
    // the line of hosts. Searching from the last hit makes a command that is listed too early
    // fail.
    const auto found = outcome.stop->text.find("\n  " + top.decl.name + " ", at);
    ASSERT_NE(found, std::string::npos) << top.decl.name;
    EXPECT_NE(outcome.stop->text.find(top.decl.about, found), std::string::npos);
    at = found + 1;
  }
}

TEST(CommandTree, EveryHelpListsItsArgumentsWithTheirNotes) {
  for (const auto& [path, command] : every_command()) {
    SCOPED_TRACE(path);
    auto outcome = lines::parse_line(path + " --help");
    ASSERT_TRUE(outcome.stop);
    ASSERT_EQ(outcome.stop->kind, ParseStop::Kind::help);
    const std::string& help = outcome.stop->text;
    EXPECT_THAT(help, ::testing::StartsWith(command->about + "\n\nUsage: taldctl " + path));
    for (const auto& arg : command->args) {
      if (arg.positional()) {
        // Positionals appear by value name, options by long name, with the value name added just
        // when they take one; a flag such as --no-wait has none.
        EXPECT_THAT(help, HasSubstr("  <" + arg.value_name + ">"));
      } else {
        std::string left = "--" + *arg.long_name;
        if (arg.takes_value()) left += " <" + arg.value_name + ">";
        EXPECT_THAT(help, HasSubstr(left));
      }
      if (!arg.help.empty()) {
        EXPECT_THAT(help, HasSubstr(arg.help));
      }
      if (!arg.defaults.empty()) {
        EXPECT_THAT(help, HasSubstr("[default: " + arg.defaults.front() + "]"));
      }
      if (!arg.possible_values.empty()) {
        // Left without the closing bracket because more values may follow the first one.
        EXPECT_THAT(help, HasSubstr("[possible values: " + arg.possible_values.front()));
      }
    }
    for (const auto& sub : command->subcommands) EXPECT_THAT(help, HasSubstr("\n  " + sub.name));
  }
}

TEST(CommandTree, AFamilyAloneShowsItsHelpAndWithOnlyOptionsIsRefused) {
  int families = 0;
  for (const auto& [path, command] : every_command()) {
    // Leaves out commands that can run without a subcommand, so the count below covers families
    // and nothing else.
    if (!command->subcommand_required) continue;
    ++families;
    SCOPED_TRACE(path);
    // A bare family answers with its help text, whereas adding an option turns the same omission
    // into an error message; both stop the parse.
    auto alone = lines::parse_line(path);
    ASSERT_TRUE(alone.stop);
    EXPECT_EQ(alone.stop->kind, ParseStop::Kind::usage);
    EXPECT_THAT(alone.stop->text, ::testing::StartsWith(command->about + "\n\nUsage: "));
    auto options = lines::parse_line(path + " --output json");
    ASSERT_TRUE(options.stop);
    EXPECT_THAT(lines::usage_message(*options.stop),
                ::testing::StartsWith("'taldctl " + path +
                                      "' requires a subcommand but one was not provided"));
  }
  // The 33 top-level families and the nested ones.
  EXPECT_EQ(families, 33 + 7);
}

TEST(CommandTree, NamesMatchOnlyExactly) {
  // Neither case, nor a prefix, nor an underscore for a hyphen is forgiven. With an option but no
  // command, the root message lists the subcommands in table order, with help at the end.
  lines::expect_refused({
      {"Status", "unrecognized subcommand 'Status'"},
      {"stat", "unrecognized subcommand 'stat'"},
      {"role_binding list", "unrecognized subcommand 'role_binding'"},
      {"--output json",
       "'taldctl' requires a subcommand but one was not provided\n  "
       "[subcommands: login, context, commands, spec, status, diff, log, restore, "
       "rebase, validate, render, explain, impact, changeset, hosts, host, agents, "
       "agent, placements, inventory, targets, releases, rollout, pin, secret, "
       "test, suite, monitor, environment, runner, usage, telegraf-parse, "
       "vector-vrl, mib, import, catalog, user, team, role-binding, connection, "
       "connector, service-account, token, mcp-grant, enrollment-token, "
       "trust-anchor, zone, audit, assistant, tenant, platform, help]"},
  });
}

TEST(CommandTree, EveryEffectNamesACommandAndEveryCommandHasOne) {
  // The loops check inclusion both ways: each command path has an effect, and each effect path is
  // a command. Equal sizes then rule out a path that is named twice in the effects table.
  std::set<std::string> entries;
  const CommandDecl finished = finish_command(define_cli_command());
  for (const auto& [path, command] : collect_command_entries(finished)) {
    entries.insert(path);
    EXPECT_TRUE(effect_of(path)) << path;
  }
  for (const auto& [path, effect] : effects_table())
    EXPECT_TRUE(entries.contains(std::string(path))) << path;
  EXPECT_EQ(entries.size(), effects_table().size());
}

// Pins what the looser checks leave open: the shared options come before the command's own and
// help comes last, the texts start two blanks after the longest entry, that of --precedence, and
// an option without a help text shows its default alone.
TEST(CommandTree, AnExactHelpPage) {
  auto outcome = lines::parse_line("import vector --help");
  ASSERT_TRUE(outcome.stop);
  EXPECT_EQ(outcome.stop->text,
            "Turn a Vector config file or config directory into layers\n"
            "\n"
            "Usage: taldctl import vector [OPTIONS] <PATH>\n"
            "\n"
            "Arguments:\n"
            "  <PATH>  A config file or a config directory\n"
            "\n"
            "Options:\n"
            "  -o, --output <OUTPUT>          Output format: tables for people, or the API "
            "response unchanged [default: table] [possible values: table, json]\n"
            "      --no-wait                  Print the operation id instead of waiting for long "
            "operations\n"
            "      --context <CONTEXT>        Context to use instead of the current one [env: "
            "TALDCTL_CONTEXT=]\n"
            "      --owner <OWNER>            Owner team of the layers [default: admins]\n"
            "      --selector <SELECTOR>      Selector of the layers, short form (default: every "
            "host)\n"
            "      --precedence <PRECEDENCE>  [default: 400]\n"
            "      --prefix <PREFIX>          Directory of the layers in the working copy "
            "[default: layers/imported]\n"
            "  -h, --help                     Print help\n");
}

TEST(CommandTree, EverySampleLineOfTheRegistryParses) {
  for (const auto& sample : td::testing::every_command_sample("arg.json")) {
    SCOPED_TRACE(sample.path);
    auto outcome = td::testing::parse_sample(sample);
    // The stop is read just when the assertion fails, that is when there are no matches; the
    // streamed text is not evaluated otherwise.
    ASSERT_TRUE(outcome.matches) << outcome.stop->text;
    // Parsing alone is not enough: the path of the matches shows that the sample reached the
    // intended subcommand and not a parent.
    EXPECT_EQ(outcome.matches->path(), sample.path);
  }
}

}  // namespace
}  // namespace td::commands
