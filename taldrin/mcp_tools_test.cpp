// The MCP tools through the real `taldrin serve`, called by the MCP client
// SDK from npm (mcp_tools_client.cjs) with an API token (and, for the
// commands that wait for an operation, an OAuth access token): the tool list,
// command tools run inside the server (reads, refusals, a change set's
// working copy), the spec file tools writing a draft change set, and the
// Telegraf parser tool on a test bundle's parser module.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "td-api/mcp/tools.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"
#include "testing/bundle_builder.hpp"
#include "testing/run_program.hpp"
#include "testing/served_program.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"
#include "testing/wasm_modules.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

// Drives a running server through a Node client process and checks what comes back. The fixture
// starts the server, signs in as administrator and keeps a bearer token in token_. Each test
// builds an ordered array of calls, and run_client hands it with that token to the client script,
// which prints one JSON object holding the tool list and the results. Results are matched to calls
// by position, and later calls build on the change set that an earlier spec_write created. After
// the client exits, the tests also read state through the management API, and the first one
// queries the database too.
const std::string kParsePrefix =
    R"({"abi":1,"telegraf_version":"1.30.0","results":[{"sample":"first","metrics":[{"name":"req","fields":{"request":)";
// The test module answers with the prefix, the request it was given and this suffix, so the
// request reappears as the field "request". The two results are fixed text: one metric under
// "first" and one error under "second", even when the call sends a single sample.
const std::string kParseSuffix =
    R"(},"time":"2026-01-01T00:00:00Z"}],"line_protocol":"req x=1"},{"sample":"second","error":"no metrics"}]})";

// spec_read must return this text byte for byte, and spec_write must report no diagnostics for it,
// so an edit has to stay a valid layer.
const std::string kLayer =
    "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"web\"\nowner = "
    "\"admins\"\n\n[spec]\nprecedence = 10\nagentKind = \"vector\"\nselector = {}\n";

// Builds the signed catalog bundle for the telegraf_parse calls. The version 1.30.0 and the parser
// name "json" in the manifest must match the arguments of those calls.
std::string parser_bundle(const TestSigningKey& key) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"wasm/parsers.wasm", wrapping_module(kParsePrefix, kParseSuffix)}};
  // Doubled braces are literal braces to fmt; the lone {} after "files" takes the file list.
  const std::string manifest = fmt::format(
      R"({{"format":1,"kind":"telegraf","version":"1.30.0","catalog_revision":1,"builder":"test",)"
      R"("files":{},"plugins":[],)"
      R"("wasm_modules":[{{"name":"parsers","path":"wasm/parsers.wasm","abi":1,"parsers":["json"]}}],)"
      R"("validators":[]}})",
      manifest_files_json(files));
  // The archive is filled from the same list that the manifest describes, so the two agree. The
  // signature covers the exact manifest text, which must not change after signing.
  std::vector<TarItem> items;
  for (const auto& [path, content] : files) items.push_back({path, content});
  return build_bundle(manifest, key.signature_file(manifest), items);
}

// The first executable of that name on PATH, or "".
std::string on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to two usual directories; a PATH that is set but empty skips the loop
  // and gives "".
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    // With "/usr/bin:/bin" the colon is at 8, so /usr/bin is tried first and "/bin" remains. Then
    // find gives npos, substr takes the whole rest, and dirs becomes empty, which ends the loop.
    const auto colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
  }
  return "";
}

// One entry of the calls array: the tool's name and its arguments object.
json::value call(std::string_view name, json::value arguments) {
  return json::object{{"name", name}, {"arguments", std::move(arguments)}};
}

// Each word of the command line is its own array element, so no shell quoting or splitting comes
// into play.
json::value command(std::string_view tool, std::vector<std::string> args,
                    std::optional<std::string> change_set = std::nullopt) {
  json::array list;
  for (auto& a : args) list.emplace_back(a);
  json::object arguments{{"args", std::move(list)}};
  // Without a change set the key is left out altogether, not sent as null.
  if (change_set) arguments["change_set"] = *change_set;
  return call(tool, std::move(arguments));
}

// Gives the text of the first content item. A result without content is returned as its whole
// JSON, so a failed expectation still prints something useful.
std::string text_of(const json::value& result) {
  const auto* object = result.if_object();
  if (object == nullptr || !object->contains("content")) return json::serialize(result);
  return std::string(result.at("content").at(0).at("text").as_string());
}

// A missing isError counts as no error, as does a result that is not an object. A false answer
// alone therefore doesn't prove that a call worked; pair it with a check of the text.
bool is_error(const json::value& result) {
  const auto* object = result.if_object();
  return object != nullptr && object->contains("isError") && result.at("isError").as_bool();
}

// Fixture for both tests: the server is configured to trust key_, and SetUp leaves a signed-in
// session and an API token ready for run_client.
class McpToolsServed : public ServedProgramTest {
 protected:
  std::string extra_config() const override {
    // The configuration names this file, so it is written before the text is returned.
    spit(dir_ / "bundle.pem", key_.public_pem());
    return fmt::format(
        "[catalog]\nofficial_key = false\ntrusted_keys = [\"{}\"]\n[blobs]\ndir = \"{}\"\n",
        (dir_ / "bundle.pem").string(), (dir_ / "blobs").string());
  }

  void SetUp() override {
    ServedProgramTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so without this check the
    // code below would go on with a server that may not be up.
    if (HasFatalFailure()) return;
    base_ = fmt::format("http://127.0.0.1:{}", management_);
    session_.emplace(management_);
    ASSERT_TRUE(session_->ok());
    // The first test reads this file back and compares it with the same spec_file call, so change
    // both together.
    write_spec_files(*pool_, tenant_,
                     {{"settings/assistant.toml",
                       spec_file("Settings", "assistant", "mcp = true\n")}});
    auto token = session_->ask("POST", "/api/v1/tokens", R"({"name":"mcp"})");
    // A failed assertion here stops SetUp before the body is parsed, and GoogleTest then skips the
    // test body.
    ASSERT_EQ(token.status, 201) << token.body;
    token_ = std::string(json::parse(token.body).at("token").as_string());
  }

  void TearDown() override {
    // server_ can be empty when SetUp failed early. The output is printed before the base TearDown
    // runs.
    if (HasFailure() && server_) std::cerr << "taldrin serve wrote:\n" << server_->output() << std::endl;
    ServedProgramTest::TearDown();
  }

  // The SDK client's tool list and the results of the calls, in order.
  json::value run_client(const json::array& calls) {
    // The checks in this function are EXPECTs because ASSERT needs a function that returns void.
    const std::string node = on_path("node");
    EXPECT_FALSE(node.empty()) << "node must be on PATH (scripts/setup installs it)";
    EXPECT_TRUE(std::filesystem::exists(std::string(TALDRIN_NPM_DIR) +
                                        "/node_modules/@modelcontextprotocol/sdk/package.json"))
        << "the MCP client SDK is missing from " << TALDRIN_NPM_DIR
        << " (scripts/setup installs it)";
    const auto file = dir_ / "calls.json";
    // The calls travel in a file, and the script receives its path as the last argument.
    spit(file, json::serialize(calls));
    auto done = run_program(dir_, node,
                            {TALDRIN_MCP_TOOLS_CLIENT, TALDRIN_NPM_DIR, base_, token_, file.string()},
                            {"HOME=" + dir_.string()});
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    // With an error code, parse doesn't throw on bad output. The caller gets a null value instead,
    // and its is_object assertion stops the test.
    boost::system::error_code ec;
    auto seen = json::parse(done.out, ec);
    EXPECT_FALSE(ec) << done.out << done.err;
    return ec ? json::value() : seen;
  }

  // An access token of a public client that the administrator approved,
  // got through the OAuth road: registration, authorization with PKCE,
  // consent, code exchange. Empty when a step is refused.
  std::string oauth_access_token() {
    // PKCE allows verifiers of 43 to 128 characters, so 64 fits. The challenge is the base64url
    // form of the verifier's SHA-256, and the verifier itself is sent in the final exchange.
    const std::string verifier(64, 'v');
    const auto digest = core::sha256(verifier);
    const std::string challenge = core::base64url_encode(std::span<const std::uint8_t>(digest));
    auto registered = http_fetch(
        base_ + "/oauth/register",
        {.method = "POST",
         .headers = {"Content-Type: application/json"},
         .body = R"({"redirect_uris":["https://app.example/cb"],"token_endpoint_auth_method":"none"})"});
    EXPECT_EQ(registered.status, 201) << registered.body;
    // EXPECT records the failure but carries on, so each step returns by itself before reading
    // fields that an error body may lack.
    if (registered.status != 201) return "";
    const std::string client(json::parse(registered.body).at("client_id").as_string());
    auto consent = http_fetch(base_ + "/oauth/authorize?response_type=code&client_id=" + client +
                              "&code_challenge=" + challenge + "&code_challenge_method=S256");
    // The redirect itself is the answer wanted here: its Location header carries the id of the
    // pending request.
    const std::string location = consent.header("location");
    const auto request = location.find("?request=");
    EXPECT_NE(request, std::string::npos) << consent.status << " " << location;
    // "?request=" is 9 characters long, so the id starts 9 past the match and runs to the end of
    // the location.
    if (request == std::string::npos) return "";
    auto approved =
        session_->ask("POST", "/api/v1/mcp/requests/" + location.substr(request + 9) + "/approve");
    EXPECT_EQ(approved.status, 200) << approved.body;
    if (approved.status != 200) return "";
    const std::string back(json::parse(approved.body).at("redirect").as_string());
    const auto code = back.find("code=");
    if (code == std::string::npos) return "";
    auto tokens = http_fetch(
        base_ + "/oauth/token",
        {.method = "POST",
         .headers = {"Content-Type: application/x-www-form-urlencoded"},
         .body = "grant_type=authorization_code&client_id=" + client + "&code=" +
                 back.substr(code + 5, back.find('&', code) - code - 5) + "&code_verifier=" + verifier});
    EXPECT_EQ(tokens.status, 200) << tokens.body;
    if (tokens.status != 200) return "";
    return std::string(json::parse(tokens.body).at("access_token").as_string());
  }

  // Signs the bundle, and its public half goes into the server's configuration; both must come
  // from this one key.
  TestSigningKey key_;
  std::string base_;
  // Optional because the session needs the management port, which is known once the base SetUp has
  // run.
  std::optional<AdminSession> session_;
  // The credential run_client passes on: SetUp stores an API token, and the OAuth test replaces
  // it.
  std::string token_;
};

TEST_F(McpToolsServed, AnSdkClientListsAndCallsTheTools) {
  // The import must come before the client run, because telegraf_parse needs version 1.30.0 in the
  // catalog.
  spit(dir_ / "telegraf.tar.zst", parser_bundle(key_));
  auto imported = run_on(*db_, {"catalog", "import", (dir_ / "telegraf.tar.zst").string()});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;

  // An absolute path inside the test's directory, so the test can check afterwards that neither
  // spelling of --report created it.
  const auto escape = dir_ / "escape.html";
  // Order matters: the checks below use fixed indexes from 0 to 21, so a new call goes at the end
  // or shifts them. Call 7 creates CS-1, which calls 8 to 11 use.
  const json::array calls = {
      command("taldrin_read", {"changeset", "list"}),
      command("taldrin_read", {"spec", "pull", "--out", "/srv/x"}),
      command("taldrin_run", {"suite", "run", "smoke", "--files=/etc/passwd"}),
      command("taldrin_run", {"suite", "run", "smoke", "--report=" + escape.string()}),
      command("taldrin_run", {"suite", "run", "smoke", "--report", escape.string()}),
      command("taldrin_read", {"login", "--server", "https://elsewhere.example"}),
      command("taldrin_run", {"agents"}),
      call("spec_write", json::object{{"files", json::array{json::object{
                                                    {"path", "layers/web.toml"}, {"content", kLayer}}}}}),
      call("spec_read", json::object{{"path", "layers/web.toml"}, {"change_set", "CS-1"}}),
      call("spec_list", json::object{{"change_set", "1"}}),
      command("taldrin_read", {"status"}, "CS-1"),
      command("taldrin_stage", {"changeset", "validate"}, "CS-1"),
      command("taldrin_read", {"status"}),
      call("telegraf_parse",
           json::object{{"telegraf_version", "1.30.0"},
                        {"parser", "json"},
                        {"config_toml", ""},
                        {"samples", json::array{json::object{{"name", "first"}, {"data", "{}"}}}}}),
      call("telegraf_parse",
           json::object{{"telegraf_version", "1.30.0"},
                        {"parser", "json"},
                        {"config_toml", ""},
                        {"samples", json::array{json::object{{"name", "big"},
                                                             {"data", std::string(120'000, 'x')}}}}}),
      call("spec_write", json::object{{"files", json::array()}}),
      call("taldrin_nope", json::object()),
      command("taldrin_read", {"agents", "--help"}),
      command("taldrin_read", {"--version"}),
      command("taldrin_stage", {"changeset", "submit", "-m", "web"}),
      call("spec_read", json::object{{"path", "settings/assistant.toml"}}),
      command("taldrin_read", {"validate"}),
  };
  const auto seen = run_client(calls);
  ASSERT_TRUE(seen.is_object());

  // The tool list: the eight tools with the table's schemas.
  const auto expected = api::mcp::describe_mcp_tools();
  const auto& tools = seen.at("tools").as_array();
  ASSERT_EQ(tools.size(), 8u);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& want = expected.at("tools").at(i);
    EXPECT_EQ(tools[i].at("name"), want.at("name"));
    EXPECT_EQ(tools[i].at("inputSchema"), want.at("inputSchema")) << want.at("name");
    EXPECT_EQ(tools[i].at("description"), want.at("description")) << want.at("name");
  }

  const auto& results = seen.at("results").as_array();
  // The lookups below index this array by call number, so a short answer must stop the test here.
  ASSERT_EQ(results.size(), calls.size());
  const auto result = [&](std::size_t i) -> const json::value& { return results[i]; };

  // A read: the change-set table.
  EXPECT_FALSE(is_error(result(0))) << text_of(result(0));
  EXPECT_NE(text_of(result(0)).find("CHANGE SET"), std::string::npos) << text_of(result(0));

  // Refusals touch nothing.
  EXPECT_TRUE(is_error(result(1)));
  EXPECT_EQ(text_of(result(1)), "--out is not available over MCP");
  EXPECT_FALSE(std::filesystem::exists("/srv/x"));
  EXPECT_TRUE(is_error(result(2)));
  EXPECT_EQ(text_of(result(2)),
            "--files=/etc/passwd: paths are relative to the change set's spec tree");
  // The two spellings of --report share just the message after the colon, so the text before it is
  // left open.
  for (std::size_t i : {3u, 4u}) {
    EXPECT_TRUE(is_error(result(i))) << text_of(result(i));
    EXPECT_NE(text_of(result(i)).find(": paths are relative to the change set's spec tree"),
              std::string::npos)
        << text_of(result(i));
  }
  EXPECT_FALSE(std::filesystem::exists(escape));
  EXPECT_EQ(text_of(result(5)), "`login` is not available over MCP");
  EXPECT_EQ(text_of(result(6)), "`agents` is a command of taldrin_read");

  // The spec tools write and read a draft change set.
  EXPECT_FALSE(is_error(result(7)));
  EXPECT_EQ(text_of(result(7)), "CS-1: 1 file(s) written, no diagnostics");
  EXPECT_EQ(text_of(result(8)), kLayer);
  EXPECT_FALSE(is_error(result(8)));
  EXPECT_NE(text_of(result(9)).find("\nlayers/web.toml\t\t\t  (added)"), std::string::npos)
      << text_of(result(9));
  // This call passed the change set as "1", without the prefix, and the answer still names it
  // CS-1.
  EXPECT_TRUE(text_of(result(9)).starts_with("revision 2, CS-1")) << text_of(result(9));

  // Command tools in the change set's working copy, and without one.
  EXPECT_FALSE(is_error(result(10))) << text_of(result(10));
  EXPECT_NE(text_of(result(10)).find("layers/web.toml"), std::string::npos) << text_of(result(10));
  EXPECT_FALSE(is_error(result(11))) << text_of(result(11));
  EXPECT_NE(text_of(result(11)).find("CS-1"), std::string::npos) << text_of(result(11));
  // Same command as call 10 but without change_set, so it has no working copy to report on.
  EXPECT_TRUE(is_error(result(12)));
  EXPECT_NE(text_of(result(12)).find("not in a working copy"), std::string::npos)
      << text_of(result(12));

  // The parser module's answer with its summary.
  EXPECT_FALSE(is_error(result(13))) << text_of(result(13));
  const auto parsed = json::parse(text_of(result(13)));
  // Follows from the fixed answer: one metric with the single field "request", and the one error
  // of "second".
  EXPECT_EQ(json::serialize(parsed.at("summary")),
            R"({"metrics":1,"tag_keys":[],"field_keys":["request"],"type_conflicts":{},"errors":1})");
  ASSERT_EQ(parsed.at("results").as_array().size(), 2u);
  const auto& sent = parsed.at("results").at(0).at("metrics").at(0).at("fields").at("request");
  // The call sent the data "{}" as plain text; the module receives it in base64, where those two
  // bytes are "e30=".
  EXPECT_EQ(json::serialize(sent.at("samples")), R"([{"name":"first","data_b64":"e30="}])");

  // Output past 100,000 bytes is cut with the note.
  const std::string cut = text_of(result(14));
  EXPECT_LE(cut.size(), 100'062u);
  EXPECT_TRUE(cut.ends_with(api::mcp::TOOL_CUT_NOTE)) << cut.substr(0, 200);
  EXPECT_FALSE(is_error(result(14)));

  EXPECT_TRUE(is_error(result(15)));
  EXPECT_EQ(text_of(result(15)), "files is empty");
  // An unknown tool is a protocol error that the client library throws, not a tool result with
  // isError, hence the different key.
  EXPECT_EQ(result(16).at("thrown"), "-32602 MCP error -32602: unknown tool taldrin_nope");

  // The grammar's own answers: help is no error, the version is.
  EXPECT_FALSE(is_error(result(17)));
  EXPECT_NE(text_of(result(17)).find("Usage: taldctl agents"), std::string::npos) << text_of(result(17));
  EXPECT_TRUE(is_error(result(18)));
  EXPECT_NE(text_of(result(18)).find("1.0.0-rc.9"), std::string::npos) << text_of(result(18));
  EXPECT_TRUE(is_error(result(19)));
  EXPECT_EQ(text_of(result(19)),
            "changeset submit needs change_set: write the files with spec_write first");
  EXPECT_FALSE(is_error(result(20)));
  EXPECT_EQ(text_of(result(20)), spec_file("Settings", "assistant", "mcp = true\n"));
  // Without a change set, validate checks the latest revision.
  EXPECT_FALSE(is_error(result(21))) << text_of(result(21));
  // Nothing differs from the latest revision, because the layer from call 7 exists in the draft
  // alone.
  EXPECT_TRUE(text_of(result(21)).starts_with("ok: 0 file(s) changed")) << text_of(result(21));

  // The draft names the caller as its author; its audit event the MCP call.
  auto change_set = json::parse(session_->ask("GET", "/api/v1/change-sets/1").body);
  // Still a draft, because call 19 tried to submit without naming the change set and was refused.
  EXPECT_EQ(change_set.at("state"), "draft") << json::serialize(change_set);
  EXPECT_EQ(change_set.at("title"), "Untitled change");
  // The administrator's id is read straight from the database, to compare with the author and the
  // audit events.
  auto author = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    return tx.query_value<core::Uuid>("SELECT id FROM app_user WHERE subject = $1",
                                      std::string(ADMIN_NAME));
  });
  ASSERT_TRUE(author) << author.error().message;
  EXPECT_EQ(change_set.at("author").at("id"), json::value(author->to_string())) << json::serialize(change_set);
  auto actors = in_tenant([&](store::Tx& tx) {
    return tx.query_value<std::int64_t>(
        "SELECT count(*) FROM audit_event WHERE actor_kind = 'mcp' AND on_behalf_of = $1",
        *author);
  });
  // The number of events isn't pinned, so calls can be added without changing this.
  EXPECT_GT(actors, 0);
}

// The commands that wait for an operation poll it with the caller's MCP
// credential, as their other requests do.
TEST_F(McpToolsServed, CommandsThatWaitForAnOperationFinishWithAnOAuthToken) {
  // Must happen before run_client, which sends whatever token_ holds. A refused step gives an
  // empty string, which fails the prefix check.
  token_ = oauth_access_token();
  ASSERT_TRUE(token_.starts_with("tdo_")) << token_;
  // Each step needs the one before it: the write creates CS-1, validate checks it, and submit
  // moves it out of draft.
  const json::array calls = {
      call("spec_write", json::object{{"files", json::array{json::object{
                                                    {"path", "layers/web.toml"}, {"content", kLayer}}}}}),
      command("taldrin_stage", {"changeset", "validate"}, "CS-1"),
      command("taldrin_stage", {"changeset", "submit", "-m", "web"}, "CS-1"),
  };
  const auto seen = run_client(calls);
  ASSERT_TRUE(seen.is_object());
  const auto& results = seen.at("results").as_array();
  ASSERT_EQ(results.size(), calls.size());
  EXPECT_EQ(text_of(results[0]), "CS-1: 1 file(s) written, no diagnostics");
  EXPECT_FALSE(is_error(results[1])) << text_of(results[1]);
  EXPECT_NE(text_of(results[1]).find("CS-1: validation passed"), std::string::npos)
      << text_of(results[1]);
  EXPECT_FALSE(is_error(results[2])) << text_of(results[2]);
  EXPECT_NE(text_of(results[2]).find("CS-1 in_review"), std::string::npos) << text_of(results[2]);
  // The state is read again through the management API, so the check doesn't rest on the tool's
  // own text.
  auto change_set = json::parse(session_->ask("GET", "/api/v1/change-sets/1").body);
  EXPECT_EQ(change_set.at("state"), "in_review") << json::serialize(change_set);
}

}  // namespace
}  // namespace td::taldrin
