/*
 * Feeds command lines to the tool's own command tree and checks the two ways parsing can end:
 * matches to read values from, or a stop with its kind and text. The helper below puts a program
 * name before the words, builds and finishes the tree anew for each call and answers variable
 * lookups from a map, so the real environment plays no part. Refusals and help pages run through a
 * table of cases; the later tests look closer at similar-value tips, bytes that are not UTF-8,
 * global options and negative numbers. One check builds a tiny tree of its own, because it needs
 * two values that are equally close to the wrong one.
 */
#include "td-commands/grammar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-commands/cli.hpp"

namespace td::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

ParseOutcome parse(std::vector<std::string> words, std::map<std::string, std::string> env = {}) {
  // The parser expects the program name first, so {"context", "use"} becomes {"whatever-name",
  // "context", "use"}. The name differs from the root's on purpose: a text that took it from the
  // words instead of the tree would show it.
  words.insert(words.begin(), "whatever-name");
  // Finishing adds the help flags and the "help" subcommand and copies the globals downwards.
  // Cases such as "help context use" or "context list -ojson" need that done before their words
  // are parsed.
  return parse_command_line(finish_command(define_cli_command()), words,
                            [env](const std::string& name) -> std::optional<std::string> {
                              auto it = env.find(name);
                              // A name not in the map counts as unset, which differs from one
                              // mapped to an empty text: that one is returned as a value.
                              if (it == env.end()) return std::nullopt;
                              return it->second;
                            });
}

// One command line that must not lead to a command, with the stop expected for it. The name
// becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct StopCase {
  const char* name;
  // Without the program name, which the helper adds.
  std::vector<std::string> words;
  ParseStop::Kind kind;
  std::string starts;  // the text begins with this
  // Left empty when the beginning says enough: every text contains the empty one, so the check
  // then passes by itself.
  std::string holds;   // and holds this
};

class ParseStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(ParseStops, HelpVersionAndUsageErrors) {
  const auto& c = GetParam();
  auto outcome = parse(c.words);
  // Ends the test here if parsing succeeded, since the lines below read through the optional and
  // must not do so when it is empty.
  ASSERT_TRUE(outcome.stop);
  // The text alone can't tell a requested help page from one shown because nothing was given. The
  // kind can, and it decides between output stream with status 0 and error stream with status 2.
  EXPECT_EQ(outcome.stop->kind, c.kind);
  EXPECT_THAT(outcome.stop->text, StartsWith(c.starts));
  EXPECT_THAT(outcome.stop->text, HasSubstr(c.holds));
  // An escape followed by a bracket starts a terminal colour or style sequence; the stop's text
  // has to be plain.
  EXPECT_THAT(outcome.stop->text, ::testing::Not(HasSubstr("\x1b[")));
  EXPECT_THAT(outcome.stop->text, ::testing::Not(HasSubstr("whatever-name")));
}

// Close pairs mark the borders between rules. "context" alone gives the help page, yet as a usage
// error, while "context --no-wait" has been given something and gets the one-line refusal for the
// missing subcommand. Likewise "-V" works on the root but is an unexpected argument after
// "context".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseStops,
    ::testing::Values(
        StopCase{"Version", {"--version"}, ParseStop::Kind::version, "taldctl 1.0.0-rc.9\n", ""},
        StopCase{"ShortVersion", {"-V"}, ParseStop::Kind::version, "taldctl 1.0.0-rc.9\n", ""},
        StopCase{"VersionOnlyOnTheRoot",
                 {"context", "-V"},
                 ParseStop::Kind::usage,
                 "error: unexpected argument '-V' found",
                 "For more information, try '--help'."},
        StopCase{"Help",
                 {"--help"},
                 ParseStop::Kind::help,
                 "Command-line client of the Taldrin management API\n",
                 "Usage: taldctl"},
        StopCase{"HelpCommand",
                 {"help", "context", "use"},
                 ParseStop::Kind::help,
                 "Make a context current\n",
                 "Usage: taldctl context use"},
        StopCase{"SubcommandHelp",
                 {"context", "--help"},
                 ParseStop::Kind::help,
                 "List or switch contexts\n",
                 "  list  List contexts"},
        StopCase{"NothingShowsTheHelpAsAnError",
                 {},
                 ParseStop::Kind::usage,
                 "Command-line client of the Taldrin management API\n",
                 "Commands:"},
        StopCase{"GroupAloneShowsItsHelp",
                 {"context"},
                 ParseStop::Kind::usage,
                 "List or switch contexts\n",
                 "Usage: taldctl context"},
        StopCase{"OptionsButNoSubcommand",
                 {"--output", "json"},
                 ParseStop::Kind::usage,
                 "error: 'taldctl' requires a subcommand but one was not provided",
                 ""},
        StopCase{"GroupWithOptionsButNoSubcommand",
                 {"context", "--no-wait"},
                 ParseStop::Kind::usage,
                 "error: 'taldctl context' requires a subcommand but one was not provided",
                 ""},
        StopCase{"UnknownOption",
                 {"--bogus"},
                 ParseStop::Kind::usage,
                 "error: unexpected argument '--bogus' found",
                 ""},
        StopCase{"UnknownSubcommand",
                 {"contxt"},
                 ParseStop::Kind::usage,
                 "error: unrecognized subcommand 'contxt'",
                 ""},
        StopCase{"MissingPositional",
                 {"context", "use"},
                 ParseStop::Kind::usage,
                 "error: the following required arguments were not provided:\n  <NAME>",
                 ""},
        StopCase{"ExtraPositional",
                 {"context", "use", "a", "b"},
                 ParseStop::Kind::usage,
                 "error: unexpected argument 'b' found",
                 ""},
        StopCase{"MissingRequiredOption",
                 {"login"},
                 ParseStop::Kind::usage,
                 "error: the following required arguments were not provided:\n  --server <SERVER>",
                 ""},
        StopCase{"OptionTwice",
                 {"login", "--server", "a", "--server=b"},
                 ParseStop::Kind::usage,
                 "error: the argument '--server <SERVER>' cannot be used multiple times",
                 ""},
        StopCase{"MissingValue",
                 {"commands", "--output"},
                 ParseStop::Kind::usage,
                 "error: a value is required for '--output <OUTPUT>' but none was supplied",
                 ""},
        StopCase{"ValueOutsideTheList",
                 {"--output", "JSON", "commands"},
                 ParseStop::Kind::usage,
                 "error: invalid value 'JSON' for '--output <OUTPUT>'\n  [possible values: table, "
                 "json]\n",
                 ""},
        StopCase{"FlagWithValue",
                 {"commands", "--json=yes"},
                 ParseStop::Kind::usage,
                 "error: unexpected value 'yes' for '--json' found",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseCommandLine, RefusedValuesSuggestAClearlySimilarOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"jsn", "\n\n  tip: a similar value exists: 'json'\n"},
      {"tabel", "\n\n  tip: a similar value exists: 'table'\n"},
      {"yaml", ""},  // about 0.63 like "table": not enough
      {"JSON", ""},  // matching is case-sensitive
  };
  for (const auto& [value, tip] : cases) {
    auto outcome = parse({"--output", value, "commands"});
    ASSERT_TRUE(outcome.stop) << value;
    // Stops before the newline that follows the list, so that a tip, which starts with its own
    // line breaks, can be appended directly. For "jsn" the expected beginning runs from the
    // refusal through the list to the tip naming 'json'.
    const std::string head = std::string("error: invalid value '") + value +
                             "' for '--output <OUTPUT>'\n  [possible values: table, json]";
    EXPECT_THAT(outcome.stop->text, StartsWith(head + tip)) << value;
    // With an empty tip the check above compares only the head and would still pass if a tip came
    // after it, so its absence needs a check of its own.
    if (*tip == '\0') {
      EXPECT_THAT(outcome.stop->text, ::testing::Not(HasSubstr("tip:")));
    }
  }
  // Equally similar values: the later one is named.
  CommandDecl root = command("t", "");
  ArgDecl mode = option("mode", "MODE", "");
  // "abx" shares its first two letters with both values and differs from each in the last, so
  // neither is closer and only the declared order can decide.
  mode.possible_values = {"abc", "abd"};
  root.args = {mode};
  // The first "t" is the program name. The lookup finds no variable at all, so the outcome depends
  // on the words alone.
  auto tie = parse_command_line(finish_command(root), {"t", "--mode", "abx"},
                                [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(tie.stop);
  EXPECT_THAT(tie.stop->text, HasSubstr("tip: a similar value exists: 'abd'"));
}

// A value that is not UTF-8 is refused by the set it is not in, shown
// lossily; a plain text value that is not UTF-8 is refused as such.
TEST(ParseCommandLine, ValuesThatAreNotUtf8) {
  // The bytes ef bf bd are the UTF-8 form of the replacement character U+FFFD: the single byte ff
  // in "j\xffson" turns into these three in the message. The letter after a hex escape must not be
  // a hex digit, or the compiler would read it as part of the escape.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--output", "j\xffson", "commands"},
       "error: invalid value 'j\xef\xbf\xbdson' for '--output <OUTPUT>'\n"
       "  [possible values: table, json]\n"},
      {{"changeset", "review", "CS", "ok\xff"},
       "error: invalid value 'ok\xef\xbf\xbd' for '<DECISION>'\n"
       "  [possible values: approve, reject, comment]\n"},
      {{"render", "h\xff"}, "error: invalid UTF-8 was detected in one or more arguments\n"},
  };
  for (const auto& [words, starts] : cases) {
    auto outcome = parse(words);
    ASSERT_TRUE(outcome.stop) << starts;
    EXPECT_EQ(outcome.stop->kind, ParseStop::Kind::usage) << starts;
    EXPECT_THAT(outcome.stop->text, StartsWith(starts));
  }
}

TEST(ParseCommandLine, GlobalsAnywhereAndFromTheEnvironment) {
  // The globals come after two levels of subcommands, one as a short option with its value
  // attached, and the context comes from the variable alone.
  auto outcome = parse({"context", "list", "-ojson", "--no-wait"}, {{"TALDCTL_CONTEXT", "prod"}});
  ASSERT_TRUE(outcome.matches);
  // Takes the root's matches, not the leaf's: global values are gathered there even when given
  // behind "list".
  auto global = read_global_options(*outcome.matches);
  ASSERT_TRUE(global);
  EXPECT_TRUE(global->json);
  EXPECT_TRUE(global->no_wait);
  EXPECT_EQ(global->context, "prod");
  EXPECT_EQ(outcome.matches->path(), "context list");

  // Both sources name a context, and the command line wins: "dev" is kept and "prod" from the
  // variable is not used.
  auto chosen = parse({"--context", "dev", "commands"}, {{"TALDCTL_CONTEXT", "prod"}});
  ASSERT_TRUE(chosen.matches);
  auto dev = read_global_options(*chosen.matches);
  EXPECT_EQ(dev->context, "dev");
  EXPECT_FALSE(dev->json);
  EXPECT_FALSE(dev->no_wait);
  // "commands" has a --json flag of its own besides the global --output. Not given, it reads as
  // false.
  EXPECT_FALSE(chosen.matches->leaf().flag("json"));
}

TEST(ParseCommandLine, ValuesReachTheirCommand) {
  auto login = parse({"login", "--ca-cert", "ca.pem", "--server", "https://x", "--name", "prod"});
  ASSERT_TRUE(login.matches);
  EXPECT_EQ(login.matches->sub_name, "login");
  // One subcommand deep, so this is the same object that leaf() would find.
  const Matches& args = *login.matches->sub;
  EXPECT_EQ(args.value("server"), "https://x");
  EXPECT_EQ(args.value("name"), "prod");
  // Values are looked up by id in snake case, so what was given as --ca-cert is found under
  // "ca_cert".
  EXPECT_EQ(args.value("ca_cert"), "ca.pem");

  // After "--" words are no longer read as options. The word starts with the same -o that takes an
  // attached value in "-ojson", so without the separator it would not be a plain name.
  auto use = parse({"context", "use", "--", "-odd-name"});
  ASSERT_TRUE(use.matches);
  EXPECT_EQ(use.matches->leaf().value("name"), "-odd-name");

  auto flags = parse({"commands", "--json", "--assistant"});
  ASSERT_TRUE(flags.matches);
  EXPECT_TRUE(flags.matches->leaf().flag("json"));
  EXPECT_TRUE(flags.matches->leaf().flag("assistant"));
}


// A minus sign and digits is a value, after an option or as a positional,
// and reaches the number's own range check.
TEST(ParseCommandLine, NegativeNumbersAreValues) {
  struct Case {
    std::vector<std::string> words;
    std::string id;
    std::optional<std::string> value;  // none: refused
    // A part of the refusal's text, looked at only when no value is expected.
    std::string message;
  };
  // The bounds are tested from both sides: -2147483648, the smallest 32-bit integer, is taken for
  // --version and one less is refused. -9223372036854775809 is one below the smallest 64-bit
  // integer, so it must be refused without ever being held as a number. "-x" is not a number and
  // leaves --precedence without a value.
  const std::vector<Case> cases = {
      {{"import", "vector", "conf.d", "--precedence", "-17"}, "precedence", "-17", ""},
      {{"import", "vector", "conf.d", "--precedence=-17"}, "precedence", "-17", ""},
      {{"targets", "diff", "set", "-5"}, "version", "-5", ""},
      {{"targets", "show", "set", "--version", "-2147483648"}, "version", "-2147483648", ""},
      {{"targets", "show", "set", "--version", "-2147483649"},
       "version",
       std::nullopt,
       "invalid value '-2147483649' for '--version <VERSION>'"},
      {{"import", "vector", "conf.d", "--precedence", "-9223372036854775809"},
       "precedence",
       std::nullopt,
       "number too small to fit in target type"},
      {{"import", "vector", "conf.d", "--precedence", "-x"},
       "precedence",
       std::nullopt,
       "a value is required for '--precedence <PRECEDENCE>'"},
      // Elsewhere such a word is an option, as any other word with a dash.
      {{"host", "show", "-5"}, "name", std::nullopt, "unexpected argument '-5' found"},
      {{"agent", "quarantine", "h", "--reason", "-5"},
       "reason",
       std::nullopt,
       "a value is required for '--reason <REASON>'"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure by its last word, which is the one under test.
    SCOPED_TRACE(c.words.back());
    auto outcome = parse(c.words);
    if (c.value) {
      // If the words were refused after all, the failure shows the parser's message.
      ASSERT_TRUE(outcome.matches) << (outcome.stop ? outcome.stop->text : "");
      // Matches hold numbers as text, so the comparison is with "-17" as typed. An absent value
      // would compare unequal.
      EXPECT_EQ(outcome.matches->leaf().value(c.id), c.value);
    } else {
      ASSERT_TRUE(outcome.stop);
      EXPECT_EQ(outcome.stop->kind, ParseStop::Kind::usage);
      EXPECT_THAT(outcome.stop->text, HasSubstr(c.message));
    }
  }
}

// The certificate file of a login is a path: any bytes the system passes.
TEST(ParseCommandLine, LoginTakesTheCaCertificateAsAPath) {
  auto login = parse({"login", "--server", "https://x", "--ca-cert", "ca\xff.pem"});
  ASSERT_TRUE(login.matches) << (login.stop ? login.stop->text : "");
  // The byte ff comes back unchanged, neither replaced nor dropped, so the path still names the
  // same file.
  EXPECT_EQ(login.matches->leaf().value("ca_cert"), "ca\xff.pem");
  // The same byte in a text option of the same command is refused, which shows that the kind of
  // the argument decides and not the command.
  auto name = parse({"login", "--server", "https://x", "--name", "ca\xff"});
  ASSERT_TRUE(name.stop);
  EXPECT_EQ(name.stop->kind, ParseStop::Kind::usage);
}


// A value of a fixed set that is not UTF-8 is refused as one of no name:
// the refusal shows it with the invalid bytes replaced and lists the names.
TEST(ParseCommandLine, InvalidUtf8OfAFixedSetNamesTheValueAndTheNames) {
  auto kind = parse({"catalog", "search", "cpu", "--kind", "tele\xffgraf"});
  ASSERT_TRUE(kind.stop);
  EXPECT_EQ(kind.stop->kind, ParseStop::Kind::usage);
  EXPECT_THAT(kind.stop->text,
              StartsWith("error: invalid value 'tele\xef\xbf\xbdgraf' for '--kind <KIND>'\n"
                         "  [possible values: telegraf, elastic-agent, taldrin-agent, vector, "
                         "logstash, alloy]"));
  // The byte fe can't occur in UTF-8, so the whole value is shown as one replacement character.
  // The argument is positional and is therefore named by its value name in angle brackets.
  auto agent = parse({"agent", "enroll", "\xfe", "--token", "t"});
  ASSERT_TRUE(agent.stop);
  EXPECT_THAT(agent.stop->text,
              StartsWith("error: invalid value '\xef\xbf\xbd' for '<AGENT>'\n"
                         "  [possible values: telegraf, vector, logstash, alloy, taldrin-agent]"));
  // A free text that is not UTF-8 is refused as such.
  auto text = parse({"team", "create", "\xff"});
  ASSERT_TRUE(text.stop);
  EXPECT_THAT(text.stop->text, HasSubstr("invalid UTF-8"));
}

}  // namespace
}  // namespace td::commands
