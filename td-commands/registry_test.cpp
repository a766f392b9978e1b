/*
 * Holds the command registry to the grammar that define_cli_command() builds. The first test
 * checks the fixed effect table by itself; the next ones build specs or the JSON document from the
 * grammar and compare names, classes, usage lines and help word for word. A new or reworded
 * command therefore often needs a change here too, above all in the counts per class. The last
 * test needs no grammar: it converts argument declarations made by hand.
 */
#include "td-commands/registry.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "td-commands/cli.hpp"
#include "td-core/json_write.hpp"

namespace td::commands {
namespace {

TEST(Effects, EveryPathOnceWithItsClass) {
  const auto& table = effects_table();
  // The total is the sum of the class counts below: 7 + 11 + 81 + 3 + 9 + 72 = 183. A new command
  // changes both this number and the count of its class.
  EXPECT_EQ(table.size(), 183u);
  std::set<std::string_view> names;
  std::map<CommandEffect, int> per_class;
  for (const auto& [name, effect] : table) {
    // insert() gives false in second when the path is already in the set, so a path listed twice
    // fails here under its name.
    EXPECT_TRUE(names.insert(name).second) << name;
    ++per_class[effect];
  }
  EXPECT_EQ(per_class[CommandEffect::local_read], 7);
  EXPECT_EQ(per_class[CommandEffect::local_stage], 11);
  EXPECT_EQ(per_class[CommandEffect::remote_read], 81);
  EXPECT_EQ(per_class[CommandEffect::remote_stage], 3);
  EXPECT_EQ(per_class[CommandEffect::remote_run], 9);
  EXPECT_EQ(per_class[CommandEffect::remote_write], 72);
  EXPECT_EQ(effect_of("test try"), CommandEffect::remote_run);
  // The lookup is case-sensitive: a path that is not in the table gives nullopt, not a default
  // class.
  EXPECT_EQ(effect_of("Test try"), std::nullopt);
}

TEST(Registry, EntriesOfTheGrammar) {
  const auto specs = build_command_registry(define_cli_command());
  std::map<std::string, const CommandSpec*> by_name;
  for (const auto& spec : specs) {
    EXPECT_NE(spec.name, "help");
    EXPECT_FALSE(spec.name.ends_with(" help")) << spec.name;
    for (const auto& arg : spec.args) {
      // Arguments shared by the whole command line stay out of the single specs; output, for one,
      // is listed in the document's global_args instead.
      EXPECT_NE(arg.name, "help") << spec.name;
      EXPECT_NE(arg.name, "output") << spec.name;
      EXPECT_NE(arg.name, "context") << spec.name;
    }
    // The map points into specs, which is const and outlives it, so the pointers stay valid for
    // the whole test.
    by_name[spec.name] = &spec;
  }
  // Groups that need a subcommand have no entry; their subcommands do.
  EXPECT_FALSE(by_name.contains("context"));
  EXPECT_FALSE(by_name.contains("platform tenant"));
  // operator[] on a missing key would insert a null pointer, and the next line would dereference
  // it; ASSERT ends the test before that.
  ASSERT_TRUE(by_name.contains("platform tenant delete"));
  EXPECT_EQ(by_name["platform tenant delete"]->effect, CommandEffect::remote_write);
  EXPECT_FALSE(by_name["platform tenant delete"]->assistant);
  ASSERT_TRUE(by_name.contains("login"));
  // A remote read can still be closed to the assistant, as login is.
  EXPECT_EQ(by_name["login"]->effect, CommandEffect::remote_read);
  EXPECT_FALSE(by_name["login"]->assistant);
  EXPECT_EQ(by_name["login"]->usage, "taldctl login [OPTIONS] --server <SERVER>");
  EXPECT_EQ(by_name["context use"]->effect, CommandEffect::local_stage);
  EXPECT_FALSE(by_name["context use"]->assistant);
  EXPECT_TRUE(by_name["tenant show"]->assistant);
  // Entries come in pre-order, so the grammar's first command leads the list.
  EXPECT_EQ(specs.front().name, "login");
}

// The one-line help of a command is its purpose in the table and the
// assistant's registry, nothing more.
TEST(Registry, SuiteCommandsKeepTheirOneLineHelp) {
  const auto specs = build_command_registry(define_cli_command());
  const std::map<std::string, std::string> expected = {
      {"suite list", "Suites of the head revision with their test patterns"},
      {"suite show", "A suite with the tests it resolves to and its latest runs"},
      {"suite run", "Run a suite, or tests named with --test, once; waits and prints each case"},
      {"suite runs", "Suite runs, newest first"},
      {"suite cancel", "Cancel a suite run: queued cases at once, claimed ones by their runners"},
  };
  // Counts the matches, because the loop skips names it does not expect: a suite command missing
  // from the registry would otherwise go unnoticed.
  std::size_t seen = 0;
  for (const auto& spec : specs) {
    auto it = expected.find(spec.name);
    if (it == expected.end()) continue;
    EXPECT_EQ(spec.about, it->second) << spec.name;
    ++seen;
  }
  EXPECT_EQ(seen, expected.size());
}

TEST(Registry, ArgumentSpecsInJson) {
  const auto doc = registry_document(define_cli_command(), false);
  const auto& globals = doc.at("global_args").as_array();
  // Comparing text fixes the order of the members as well as their values. Members without a value
  // are left out, as no_wait below has no short, values or default, but an empty help is still
  // written.
  EXPECT_EQ(core::to_json_text(globals.at(0)),
            R"({"name":"output","long":"output","short":"o","positional":false,"required":false,)"
            R"("takes_value":true,"multiple":false,"values":["table","json"],"default":"table",)"
            R"("help":"Output format: tables for people, or the API response unchanged"})");
  EXPECT_EQ(core::to_json_text(globals.at(1)),
            R"({"name":"no_wait","long":"no-wait","positional":false,"required":false,)"
            R"("takes_value":false,"multiple":false,)"
            R"("help":"Print the operation id instead of waiting for long operations"})");
  for (const auto& command : doc.at("commands").as_array()) {
    if (command.at("name") != "context use") continue;
    EXPECT_EQ(
        core::to_json_text(command),
        R"({"name":"context use","effect":"local-stage","about":"Make a context current",)"
        R"("usage":"taldctl context use [OPTIONS] <NAME>","args":[{"name":"name","positional":true,)"
        R"("required":true,"takes_value":true,"multiple":false,"help":""}],"assistant":false})");
  }
  EXPECT_EQ(doc.at("program"), "taldctl");
}

// An argument is multiple either because it may be repeated (append) or because it takes more than
// one value (max_values of 2). A hidden one gives nullopt instead of a spec.
TEST(Registry, AppendingAndMultiValueArgumentsAreMultiple) {
  ArgDecl append = option("param", "K=V", "repeatable");
  append.action = ArgAction::append;
  ArgDecl pair = option("range", "N", "");
  pair.max_values = 2;
  ArgDecl hidden = option("secret", "S", "");
  hidden.hidden = true;
  EXPECT_TRUE(arg_spec_from_arg(append)->multiple);
  EXPECT_TRUE(arg_spec_from_arg(pair)->multiple);
  EXPECT_FALSE(arg_spec_from_arg(option("one", "O", ""))->multiple);
  EXPECT_FALSE(arg_spec_from_arg(hidden));
}

}  // namespace
}  // namespace td::commands
