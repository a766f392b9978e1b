/*
 * Exercises the command-line parser with argument lists and a made-up environment, and compares
 * the whole result: a record for a good line, or the status and both output texts for a line that
 * ends the process. The parsing tests are tables of rows run through one small wrapper. The
 * expected help in them is fetched by a second parse, of the `help` command, so those tests
 * compare spellings with each other. The wording itself is held by the help tests further down,
 * which spell the texts out. A changed option therefore usually needs a new row as well as a new
 * help text.
 */
#include "taldrin/cli.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "taldrin/version.hpp"

namespace td::taldrin {
namespace {

using Env = std::map<std::string, std::string>;

// Runs the parser against a map in place of the real environment, so the variables of the machine
// that runs the tests have no effect. `args` and `env` are taken by value: the span and the
// reference captured by the lookup point into them, and both live until the call is over. The
// result owns its strings and paths and outlives them.
std::variant<Cli, CliExit> parse(std::vector<std::string> args, Env env = {}) {
  return parse_cli(args, [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    // Keeps "unset" apart from "set to the empty text": a missing key gives nullopt, while a key
    // mapped to "" gives an empty string. The parser itself has to treat the second like the
    // first, and rows below check that it does.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// What `taldrin help <path>...` prints (empty: the program itself), or
// nullopt when the path names no command.
std::optional<std::string> help_text_of(std::span<const std::string_view> path) {
  // The path follows the word `help`, so {"db", "backup"} is parsed as `help db backup` and an
  // empty path as plain `help`. The environment is left empty.
  std::vector<std::string> args{"help"};
  // emplace_back is needed here: a std::string is built from a string_view only explicitly, so
  // push_back(name) would not compile.
  for (auto name : path) args.emplace_back(name);
  auto result = parse(args);
  const CliExit* exit = std::get_if<CliExit>(&result);
  // A path that names no command is refused with status 2 and ends here as nullopt, as does a
  // parse that gives a record. Callers that dereference the result at once must therefore pass a
  // path that exists.
  if (exit == nullptr || exit->status != 0) return std::nullopt;
  return exit->out;
}

// The path expected when neither the option nor the variable gives one. It is written out here
// instead of being asked of the parser, so a changed default shows up as a failure; the help texts
// below repeat it.
const Path kDefaultConfig = "/etc/taldrin/taldrin.toml";

// One command line with its environment and the full record it must give. The comparison covers
// the configuration path and the variant's alternative as well as its fields, so Db{Status{}} and
// Db{Migrate{}} differ although both inner records are empty.
struct RecordCase {
  std::vector<std::string> args;
  Env env;
  Cli expected;
};

// Each row must parse to exactly its record. Rows without a configuration option or variable
// expect the default path, so that fallback is checked along with each subcommand.
TEST(CliParse, CommandLinesGiveTheirRecords) {
  // What a bare `init` gives. The row with `--tenant=` shows the other side: a value that is given
  // but empty stays empty and is not replaced by "default".
  const Init init_defaults{.tenant = "default",
                           .print_key = false,
                           .admin = "admin",
                           .admin_password_file = std::nullopt};
  const Enroll enroll_defaults{.connector_url = "http://c",
                               .token_file = "/var/run/secrets/taldrin/token",
                               .out = "/etc/vector/bootstrap.toml"};
  // The records are filled by position, in the member order of cli.hpp. Where an option may
  // repeat, the order of the command line counts: age1b is given before age1a and must come out
  // first, so a sorted list would fail.
  const std::vector<RecordCase> cases = {
      {{"init"}, {}, {kDefaultConfig, init_defaults}},
      {{"init", "--tenant", "acme", "--print-key", "--admin=root", "--admin-password-file",
        "pw.txt"},
       {},
       {kDefaultConfig, Init{"acme", true, "root", Path("pw.txt")}}},
      {{"init"},
       {{"TALDRIN_INIT_ADMIN_PASSWORD_FILE", "/run/secret"}},
       {kDefaultConfig, Init{"default", false, "admin", Path("/run/secret")}}},
      {{"init", "--admin-password-file", "cli.txt"},
       {{"TALDRIN_INIT_ADMIN_PASSWORD_FILE", "/run/secret"}},
       {kDefaultConfig, Init{"default", false, "admin", Path("cli.txt")}}},
      // An empty variable counts as unset.
      {{"init"}, {{"TALDRIN_INIT_ADMIN_PASSWORD_FILE", ""}}, {kDefaultConfig, init_defaults}},
      {{"serve"}, {}, {kDefaultConfig, Serve{false}}},
      {{"serve", "--no-migrate"}, {}, {kDefaultConfig, Serve{true}}},
      // The global option before or after the subcommand; the variable
      // when it is absent; the command line over the variable.
      {{"db", "status", "--config", "/tmp/x.toml"}, {}, {"/tmp/x.toml", Db{Status{}}}},
      {{"-c", "a.toml", "db", "migrate"}, {}, {"a.toml", Db{Migrate{}}}},
      {{"db", "-ca.toml", "migrate"}, {}, {"a.toml", Db{Migrate{}}}},
      {{"--config=b.toml", "serve"}, {}, {"b.toml", Serve{}}},
      {{"serve"}, {{"TALDRIN_CONFIG", "/env.toml"}}, {"/env.toml", Serve{}}},
      {{"serve", "-c", "cli.toml"}, {{"TALDRIN_CONFIG", "/env.toml"}}, {"cli.toml", Serve{}}},
      {{"connector", "serve"}, {}, {kDefaultConfig, Connector{ConnectorServe{}}}},
      {{"connector", "enroll", "--connector-url", "http://c"},
       {},
       {kDefaultConfig, Connector{enroll_defaults}}},
      {{"connector", "enroll"},
       {{"TALDRIN_CONNECTOR_URL", "http://c"}},
       {kDefaultConfig, Connector{enroll_defaults}}},
      {{"connector", "enroll", "--connector-url=http://x", "--token-file", "t", "--out", "o"},
       {{"TALDRIN_CONNECTOR_URL", "http://c"}},
       {kDefaultConfig, Connector{Enroll{"http://x", "t", "o"}}}},
      {{"db", "backup", "--to", "dump.bin"}, {}, {kDefaultConfig, Db{Backup{"dump.bin", {}}}}},
      {{"db", "backup", "--encrypt-to", "age1b", "--to", "d", "--encrypt-to=age1a"},
       {},
       {kDefaultConfig, Db{Backup{"d", {"age1b", "age1a"}}}}},
      {{"db", "restore", "dump.bin"}, {}, {kDefaultConfig, Db{Restore{"dump.bin"}}}},
      // Paths are kept as written; after "--" a dash starts no option.
      {{"db", "restore", "--", "-odd name"}, {}, {kDefaultConfig, Db{Restore{"-odd name"}}}},
      {{"catalog", "import", "../b.tar"}, {}, {kDefaultConfig, Catalog{Import{"../b.tar"}}}},
      {{"secrets", "export-key"}, {}, {kDefaultConfig, Secrets{ExportKey{}}}},
      {{"secrets", "rotate-key"}, {}, {kDefaultConfig, Secrets{RotateKey{false, std::nullopt}}}},
      {{"init", "--tenant="}, {}, {kDefaultConfig, Init{"", false, "admin", std::nullopt}}},
      {{"secrets", "rotate-key", "--add-only", "--tenant", "acme"},
       {},
       {kDefaultConfig, Secrets{RotateKey{true, "acme"}}}},
  };
  for (const auto& c : cases) {
    std::string line;
    // Used in failure messages only. The arguments are joined without quotes, so "-odd name" reads
    // like two arguments and an empty one shows as an extra space.
    for (const auto& a : c.args) line += a + " ";
    auto result = parse(c.args, c.env);
    const Cli* cli = std::get_if<Cli>(&result);
    // Has to be an ASSERT, as the next check dereferences the pointer. The streamed text is
    // evaluated only when the assertion fails, which is when the variant holds a CliExit;
    // evaluated for a good row, std::get would throw.
    ASSERT_NE(cli, nullptr) << line << "\n" << std::get<CliExit>(result).err;
    EXPECT_EQ(*cli, c.expected) << line;
  }
}

// One wrong command line and the two parts of its error text that vary. The fixed frame around
// them is added in the loop below, so a row holds neither the "error: " prefix nor the closing
// hint.
struct ErrorCase {
  std::vector<std::string> args;
  Env env;
  std::string message;  // the line after "error: "
  // Usage of the deepest command reached before the error: `connector run` expects that of
  // `connector`, while `frobnicate`, which reaches no command, expects the top-level one.
  std::string usage;
};

// Wrong command lines give status 2, with the whole text on the error side.
TEST(CliParse, UsageErrorsExitWithStatusTwo) {
  // Some rows hold rules that are easy to lose. A word that looks like an option is not taken as a
  // value, so `--tenant --print-key` lacks its value. Repeats of the global option are counted
  // across levels, so `-c a serve -c b` is refused although each level sees it once. A flag takes
  // no value, not even by `=`. A variable set to the empty text does not satisfy a required
  // option.
  const std::vector<ErrorCase> cases = {
      {{"connector", "run"},
       {},
       "unrecognized subcommand 'run'",
       "taldrin connector [OPTIONS] <COMMAND>"},
      {{"frobnicate"}, {}, "unrecognized subcommand 'frobnicate'", "taldrin [OPTIONS] <COMMAND>"},
      {{"connector", "enroll"},
       {},
       "the following required arguments were not provided:\n"
       "  --connector-url <CONNECTOR_URL>",
       "taldrin connector enroll [OPTIONS] --connector-url <CONNECTOR_URL>"},
      {{"connector", "enroll"},
       {{"TALDRIN_CONNECTOR_URL", ""}},
       "the following required arguments were not provided:\n"
       "  --connector-url <CONNECTOR_URL>",
       "taldrin connector enroll [OPTIONS] --connector-url <CONNECTOR_URL>"},
      {{"db", "backup"},
       {},
       "the following required arguments were not provided:\n  --to <TO>",
       "taldrin db backup [OPTIONS] --to <TO>"},
      {{"db", "restore"},
       {},
       "the following required arguments were not provided:\n  <FILE>",
       "taldrin db restore [OPTIONS] <FILE>"},
      {{"catalog", "import"},
       {},
       "the following required arguments were not provided:\n  <FILE>",
       "taldrin catalog import [OPTIONS] <FILE>"},
      {{"db", "restore", "a", "b"},
       {},
       "unexpected argument 'b' found",
       "taldrin db restore [OPTIONS] <FILE>"},
      {{"serve", "--bogus"}, {}, "unexpected argument '--bogus' found", "taldrin serve [OPTIONS]"},
      {{"serve", "-x"}, {}, "unexpected argument '-x' found", "taldrin serve [OPTIONS]"},
      // -V belongs to the top level only; parent options stay with the parent.
      {{"db", "-V"}, {}, "unexpected argument '-V' found", "taldrin db [OPTIONS] <COMMAND>"},
      {{"db", "status", "--version"},
       {},
       "unexpected argument '--version' found",
       "taldrin db status [OPTIONS]"},
      {{"init", "--no-migrate"},
       {},
       "unexpected argument '--no-migrate' found",
       "taldrin init [OPTIONS]"},
      {{"init", "--tenant"},
       {},
       "a value is required for '--tenant <TENANT>' but none was supplied",
       "taldrin init [OPTIONS]"},
      {{"init", "--tenant", "--print-key"},
       {},
       "a value is required for '--tenant <TENANT>' but none was supplied",
       "taldrin init [OPTIONS]"},
      {{"serve", "-c"},
       {},
       "a value is required for '--config <CONFIG>' but none was supplied",
       "taldrin serve [OPTIONS]"},
      {{"init", "--tenant", "a", "--tenant", "b"},
       {},
       "the argument '--tenant <TENANT>' cannot be used multiple times",
       "taldrin init [OPTIONS]"},
      {{"-c", "a", "serve", "-c", "b"},
       {},
       "the argument '--config <CONFIG>' cannot be used multiple times",
       "taldrin serve [OPTIONS]"},
      {{"serve", "--no-migrate=yes"},
       {},
       "unexpected value 'yes' for '--no-migrate' found; no more were expected",
       "taldrin serve [OPTIONS]"},
      {{"db", "backup", "--to", "x", "extra"},
       {},
       "unexpected argument 'extra' found",
       "taldrin db backup [OPTIONS] --to <TO>"},
      // A file path cannot be empty; other texts can.
      {{"db", "backup", "--to="},
       {},
       "a value is required for '--to <TO>' but none was supplied",
       "taldrin db backup [OPTIONS] --to <TO>"},
      {{"db", "restore", ""},
       {},
       "a value is required for '<FILE>' but none was supplied",
       "taldrin db restore [OPTIONS] <FILE>"},
      {{"serve", "--config", ""},
       {},
       "a value is required for '--config <CONFIG>' but none was supplied",
       "taldrin serve [OPTIONS]"},
      {{"help", "db", "nope"},
       {},
       "unrecognized subcommand 'nope'",
       "taldrin db [OPTIONS] <COMMAND>"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto result = parse(c.args, c.env);
    const CliExit* exit = std::get_if<CliExit>(&result);
    ASSERT_NE(exit, nullptr) << line;
    EXPECT_EQ(exit->status, 2) << line;
    EXPECT_EQ(exit->out, "") << line;
    // The text is compared whole, blank lines included. For `serve -x` it is "error: unexpected
    // argument '-x' found", an empty line, "Usage: taldrin serve [OPTIONS]", another empty line
    // and the hint.
    EXPECT_EQ(exit->err, "error: " + c.message + "\n\nUsage: " + c.usage +
                             "\n\nFor more information, try '--help'.\n")
        << line;
  }
}

// A line that stops at a group such as `db` gets the same text as `help db`, but on the error side
// and with status 2, so a script does not take it for success.
TEST(CliParse, StoppingAtACommandThatNeedsASubcommandPrintsItsHelpAsAnError) {
  // The first element spells out its type because the loop deduces the element type from it; a
  // bare {"db"} gives the compiler nothing to deduce from.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"db"},
                                               {"connector"},
                                               {"catalog"},
                                               {"secrets"},
                                               {"-c", "x.toml"}}) {
    auto result = parse(args);
    const CliExit* exit = std::get_if<CliExit>(&result);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 2);
    EXPECT_EQ(exit->out, "");
    std::vector<std::string_view> path;
    // The row that starts with "-c" names no command, so its path stays empty and the program's
    // own help is expected. In the other rows with arguments the first one is the command.
    if (!args.empty() && args[0] != "-c") path.push_back(args[0]);
    EXPECT_EQ(exit->err, *help_text_of(path));
  }
}

// Help or version that was asked for is a success: status 0, the text on the output side and
// nothing on the error side.
TEST(CliParse, HelpAndVersionGoToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string_view> help_of;  // empty with version = true
    bool version = false;
  };
  // The same help can be reached by a flag, by `help` before the command or by `help` inside a
  // group; `db help backup` and `help db backup` must agree. The version rows leave the path empty
  // and set the flag instead.
  const std::vector<Case> cases = {
      {{"--help"}, {}},
      {{"-h"}, {}},
      {{"help"}, {}},
      {{"-V"}, {}, true},
      {{"--version"}, {}, true},
      {{"db", "--help"}, {"db"}},
      {{"help", "db"}, {"db"}},
      {{"db", "help"}, {"db"}},
      {{"db", "help", "backup"}, {"db", "backup"}},
      {{"help", "db", "backup"}, {"db", "backup"}},
      // Help is answered where it appears, before required arguments are checked.
      {{"db", "backup", "-h"}, {"db", "backup"}},
      {{"connector", "enroll", "--help"}, {"connector", "enroll"}},
      {{"serve", "-c", "x", "--help"}, {"serve"}},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    const CliExit* exit = std::get_if<CliExit>(&result);
    ASSERT_NE(exit, nullptr) << c.args[0];
    EXPECT_EQ(exit->status, 0);
    EXPECT_EQ(exit->err, "");
    // The reference text comes from `taldrin help <path>`, so this proves that the spellings
    // agree, not what the text says. For a version row the conditional never asks for help.
    EXPECT_EQ(exit->out, c.version ? cli_version_text() : *help_text_of(c.help_of));
  }
}

// The layout is part of the expectation. Descriptions start two columns after the longest entry:
// `connector` has 9 characters, so `init` is followed by 7 spaces. A longer command or option name
// would shift every line of its block.
TEST(CliHelp, TopLevelHelp) {
  EXPECT_EQ(*help_text_of({}),
            "Control plane for telemetry agents\n"
            "\n"
            "Usage: taldrin [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  init       Initialise: secret key, database, the tenant (self-hosted) and the "
            "break-glass admin\n"
            "  serve      Run the server\n"
            "  connector  The Kubernetes connector of a namespace (docs/connector.md), "
            "configured by the environment its chart sets\n"
            "  db         Database migrations, backup and restore\n"
            "  catalog    Import a catalog bundle\n"
            "  secrets    Deployment key handling\n"
            "  help       Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -c, --config <CONFIG>  Configuration file [env: TALDRIN_CONFIG] [default: "
            "/etc/taldrin/taldrin.toml]\n"
            "  -h, --help             Print help\n"
            "  -V, --version          Print version\n");
}

// Options without a short form are indented to line up with the long names after `-c, `. The
// command's own options come first, then the global one and help; there is no version entry, since
// that option exists at the top level only.
TEST(CliHelp, SubcommandHelpShowsArgumentsDefaultsAndVariables) {
  // The vector has to be named because a span cannot be made from a braced list of names here. The
  // temporary lives until the end of the full expression, long enough for the call.
  EXPECT_EQ(*help_text_of(std::vector<std::string_view>{"init"}),
            "Initialise: secret key, database, the tenant (self-hosted) and the break-glass "
            "admin\n"
            "\n"
            "Usage: taldrin init [OPTIONS]\n"
            "\n"
            "Options:\n"
            "      --tenant <TENANT>                            Slug of the installation's tenant "
            "[default: default]\n"
            "      --print-key                                  Print the secret key for "
            "TALDRIN_SECRET_KEY instead of writing the key file\n"
            "      --admin <ADMIN>                              Username of the local break-glass "
            "admin [default: admin]\n"
            "      --admin-password-file <ADMIN_PASSWORD_FILE>  Take the break-glass admin's "
            "password from this file (a mounted Secret) instead of generating and printing "
            "one [env: TALDRIN_INIT_ADMIN_PASSWORD_FILE]\n"
            "  -c, --config <CONFIG>                            Configuration file [env: "
            "TALDRIN_CONFIG] [default: /etc/taldrin/taldrin.toml]\n"
            "  -h, --help                                       Print help\n");
}

TEST(CliHelp, EveryCommandHasItsDescriptionAndUsage) {
  struct Case {
    std::vector<std::string_view> path;
    // For `catalog import`, which has no description, the help opens directly with its usage line,
    // so that line is expected here.
    std::string first_line;
    std::string usage;
  };
  const std::vector<Case> cases = {
      {{"serve"}, "Run the server", "taldrin serve [OPTIONS]"},
      {{"connector", "serve"},
       "Run the connector: relay, enrollment of pods, reports, sessions",
       "taldrin connector serve [OPTIONS]"},
      {{"connector", "enroll"},
       "In a Vector pod's init container: enroll the pod at the connector with its projected "
       "service-account token and write its bootstrap",
       "taldrin connector enroll [OPTIONS] --connector-url <CONNECTOR_URL>"},
      {{"db", "status"},
       "List applied, pending and unknown migrations; fails if this binary must not run "
       "against the database",
       "taldrin db status [OPTIONS]"},
      {{"db", "restore"},
       "Restore a dump into an empty database (service stopped), without migrating it first",
       "taldrin db restore [OPTIONS] <FILE>"},
      {{"catalog", "import"},
       "Usage: taldrin catalog import [OPTIONS] <FILE>",
       "taldrin catalog import [OPTIONS] <FILE>"},
      {{"secrets", "export-key"},
       "Print the current deployment key once and record the export",
       "taldrin secrets export-key [OPTIONS]"},
      {{"secrets", "rotate-key"},
       "Add a deployment key and re-wrap all data keys, or rotate one tenant's data key",
       "taldrin secrets rotate-key [OPTIONS]"},
  };
  for (const auto& c : cases) {
    auto help = help_text_of(c.path);
    ASSERT_TRUE(help);
    EXPECT_EQ(help->substr(0, help->find('\n')), c.first_line);
    // The line break in the search text pins the end of the usage line. Without it "taldrin
    // connector enroll [OPTIONS]" would also match a line that goes on with a required option.
    EXPECT_NE(help->find("Usage: " + c.usage + "\n"), std::string::npos) << *help;
    EXPECT_EQ(help->find("--version"), std::string::npos);
  }
  // Checked in parts, each with the variable or default shown in brackets, so that the column
  // layout is left to the two full-text tests above.
  auto enroll = *help_text_of(std::vector<std::string_view>{"connector", "enroll"});
  for (const char* part :
       {"--connector-url <CONNECTOR_URL>  The connector's URL in the namespace [env: "
        "TALDRIN_CONNECTOR_URL]\n",
        "The projected token (audience `taldrin-connector`) [default: "
        "/var/run/secrets/taldrin/token]\n",
        "Where Vector reads its bootstrap [default: /etc/vector/bootstrap.toml]\n"})
    EXPECT_NE(enroll.find(part), std::string::npos) << part;
  auto rotate = *help_text_of(std::vector<std::string_view>{"secrets", "rotate-key"});
  // The nine spaces are the computed column: `--tenant <TENANT>` has 17 characters and two more
  // follow, while `--add-only` has 10, which leaves 9.
  EXPECT_NE(rotate.find("--add-only         Only add the new key to the keyring (distribute "
                        "it first in HA)\n"),
            std::string::npos)
      << rotate;
  EXPECT_NE(help_text_of(std::vector<std::string_view>{"serve"})
                ->find("Refuse to start on pending migrations instead of applying them "
                       "(deployments that run `db migrate` first)"),
            std::string::npos);
  // `connector` has no subcommand `run`, so `help connector run` exits with status 2 and the
  // helper gives nullopt.
  EXPECT_FALSE(help_text_of(std::vector<std::string_view>{"connector", "run"}));
}

// The release is spelled out here, so this text has to change together with the program's version.
TEST(CliVersion, ReleaseAndShortRevision) {
  std::string revision(source_revision());
  // The full revision must have 40 characters, of which the version text shows the first 12. The
  // ASSERT stops the test before a shorter one is cut.
  ASSERT_EQ(revision.size(), 40u);
  EXPECT_EQ(cli_version_text(), "taldrin 1.0.0-rc.9 (" + revision.substr(0, 12) + ")\n");
}

}  // namespace
}  // namespace td::taldrin
