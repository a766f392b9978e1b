/*
 * Runs whole command lines through run_command() with a fake context, whose transport gives
 * prepared answers and whose output and error streams are strings. The parameterized cases cover
 * how an API problem is reported: exit status, what goes to which stream, and the hint for some
 * codes. The tests after them cover failures without an API answer, flags preset by the caller,
 * and the commands listing. Because texts are compared exactly, rewording a message or hint means
 * changing it here too.
 */
#include "td-commands/runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-commands/cli.hpp"
#include "td-commands/registry.hpp"
#include "testing/fake_api_transport.hpp"

namespace td::commands {
namespace {

using td::testing::FakeCommandContext;
using ::testing::HasSubstr;

// Parses words as they would follow the program name. Variables are looked up only in env, so the
// result does not depend on the environment the tests run in. A line that does not parse fails the
// test with the parser's text; the check is not fatal, so an empty Matches is returned to let the
// caller go on.
Matches parse(std::vector<std::string> words, std::map<std::string, std::string> env = {}) {
  words.insert(words.begin(), "taldctl");
  auto outcome = parse_command_line(finish_command(define_cli_command()), words,
                                    [&](const std::string& name) -> std::optional<std::string> {
                                      auto it = env.find(name);
                                      if (it == env.end()) return std::nullopt;
                                      return it->second;
                                    });
  EXPECT_TRUE(outcome.matches) << (outcome.stop ? outcome.stop->text : "");
  return outcome.matches ? *outcome.matches : Matches{};
}

// One answer of the server and what the user should see of it; name becomes the last part of the
// test's name.
struct ProblemCase {
  const char* name;
  std::vector<std::string> words;
  // The HTTP status the fake server answers with, not to be confused with exit_code, the expected
  // result of run_command().
  int status;
  std::string body;
  int exit_code;
  std::string out;
  std::string err;
};

class RunCommandErrors : public ::testing::TestWithParam<ProblemCase> {};

// Output and error stream are compared separately: with JSON output the problem body goes to out,
// while the error line goes to err in either format, so a script can parse out alone.
TEST_P(RunCommandErrors, ReportsTheServersProblem) {
  const auto& c = GetParam();
  FakeCommandContext f;
  f.api->answer(static_cast<std::uint16_t>(c.status), c.body);
  EXPECT_EQ(run_command(parse(c.words), f.ctx), c.exit_code);
  EXPECT_EQ(*f.out, c.out);
  EXPECT_EQ(*f.err, c.err);
}

// A finding as the API sends it; it is printed as "error [spec] a.toml:3: bad (spec.x)", indented
// by two spaces. One case uses it twice to show that each finding gets its line.
const std::string kFinding =
    R"({"level":"spec","severity":"error","code":"spec.x","message":"bad","file":"a.toml","line":3})";

// Here 409 and 422 exit with 3, while 401, 403 and 404 exit with 1. The error line shows the
// detail, or the title when there is none, as in "403 Forbidden", and leaves out the brackets when
// there is no code. The status alone does not decide on a hint: 401 has one for
// auth.unauthenticated but none for auth.mfa, and authz.denied has one for "platform admins only"
// on a platform command but none for "tenant.read denied" on a tenant command. The names have to
// be alphanumeric and unique, as GoogleTest builds test names from them.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunCommandErrors,
    ::testing::Values(
        ProblemCase{"JsonOutputPrintsTheBodyFirst",
                    {"tenant", "show", "--output", "json"},
                    409,
                    R"({"title":"Conflict","detail":"stale","code":"change_set.stale_base"})",
                    3,
                    "{\n  \"title\": \"Conflict\",\n  \"detail\": \"stale\",\n  \"code\": "
                    "\"change_set.stale_base\"\n}\n",
                    "error: 409 stale (change_set.stale_base)\n"},
        ProblemCase{"TableOutputPrintsOnlyTheLine",
                    {"tenant", "show"},
                    403,
                    R"({"title":"Forbidden","code":"auth.forbidden"})",
                    1,
                    "",
                    "error: 403 Forbidden (auth.forbidden)\n"},
        ProblemCase{"DiagnosticsFollowTheLine",
                    {"-o", "table", "tenant", "show"},
                    422,
                    R"({"detail":"2 findings","diagnostics":[)" + kFinding + "," + kFinding + "]}",
                    3,
                    "",
                    "error: 422 2 findings\n  error [spec] a.toml:3: bad (spec.x)\n"
                    "  error [spec] a.toml:3: bad (spec.x)\n"},
        // A token the API no longer takes: what to do follows the line.
        ProblemCase{"UnauthenticatedSaysHowToLogInAgain",
                    {"tenant", "show"},
                    401,
                    R"({"code":"auth.unauthenticated","detail":"missing or invalid credentials: )"
                    R"(the API token expired at 2026-01-02T03:04:05Z"})",
                    1,
                    "",
                    "error: 401 missing or invalid credentials: the API token expired at "
                    "2026-01-02T03:04:05Z (auth.unauthenticated)\n"
                    "log in again: make an API token on https://td.example/, then taldctl login "
                    "--server https://td.example\n"},
        // A platform token used for tenant work: what it is and how to switch.
        ProblemCase{"APlatformTokenForTenantWorkSaysHowToSwitch",
                    {"tenant", "show"},
                    403,
                    R"({"code":"auth.no_tenant",)"
                    R"("detail":"the session is not bound to a tenant; choose one"})",
                    1,
                    "",
                    "error: 403 the session is not bound to a tenant; choose one (auth.no_tenant)\n"
                    "this context's API token is a platform token, for taldctl platform commands "
                    "only; for tenant work switch to a tenant's context (taldctl context list "
                    "shows them, taldctl context use NAME switches), or log in with a tenant's "
                    "API token\n"},
        // Platform work refused to the context's token: which token it takes.
        ProblemCase{"PlatformAdminsOnlySaysWhichTokenPlatformWorkTakes",
                    {"platform", "tenant", "list"},
                    403,
                    R"({"code":"authz.denied","detail":"platform admins only"})",
                    1,
                    "",
                    "error: 403 platform admins only (authz.denied)\n"
                    "platform work takes a platform token: a platform administrator makes one on "
                    "https://td.example/ (Platform tokens), then taldctl login --server "
                    "https://td.example --name platform, and runs the command with taldctl "
                    "--context platform\n"},
        ProblemCase{"OtherDenialsSayNothingMore",
                    {"tenant", "show"},
                    403,
                    R"({"code":"authz.denied","detail":"tenant.read denied"})",
                    1,
                    "",
                    "error: 403 tenant.read denied (authz.denied)\n"},
        // A host the server does not know: its 404, unchanged.
        ProblemCase{"AHostLookupPassesTheServersAnswerThrough",
                    {"agent", "show", "nohost"},
                    404,
                    R"({"status":404,"code":"not_found","detail":"host not found"})",
                    1,
                    "",
                    "error: 404 host not found (not_found)\n"},
        ProblemCase{"OtherRefusalsOfTheCredentialSayNothingMore",
                    {"tenant", "show"},
                    401,
                    R"({"code":"auth.mfa","detail":"no"})",
                    1,
                    "",
                    "error: 401 no (auth.mfa)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCommand, OtherFailuresAndFlags) {
  FakeCommandContext f;
  for (int i = 0; i < 3; ++i)
    f.api->fail("no server: run `taldctl login --server URL`, or set TALDCTL_SERVER");
  // The transport fails before there is an answer, so there is no status or code to show: the
  // message follows "error: " directly and the exit status is 1.
  EXPECT_EQ(run_command(parse({"tenant", "show"}), f.ctx), 1);
  EXPECT_EQ(*f.err, "error: no server: run `taldctl login --server URL`, or set TALDCTL_SERVER\n");

  // The command line sets neither flag here, so both can only come from the context. run_command()
  // joins the two sources with "or"; plain assignment would clear them, and the answer would come
  // out as a table.
  FakeCommandContext preset;
  preset.ctx.json = true;
  preset.ctx.no_wait = true;
  preset.api->answer(200, R"({"slug":"acme"})");
  EXPECT_EQ(run_command(parse({"tenant", "show"}), preset.ctx), 0);
  EXPECT_TRUE(preset.ctx.json);  // a flag the caller set is never cleared
  EXPECT_TRUE(preset.ctx.no_wait);
  EXPECT_EQ(*preset.out, "{\n  \"slug\": \"acme\"\n}\n");
}

TEST(RunCommand, AWrappedApiErrorPrintsItsOwnMessage) {
  FakeCommandContext f;
  ApiError api;
  api.status = 409;
  api.code = "change_set.stale_base";
  api.title = "Conflict";
  api.detail = "stale";
  // The API error is wrapped twice, yet neither "CS-4" nor "merging" appears in the line: only
  // status, detail and code do.
  report_command_error(f.ctx,
                       with_context(with_context(api_command_error(api), "CS-4"), "merging"));
  EXPECT_EQ(*f.err, "error: 409 stale (change_set.stale_base)\n");
  FakeCommandContext plain;
  // Without an API error the contexts are kept, outermost first.
  report_command_error(plain.ctx, with_context(command_error("inner").error(), "outer"));
  EXPECT_EQ(*plain.err, "error: outer: inner\n");
}

TEST(RunCommand, LoginAndContextBelongToTheClientProgram) {
  // Both lines parse, since the grammar knows these commands, but their entries have no body to
  // dispatch to. The failure is an ordinary command error with exit status 1.
  for (auto words : std::vector<std::vector<std::string>>{{"login", "--server", "https://x"},
                                                          {"context", "list"}}) {
    FakeCommandContext f;
    EXPECT_EQ(run_command(parse(words), f.ctx), 1);
    EXPECT_EQ(*f.err, "error: login and context are commands of taldctl itself\n");
  }
}

TEST(CommandsCommand, TableOfTheRegistry) {
  FakeCommandContext f;
  // The global --output json does not change this command's listing: it is still a table. The
  // command's own --json, used in the next test, asks for the JSON document.
  EXPECT_EQ(run_command(parse({"commands", "--output", "json"}), f.ctx), 0);
  const auto specs = build_command_registry(define_cli_command());
  EXPECT_THAT(*f.out, ::testing::ContainsRegex("^COMMAND +EFFECT +PURPOSE\n"
                                               "login +remote-read +Store a context "));
  // One line for each spec plus the header line, so no command is missing and no cell breaks its
  // line.
  EXPECT_EQ(std::count(f.out->begin(), f.out->end(), '\n'), static_cast<long>(specs.size() + 1));
  EXPECT_THAT(*f.out,
              ::testing::ContainsRegex("\ncontext use +local-stage +Make a context current\n"));
  // The listing is made from the grammar alone, without a request to the server.
  EXPECT_TRUE(f.api->requests.empty());

  FakeCommandContext assistant;
  EXPECT_EQ(run_command(parse({"commands", "--assistant"}), assistant.ctx), 0);
  // The newline in front ties a name to the start of a row, so the same word inside a purpose text
  // does not count. The effect has no such anchor and must not occur anywhere in the output.
  for (const char* hidden : {"\nlogin ", "\ncommands ", "\ncontext ", "remote-write"})
    EXPECT_THAT(*assistant.out, ::testing::Not(HasSubstr(hidden)));
  EXPECT_THAT(*assistant.out, HasSubstr("\ntenant show "));
}

TEST(CommandsCommand, JsonDocument) {
  FakeCommandContext f;
  EXPECT_EQ(run_command(parse({"commands", "--json", "--assistant"}), f.ctx), 0);
  auto doc = boost::json::parse(*f.out).as_object();
  // With --assistant the document names "td" as the program, where the registry tests expect
  // "taldctl" from the full document.
  EXPECT_EQ(doc.at("program"), "td");
  EXPECT_EQ(doc.at("version"), "1.0.0-rc.9");
  EXPECT_EQ(doc.at("global_args").as_array().size(), 3u);
  // Compared with the assistant registry's own size instead of a fixed number, so a new command
  // does not break this test.
  EXPECT_EQ(doc.at("commands").as_array().size(),
            build_assistant_registry(define_cli_command()).size());
}

}  // namespace
}  // namespace td::commands
