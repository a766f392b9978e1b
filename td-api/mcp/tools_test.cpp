// The MCP tool table, the argument checks of command tools, the tool
// result's cap and the shaping of tool arguments.

#include "td-api/mcp/tools.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "td-api/mcp/workcopy.hpp"

namespace td::api::mcp {
namespace {

namespace json = boost::json;
using commands::CommandEffect;

// A Boost.JSON object iterates in insertion order, so comparing this list with an expected one
// checks the order of the members as well as their names.
std::vector<std::string> keys(const json::object& object) {
  std::vector<std::string> out;
  for (const auto& kv : object) out.emplace_back(kv.key());
  return out;
}

// The command paths a tool's description lists.
std::vector<std::string> listed_commands(std::string_view tool) {
  std::vector<std::string> out;
  // command_tool_for returns an optional, and an empty one equals no tool name, so commands that
  // belong to no tool drop out here. The result keeps registry order, which the exact comparisons
  // below depend on.
  for (const auto& spec : list_command_specs())
    if (command_tool_for(spec.name, spec.effect) == tool) out.push_back(spec.name);
  return out;
}

TEST(McpTools, TheTableHoldsTheEightToolsWithTheirMembersInOrder) {
  const auto doc = describe_mcp_tools();
  // Fatal on a mismatch, because the lines below read "tools" without checking for it again.
  ASSERT_EQ(keys(doc.as_object()), std::vector<std::string>{"tools"});
  const auto& tools = doc.at("tools").as_array();
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.emplace_back(tool.at("name").as_string());
    EXPECT_EQ(keys(tool.as_object()),
              (std::vector<std::string>{"name", "title", "description", "inputSchema", "annotations"}));
    const auto& schema = tool.at("inputSchema").as_object();
    const bool has_required = schema.contains("required");
    // spec_list is the one tool whose schema has no "required" member at all, rather than an empty
    // array. names.back() is the name pushed for this same tool a few lines up.
    EXPECT_EQ(has_required, names.back() != "spec_list") << names.back();
    const std::vector<std::string> with = {"type", "properties", "required", "additionalProperties"};
    const std::vector<std::string> without = {"type", "properties", "additionalProperties"};
    EXPECT_EQ(keys(schema), has_required ? with : without);
    EXPECT_EQ(schema.at("additionalProperties"), false);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"taldrin_read", "taldrin_stage", "taldrin_run",
                                             "spec_list", "spec_read", "spec_write",
                                             "telegraf_parse", "vector_vrl"}));

  // The indices here follow the name order checked just above: 1 is taldrin_stage, 2 taldrin_run,
  // 5 spec_write, 6 telegraf_parse and 7 vector_vrl. Comparing serialised text pins member order
  // and wording too, so any edit to a description quoted here needs the same edit in the test.
  EXPECT_EQ(json::serialize(tools[1].at("annotations")),
            R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
  EXPECT_EQ(json::serialize(tools[2].at("annotations")),
            R"({"readOnlyHint":false,"destructiveHint":false,"openWorldHint":true})");
  EXPECT_EQ(json::serialize(tools[0].at("inputSchema")),
            R"({"type":"object","properties":{"args":{"type":"array","items":{"type":"string"},)"
            R"("description":"The command and its arguments, e.g. [\"agents\", \"--health\", \"failed\"]."},)"
            R"("change_set":{"type":"string","description":"A draft change set (number, CS-n or id) to work on."}},)"
            R"("required":["args"],"additionalProperties":false})");
  EXPECT_EQ(json::serialize(tools[5].at("inputSchema").at("properties").at("files")),
            R"({"type":"array","items":{"type":"object","properties":{"path":{"type":"string"},)"
            R"("content":{"type":["string","null"],"description":"The whole file; null deletes it."}},)"
            R"("required":["path","content"]}})");
  // An empty schema under "items" accepts any JSON value, so an event may have whatever shape the
  // caller sends.
  EXPECT_EQ(json::serialize(tools[7].at("inputSchema").at("properties").at("events")),
            R"({"type":"array","items":{}})");
  EXPECT_EQ(json::serialize(tools[6].at("inputSchema").at("required")),
            R"(["telegraf_version","parser","config_toml","samples"])");

  // A command tool's description: the summary, then its command lines.
  const std::string description(tools[1].at("description").as_string());
  EXPECT_TRUE(description.starts_with("Validates, submits for review or reverts through a change set."));
  // The blank line ends the summary, and the first listed command is changeset submit, the same
  // one that heads the stage list in the next test. Reordering the registry can therefore break
  // both.
  const auto commands_at = description.find("\n\nCommands:\n- changeset submit");
  EXPECT_NE(commands_at, std::string::npos) << description;
  EXPECT_FALSE(description.ends_with("\n"));
}

TEST(McpTools, EachCommandBelongsToOneToolByItsEffect) {
  // These lists are compared whole and in registry order. A new command whose effect maps to one
  // of these tools fails the test until it is added here at its place.
  EXPECT_EQ(listed_commands(TOOL_STAGE),
            (std::vector<std::string>{"changeset submit", "changeset validate", "changeset revert"}));
  EXPECT_EQ(listed_commands(TOOL_RUN),
            (std::vector<std::string>{"agent tap", "test try", "test explore start",
                                      "test explore do", "test explore snapshot",
                                      "test explore stop", "suite run", "suite cancel",
                                      "monitor run"}));
  const auto read = listed_commands(TOOL_READ);
  // The read tool has too many commands to spell out, so the total is pinned together with a few
  // names that must or must not appear. A command added to or removed from this tool changes the
  // number.
  EXPECT_EQ(read.size(), 81u);
  for (const auto* absent : {"login", "spec pull", "telegraf-parse", "mib", "context list"})
    EXPECT_EQ(std::count(read.begin(), read.end(), absent), 0) << absent;
  // A count of exactly one also catches a command that is registered twice.
  for (const auto* present : {"status", "diff", "changeset list", "platform audit"})
    EXPECT_EQ(std::count(read.begin(), read.end(), present), 1) << present;

  // The effect is handed in by each case instead of being looked up, so path and effect can be
  // varied apart from the registry.
  struct Case {
    std::string path;
    CommandEffect effect;
    std::optional<std::string_view> tool;
  };
  // The effect alone does not decide. hosts and login are both given remote_read, yet only hosts
  // gets a tool; diff and vector-vrl differ in the same way under local_read, and so do suite run
  // and context use under remote_run.
  for (const auto& c : std::vector<Case>{
           {"login", CommandEffect::remote_read, std::nullopt},
           {"spec pull", CommandEffect::remote_read, std::nullopt},
           {"context use", CommandEffect::remote_run, std::nullopt},
           {"diff", CommandEffect::local_read, TOOL_READ},
           {"status", CommandEffect::local_read, TOOL_READ},
           {"vector-vrl", CommandEffect::local_read, std::nullopt},
           {"import telegraf", CommandEffect::local_stage, std::nullopt},
           {"hosts", CommandEffect::remote_read, TOOL_READ},
           {"changeset merge", CommandEffect::remote_write, std::nullopt},
           {"changeset submit", CommandEffect::remote_stage, TOOL_STAGE},
           {"suite run", CommandEffect::remote_run, TOOL_RUN}}) {
    EXPECT_EQ(command_tool_for(c.path, c.effect), c.tool) << c.path;
  }

  commands::CommandSpec spec;
  // The program name is stripped as often as it leads the usage text, here twice. The empty about
  // text still leaves the colon and blank at the end of the line.
  spec.usage = "taldctl taldctl hosts [OPTIONS]";
  EXPECT_EQ(format_command_line(spec), "- hosts [OPTIONS]: ");
  // Here the program name stands in the middle, so it is kept: only leading occurrences go.
  spec.usage = "other taldctl x";
  spec.about = "Does x.";
  EXPECT_EQ(format_command_line(spec), "- other taldctl x: Does x.");
}

TEST(McpTools, ArgumentsAreCheckedAgainstTheRefusedOptionsAndThePathRule) {
  const std::string mcp = " is not available over MCP";
  const std::string tree = ": paths are relative to the change set's spec tree";
  struct Case {
    std::optional<std::string> path;
    std::string argument;
    std::string refusal;  // "" when accepted
  };
  // Option names are compared whole, after cutting at "=", so --filename passes although --file is
  // refused. --test depends on the command: suite run and monitor list accept it, while test list
  // and an unresolved path refuse it. In a path only a component that is exactly ".." counts, so
  // "a..b" and "...x" pass but "a/.." does not. A refused option is quoted without its value, a
  // refused path with the whole argument.
  const std::vector<Case> cases = {
      {"agents", "--file=spec.toml", "--file" + mcp},
      {"agents", "--out=report.json", "--out" + mcp},
      {"spec pull", "--out", "--out" + mcp},
      {"agents", "--filename", ""},
      {"suite run", "--test", ""},
      {"monitor list", "--test=smoke", ""},
      {"test list", "--test", "--test" + mcp},
      {std::nullopt, "--test", "--test" + mcp},
      {"diff", "", ""},
      {"diff", ".", ""},
      {"diff", "./x", ""},
      {"diff", "a..b", ""},
      {"diff", "...x", ""},
      {"diff", "..", ".." + tree},
      {"diff", "../x", "../x" + tree},
      {"diff", "a/../b", "a/../b" + tree},
      {"diff", "a/..", "a/.." + tree},
      {"diff", "/etc", "/etc" + tree},
      {"diff", "~/x", "~/x" + tree},
      {"agents", "-o", ""},
      {"agents", "json", ""},
      // Values joined with "=" are paths too.
      {"suite run", "--files=/etc/passwd", "--files=/etc/passwd" + tree},
      {"suite run", "--report=../x.html", "--report=../x.html" + tree},
      {"suite run", "--report=x.html", ""},
      {"agents", "--selector=a=b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    // An accepted argument gives no text, which value_or turns into the empty refusal of the
    // table.
    EXPECT_EQ(check_command_argument(c.path, c.argument).value_or(""), c.refusal);
  }
}

TEST(McpTools, CommandPathsComeFromTheGrammar) {
  using Args = std::vector<std::string>;
  // The words of a nested command are joined by one blank, and the option with its value leaves no
  // trace in the path.
  EXPECT_EQ(resolve_command_path(Args{"changeset", "submit", "-m", "x"}), "changeset submit");
  EXPECT_EQ(resolve_command_path(Args{"agents"}), "agents");
  EXPECT_EQ(resolve_command_path(Args{"agents", "--output", "json"}), "agents");
  // An unknown command, a help request and an unknown option all give none, so a caller cannot
  // tell them apart from this result alone.
  EXPECT_EQ(resolve_command_path(Args{"nope"}), std::nullopt);
  EXPECT_EQ(resolve_command_path(Args{"agents", "--help"}), std::nullopt);
  EXPECT_EQ(resolve_command_path(Args{"agents", "--bogus"}), std::nullopt);
}

TEST(McpTools, TheResultCutsLongTextsAtACharacterBoundary) {
  const auto text_of = [](const json::value& result) {
    return std::string(result.at("content").at(0).at("text").as_string());
  };
  EXPECT_EQ(json::serialize(tool_text_result("", false)),
            R"({"content":[{"type":"text","text":""}],"isError":false})");
  EXPECT_EQ(tool_text_result("x", true).at("isError"), true);
  // The size is in bytes: one for the line break, three for the ellipsis in UTF-8 and 58 for the
  // rest.
  EXPECT_EQ(TOOL_CUT_NOTE.size(), 62u);

  const std::string exact(100'000, 'a');
  // A text of exactly the limit is returned whole and without the note; the cut starts one byte
  // later.
  EXPECT_EQ(text_of(tool_text_result(exact, false)), exact);
  const auto over = text_of(tool_text_result(std::string(100'001, 'a'), false));
  // The limit covers the kept text and not the note, so a cut result is longer than the limit:
  // 100,000 + 62 bytes.
  EXPECT_EQ(over.size(), 100'062u);
  EXPECT_EQ(over, std::string(100'000, 'a') + std::string(TOOL_CUT_NOTE));
  // A three-byte character on bytes 99,999 to 100,001 goes whole.
  const std::string straddling = std::string(99'999, 'a') + "\u20ac" + "tail";
  // Cutting at 100,000 would leave one byte of the character, so the cut moves back to 99,999 and
  // the result has 100,061 bytes.
  EXPECT_EQ(text_of(tool_text_result(straddling, false)),
            std::string(99'999, 'a') + std::string(TOOL_CUT_NOTE));
}

TEST(McpTools, ArgumentsAreShapedIntoRequestBodies) {
  // The builder takes a pointer to the member, so the parsed value needs a name that outlives the
  // call.
  const auto changes = [](std::string_view text) {
    auto value = json::parse(text);
    return json::serialize(build_spec_write_changes(&value));
  };
  // A null pointer stands for a member that was not sent, and it gives the same empty array as a
  // member of the wrong type.
  EXPECT_EQ(json::serialize(build_spec_write_changes(nullptr)), "[]");
  for (const auto* empty : {"null", "{}", R"("x")"}) EXPECT_EQ(changes(empty), "[]") << empty;
  EXPECT_EQ(changes(R"([{"path":"a.toml"}])"), R"([{"path":"a.toml","content":null}])");
  // Elements that are not objects keep their place as a pair of nulls instead of being dropped, so
  // the output has as many entries as the input.
  EXPECT_EQ(changes(R"(["x",3])"), R"([{"path":null,"content":null},{"path":null,"content":null}])");
  EXPECT_EQ(changes(R"([{"content":"c","path":"p","extra":1}])"), R"([{"path":"p","content":"c"}])");
  // Values of the wrong type are passed on unchanged; the shaping picks and orders members but
  // does not validate them.
  EXPECT_EQ(changes(R"([{"path":[1],"content":{"a":2}}])"), R"([{"path":[1],"content":{"a":2}}])");

  const auto samples = [](std::string_view text) {
    auto value = json::parse(text);
    return json::serialize(build_telegraf_parse_samples(&value));
  };
  EXPECT_EQ(samples("{}"), "[]");
  // Missing, null and empty data all encode to an empty string, while a name of any type is copied
  // and a missing one becomes null. The escaped character is two bytes in UTF-8, C3 A9, hence
  // "w6k=".
  EXPECT_EQ(samples(R"([{"name":"a","data":"hello"},{"name":7},{"data":null},{"data":""},)"
                    R"({"name":"u","data":"\u00e9"}])"),
            R"([{"name":"a","data_b64":"aGVsbG8="},{"name":7,"data_b64":""},)"
            R"({"name":null,"data_b64":""},{"name":null,"data_b64":""},{"name":"u","data_b64":"w6k="}])");

  const json::value arguments = json::parse(R"({"change_set":"","title":"T","n":7})");
  // An empty text counts as not given, and the number below is not converted to text.
  EXPECT_EQ(optional_text_argument(arguments, "change_set"), std::nullopt);
  EXPECT_EQ(optional_text_argument(arguments, "n"), std::nullopt);
  EXPECT_EQ(optional_text_argument(arguments, "missing"), std::nullopt);
  EXPECT_EQ(optional_text_argument(arguments, "title"), "T");
  EXPECT_EQ(optional_text_argument(json::value("x"), "title"), std::nullopt);
}

TEST(McpTools, ErrorsRenderTheirWholeChain) {
  // The outer message comes first and its causes follow in order, joined by a colon and a blank.
  commands::CommandError plain{commands::CommandError::Kind::plain, "outer", {"middle", "inner"}, {}};
  EXPECT_EQ(tool_error_text(plain), "outer: middle: inner");
  commands::ApiError api;
  api.status = 404;
  api.code = "not_found";
  api.title = "Not Found";
  EXPECT_EQ(tool_error_text(commands::api_command_error(api)), "404 Not Found (not_found)");
  api.detail = "no such change set";
  api.code.clear();
  // The detail replaces the title once it is set, and an empty code takes its parentheses with it.
  EXPECT_EQ(tool_error_text(commands::api_command_error(api)), "404 no such change set");
  // Wrapped in context, an API error still reads as its own message.
  EXPECT_EQ(tool_error_text(commands::with_context(commands::api_command_error(api), "host web")),
            "404 no such change set");
  const auto result = tool_error_result(plain);
  EXPECT_EQ(result.at("isError"), true);
}

TEST(McpTools, TheParseSummaryCountsKeysTypesAndErrors) {
  auto results = json::parse(
      R"([{"sample":"a","metrics":[{"name":"m","tags":{"h":"x"},"fields":{"v":1,"s":"t"},"time":"t"}]},)"
      R"({"sample":"b","metrics":[{"name":"m","tags":{"a":"y"},"fields":{"v":1.5},"time":"t"}],"error":"bad"}])");
  const auto read = read_sample_results(&results);
  ASSERT_EQ(read.size(), 2u);
  // Sample b counts both its metric and its error. The keys come out sorted although h was read
  // before a, and v conflicts because it is the integer 1 in one sample and the float 1.5 in the
  // other.
  EXPECT_EQ(json::serialize(api::summarize_parse_results(read)),
            R"({"metrics":2,"tag_keys":["a","h"],"field_keys":["s","v"],)"
            R"("type_conflicts":{"v":["float","integer"]},"errors":1})");
  // One element that does not read empties the whole result; the readable ones are not returned on
  // their own.
  auto unreadable = json::parse(R"([{"sample":"a"},{"line_protocol":null}])");
  EXPECT_TRUE(read_sample_results(&unreadable).empty());
  EXPECT_TRUE(read_sample_results(nullptr).empty());
}

TEST(McpTools, ExitNotesNameCodesThreeToSeven) {
  EXPECT_EQ(exit_note(0), "");
  EXPECT_EQ(exit_note(1), "");
  // The note begins with a line break, so it can be appended directly to a command's output. Codes
  // on either side of the range give an empty text.
  EXPECT_EQ(exit_note(3), "\n(exit 3: the command ran and found problems)");
  EXPECT_EQ(exit_note(7), "\n(exit 7: the suite run still runs)");
  EXPECT_EQ(exit_note(8), "");
}

TEST(McpTools, CaptureKeepsAFewBytesPastTheLimit) {
  CaptureBuffer buffer(10);
  buffer.append("12345");
  // This append crosses the limit, 5 + 8 = 13 bytes, yet text() returns just the first 10, and the
  // later append does not show either.
  buffer.append("67890abc");
  buffer.append("more");
  EXPECT_EQ(buffer.text(), "1234567890");
  CaptureBuffer frozen(100);
  // The byte FF is not valid UTF-8 and comes out as the replacement character. What is appended
  // after freeze() is ignored, even though the buffer has plenty of room.
  frozen.append("a\xff");
  frozen.freeze();
  frozen.append("b");
  EXPECT_EQ(frozen.text(), "a\uFFFD");
}


TEST(McpTools, CommandToolsRefuseBeforeAnythingRuns) {
  // The test never runs this context itself, and the transport gets a null second argument, so the
  // cases are chosen to be answered without a request being served.
  boost::asio::io_context io;
  auto transport = std::make_shared<McpInprocTransport>(io.get_executor(), nullptr, "https://td.example",
                                                        http::Headers{}, core::Uuid{}, std::nullopt);
  // Folds a result into one string, with the prefix taken from isError, so that each case checks
  // the flag and the text together.
  const auto run = [&](std::string_view tool, std::string_view arguments) {
    auto result = run_cli_command_tool(transport, tool, json::parse(arguments));
    EXPECT_TRUE(result) << arguments;
    if (!result) return std::string("failure");
    return std::string(result->at("isError").as_bool() ? "error: " : "ok: ") +
           std::string(result->at("content").at(0).at("text").as_string());
  };
  const std::string no_args = R"(error: args names the command, e.g. ["agents", "--health", "failed"])";
  // A missing args, one that is not an array and an array without a single string all get the same
  // hint.
  EXPECT_EQ(run(TOOL_READ, "{}"), no_args);
  EXPECT_EQ(run(TOOL_READ, R"({"args":"agents"})"), no_args);
  EXPECT_EQ(run(TOOL_READ, R"({"args":[1,true]})"), no_args);
  EXPECT_EQ(run(TOOL_READ, R"({"args":["agents","--out=report.json"]})"),
            "error: --out is not available over MCP");
  EXPECT_EQ(run(TOOL_READ, R"({"args":["diff","/etc/passwd"]})"),
            "error: /etc/passwd: paths are relative to the change set's spec tree");
  EXPECT_EQ(run(TOOL_READ, R"({"args":["login","--server","https://x.example"]})"),
            "error: `login` is not available over MCP");
  EXPECT_EQ(run(TOOL_READ, R"({"args":["changeset","merge","1"]})"),
            "error: `changeset merge` is not available over MCP");
  // A command that exists under another tool is refused with the name of that tool, so the client
  // can repeat the call there.
  EXPECT_EQ(run(TOOL_RUN, R"({"args":["agents"]})"), "error: `agents` is a command of taldrin_read");
  EXPECT_EQ(run(TOOL_READ, R"({"args":["suite","run","x"]})"),
            "error: `suite run` is a command of taldrin_run");
  // resolve_command_path gives none for a help request, but the tool still answers it as a
  // success, as it does for a command group named without a subcommand.
  EXPECT_TRUE(run(TOOL_READ, R"({"args":["agents","--help"]})").starts_with("ok: ")) ;
  EXPECT_TRUE(run(TOOL_READ, R"({"args":["changeset"]})").starts_with("ok: "));
  EXPECT_TRUE(run(TOOL_READ, R"({"args":["--version"]})").starts_with("error: "));
  // The first "error: " comes from the helper above, the second is part of the tool's own text.
  EXPECT_TRUE(run(TOOL_READ, R"({"args":["nope"]})").starts_with("error: error: "));
}

}  // namespace
}  // namespace td::api::mcp
