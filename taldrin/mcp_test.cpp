// MCP clients against the real `taldrin serve`: the endpoint's refusals and
// its JSON-RPC answers with an API token, and the whole OAuth road of a
// client: discovery, registration, authorization, consent, tokens,
// refresh, revocation and the grants API; and the MCP client SDK from npm
// (mcp_sdk_client.cjs) connecting with a token and through OAuth. The
// browser's part of the consent is in web_pages_test.cpp.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-api/mcp/tools.hpp"
#include "td-api/mcp/url.hpp"
#include "td-core/json_write.hpp"
#include "testing/api_app.hpp"
#include "testing/run_program.hpp"
#include "testing/served_program.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"
#include "testing/store_pool.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

// Builds the assistant Settings file as TOML. The addendum goes between quotes without escaping,
// so callers must pass text without quotes or backslashes; when it is empty, the key is left out.
std::string assistant_settings(bool mcp, std::string_view addendum = {}) {
  std::string text =
      "apiVersion = \"v1\"\nkind = \"Settings\"\n\n[metadata]\nname = \"assistant\"\n"
      "owner = \"admins\"\n\n[spec]\n";
  text += fmt::format("mcp = {}\n", mcp ? "true" : "false");
  if (!addendum.empty()) text += fmt::format("promptAddendum = \"{}\"\n", addendum);
  return text;
}

// Uses the parse form that reports through an error code, so a body that is not JSON fails the
// test with its status and text instead of throwing here. The caller then gets null, and a member
// lookup with at() on that throws.
json::value parsed(const HttpReply& reply) {
  boost::system::error_code ec;
  auto value = json::parse(reply.body, ec);
  EXPECT_FALSE(ec) << reply.status << " " << reply.body;
  return ec ? json::value() : value;
}

// "<status> <code> <detail>" of a problem answer.
std::string problem(const HttpReply& reply) {
  auto body = parsed(reply);
  // Any other JSON body comes back as it is, so the failed comparison shows what the server really
  // sent.
  if (!body.is_object() || !body.as_object().contains("code")) return reply.body;
  return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
         std::string(body.at("detail").as_string());
}

// "<status> <error> <description>" of an OAuth error answer.
std::string oauth_error(const HttpReply& reply) {
  auto body = parsed(reply);
  if (!body.is_object() || !body.as_object().contains("error")) return reply.body;
  std::string out = std::to_string(reply.status) + " " + std::string(body.at("error").as_string());
  // The description is optional in an OAuth error, so it is added only when present.
  if (auto* d = body.as_object().if_contains("error_description"))
    out += " " + std::string(d->as_string());
  return out;
}

// The S256 method of PKCE: the challenge is the base64url form of the raw SHA-256 bytes of the
// verifier, not of their hexadecimal text.
std::string pkce_challenge(std::string_view verifier) {
  const auto digest = core::sha256(verifier);
  return core::base64url_encode(std::span<const std::uint8_t>(digest));
}

// The value of a query parameter of a URL ("" when absent), decoded.
std::string query_param(const std::string& url, const std::string& name) {
  // Looks at what follows the first question mark, pair by pair, and returns the first match.
  // Names are compared as written; only the value is decoded.
  const auto q = url.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest = std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // For the last pair amp is npos, and substr then takes all that remains.
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    // A pair without an equals sign is compared whole and gives an empty value.
    if (pair.substr(0, eq) != name) continue;
    std::string value;
    std::string_view raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Decodes plus signs and percent escapes: s%201 becomes "s 1", the two digits 20 being read as
    // hexadecimal 32. A percent sign without two characters after it is copied unchanged.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value.push_back(' ');
      } else if (raw[i] == '%' && i + 2 < raw.size()) {
        value.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        value.push_back(raw[i]);
      }
    }
    return value;
  }
  return "";
}

// Runs each test against a served program with MCP switched on, an administrator's browser session
// and an API token. Requests to /mcp go through mcp(), OAuth forms through form(), and what needs
// a signed-in user through session_.
class McpServed : public ServedProgramTest {
 protected:
  void SetUp() override {
    ServedProgramTest::SetUp();
    // A fatal failure in the base set-up only returns from that call, so it has to be looked for
    // here before the port is used.
    if (HasFatalFailure()) return;
    base_ = fmt::format("http://127.0.0.1:{}", management_);
    // The session is an optional member because it needs the management port, which is at hand
    // only once the base set-up has run.
    session_.emplace(management_);
    ASSERT_TRUE(session_->ok());
    // The addendum set here is what the initialize tests later look for at the end of the
    // instructions.
    set_switch(true, "Answer in English.");
    auto token = session_->ask("POST", "/api/v1/tokens", R"({"name":"mcp"})");
    ASSERT_EQ(token.status, 201) << token.body;
    // The token text is taken from the answer to its creation and kept for the Authorization
    // header.
    token_ = std::string(parsed(token).at("token").as_string());
  }

  // Writes the tenant's Settings straight through the store pool, without a request to the server.
  void set_switch(bool on, std::string_view addendum = {}) {
    write_spec_files(*pool_, tenant_, {{"settings/assistant.toml", assistant_settings(on, addendum)}});
  }

  HttpReply post(std::string_view path, std::string body, std::vector<std::string> headers) const {
    return http_fetch(base_ + std::string(path),
                      {.method = "POST", .headers = std::move(headers), .body = std::move(body)});
  }

  // One message to /mcp with the given credential header.
  HttpReply mcp(std::string body, std::string credential, std::vector<std::string> headers = {}) const {
    headers.push_back("Content-Type: application/json");
    // The credential is a complete header line, so a bearer token and a session cookie can both be
    // passed; an empty one sends no such header.
    if (!credential.empty()) headers.push_back(std::move(credential));
    return post("/mcp", std::move(body), std::move(headers));
  }
  HttpReply mcp_with_token(std::string body, std::vector<std::string> headers = {}) const {
    return mcp(std::move(body), "Authorization: Bearer " + token_, std::move(headers));
  }

  HttpReply form(std::string_view path, std::string body, std::vector<std::string> headers = {}) const {
    headers.push_back("Content-Type: application/x-www-form-urlencoded");
    return post(path, std::move(body), std::move(headers));
  }

  // A registered client: its answer.
  json::value register_client(std::string body) const {
    auto reply = post("/oauth/register", std::move(body), {"Content-Type: application/json"});
    // A non-fatal check, since the fatal ones cannot be used in a function that returns a value.
    EXPECT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    return parsed(reply);
  }

  // Also the public URL the server is expected to name in its metadata, redirects and issuer.
  std::string base_;
  std::optional<AdminSession> session_;
  // The API token without its Bearer prefix.
  std::string token_;
};

TEST_F(McpServed, EndpointChecksTheCallerBeforeTheMessage) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string metadata = base_ + "/.well-known/oauth-protected-resource/mcp";

  // Without a bearer credential (a session cookie is none): 401 naming the
  // resource metadata.
  for (const std::string& credential : {std::string(), session_->who().cookie,
                                        std::string("Authorization: Bearer tdk_unknown")}) {
    // Names the case in a failure message, as the loop body is the same for each.
    SCOPED_TRACE(credential);
    auto refused = mcp(ping, credential);
    // The three cases get the same words, so the answer does not tell a missing credential from an
    // unknown token.
    EXPECT_EQ(problem(refused), "401 auth.unauthenticated missing or invalid credentials");
    // An MCP client starts its OAuth discovery from this header.
    EXPECT_EQ(refused.header("www-authenticate"),
              "Bearer resource_metadata=\"" + metadata + "\"");
  }

  struct OriginCase {
    std::string origin;
    long status;
  };
  const std::string port = std::to_string(management_);
  for (const auto& c : std::vector<OriginCase>{
           {base_, 200},
           {base_ + "/", 200},
           {"HTTP://127.0.0.1:" + port, 200},
           {"https://127.0.0.1:" + port, 403},
           {"http://localhost:" + port, 403},
           {"http://127.0.0.1:1", 403},
           {"null", 403},
           {"", 403}}) {
    SCOPED_TRACE(c.origin);
    // curl sends an empty header written "Name;".
    auto reply = mcp_with_token(ping, {c.origin.empty() ? "Origin;" : "Origin: " + c.origin});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403) {
      EXPECT_EQ(problem(reply), "403 authz.denied Origin is not this server");
    }
  }
  // The Origin is judged before the credential.
  EXPECT_EQ(mcp(ping, "", {"Origin: http://evil.example"}).status, 403);

  for (const std::string_view version : {"2025-11-25", "2025-06-18", "2025-03-26"})
    EXPECT_EQ(mcp_with_token(ping, {"MCP-Protocol-Version: " + std::string(version)}).status, 200) << version;
  // The same old version inside an initialize message is no error; there the server answers with
  // one it supports.
  EXPECT_EQ(problem(mcp_with_token(ping, {"MCP-Protocol-Version: 2024-11-05"})),
            "400 mcp.protocol_version unsupported MCP-Protocol-Version 2024-11-05");

  // Bodies over 4 MiB are refused before they are read as JSON.
  const std::string big(4'194'305, ' ');
  // 4 MiB are 4,194,304 bytes, and this body is one byte longer. It is all blanks, so a JSON
  // reader would have given a parse error instead.
  EXPECT_EQ(problem(mcp_with_token(big)), "400 invalid_body body too large");
  std::string exact = ping;
  // Pads the ping with trailing blanks, which JSON allows, to exactly the limit, where it is still
  // accepted.
  exact.resize(4'194'304, ' ');
  EXPECT_EQ(mcp_with_token(exact).status, 200);

  // The tenant's switch off refuses every message, ping included.
  set_switch(false);
  // The new setting holds from the next request on, without a restart of the server.
  EXPECT_EQ(problem(mcp_with_token(ping)),
            "403 mcp.disabled MCP clients are off in this tenant (the assistant Settings' mcp)");
  // No content for a path removes the file, and a tenant without the Settings counts as switched
  // off.
  write_spec_files(*pool_, tenant_, {{"settings/assistant.toml", std::nullopt}});
  EXPECT_EQ(mcp_with_token(ping).status, 403);
}

// Separates three kinds of outcome: a message that cannot be taken as one JSON-RPC request gives
// status 400 with a null id, a failed request gives 200 with an error and its own id, and a
// message that wants no answer gives 202 with an empty body.
TEST_F(McpServed, AnswersOneJsonRpcMessagePerRequest) {
  struct Case {
    std::string body;
    long status;
    std::string answer;  // the whole answer; empty for none
  };
  // An id comes back as it was sent, be it a string, a number or null. A batch and a numeric
  // jsonrpc member are both refused as invalid requests. Column 33 in the parse error is the
  // length of the truncated text. A known tool with bad arguments gives a result marked isError,
  // whereas an unknown tool is a protocol error.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", 200, R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"foo"})", 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: foo"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"one JSON-RPC 2.0 message per request"}})"},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"one JSON-RPC 2.0 message per request"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":)", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: EOF while parsing a value at line 1 column 33"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", 202, ""},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", 200,
       R"({"jsonrpc":"2.0","id":4,"result":)" + core::to_json_text(api::mcp::describe_mcp_tools()) +
           "}"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})", 200,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"unknown tool "}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"taldrin_read","arguments":{}}})",
       200,
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"args names the command, e.g. [\"agents\", \"--health\", \"failed\"]"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"Spec_list","arguments":{}}})",
       200, R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"unknown tool Spec_list"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"prompts/get","params":{"name":"Layering"}})", 200,
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"unknown prompt"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = mcp_with_token(c.body);
    EXPECT_EQ(reply.status, c.status);
    // Compared as text, so the order of the members counts as well.
    EXPECT_EQ(reply.body, c.answer);
  }

  struct Negotiation {
    std::string params;
    std::string version;
  };
  // A supported version is echoed. An unsupported one, a number in place of the string, or no
  // params at all gets 2025-11-25.
  for (const auto& n : std::vector<Negotiation>{{R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
                                                {R"({"protocolVersion":"2024-11-05"})", "2025-11-25"},
                                                {R"({"protocolVersion":20250618})", "2025-11-25"},
                                                {"null", "2025-11-25"}}) {
    SCOPED_TRACE(n.params);
    // The params text is spliced in unquoted, so the word null arrives as JSON null.
    auto reply = mcp_with_token(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" +
                                n.params + "}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto result = parsed(reply).at("result");
    EXPECT_EQ(result.at("protocolVersion"), json::value(n.version));
    EXPECT_EQ(json::serialize(result.at("capabilities")),
              R"({"tools":{"listChanged":false},"prompts":{"listChanged":false}})");
    EXPECT_EQ(result.at("serverInfo").at("name"), "taldrin");
    EXPECT_EQ(result.at("serverInfo").at("websiteUrl"), json::value(base_));
    const std::string instructions(result.at("instructions").as_string());
    EXPECT_TRUE(instructions.starts_with("Taldrin manages the configuration of Telegraf"));
    // The tenant's addendum comes last, set off by an empty line.
    EXPECT_TRUE(instructions.ends_with("\n\nAnswer in English.")) << instructions;
  }

  auto listed = mcp_with_token(R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})");
  ASSERT_EQ(listed.status, 200);
  std::vector<std::string> names;
  // Held by value, because the parsed document is a temporary that is gone after this statement.
  const auto prompts = parsed(listed).at("result").at("prompts").as_array();
  for (const auto& p : prompts)
    names.emplace_back(p.at("name").as_string());
  // The order is part of the check: the names come alphabetically.
  EXPECT_EQ(names, (std::vector<std::string>{"change-sets", "elastic-agent-inputs", "layering",
                                             "logstash-authoring", "telegraf-authoring",
                                             "test-authoring", "troubleshooting",
                                             "vector-authoring"}));
  auto got = mcp_with_token(
      R"({"jsonrpc":"2.0","id":2,"method":"prompts/get","params":{"name":"layering"}})");
  // Found under its lower-case name; the table above shows that Layering is unknown.
  const auto result = parsed(got).at("result");
  EXPECT_EQ(result.at("description"),
            "Precedence bands, selectors, merge directives and explain-driven debugging; why a "
            "host gets a value.");
  const std::string text(result.at("messages").at(0).at("content").at("text").as_string());
  // The prompt opens with a preamble, and the skill's own heading follows further down.
  EXPECT_TRUE(text.starts_with("These instructions were written for a shell.")) << text;
  EXPECT_NE(text.find("\n\n# Layering\n"), std::string::npos) << text;
  // No keywords line may reach the client as part of the prompt text.
  EXPECT_EQ(text.find("keywords:"), std::string::npos);
}

// Follows one confidential client and then a public one from discovery to revocation. The order
// matters: requests, codes and refresh tokens work once, and the counts of grants rely on what the
// earlier steps have revoked.
TEST_F(McpServed, AClientConnectsThroughOAuthAndLosesItsAccessWhenRevoked) {
  // Discovery: every URL from the configured public URL.
  auto resource = http_fetch(base_ + "/.well-known/oauth-protected-resource/mcp");
  auto root = http_fetch(base_ + "/.well-known/oauth-protected-resource");
  auto server = http_fetch(base_ + "/.well-known/oauth-authorization-server");
  ASSERT_EQ(resource.status, 200);
  // The path with the resource suffix and the one without serve the same document.
  EXPECT_EQ(root.body, resource.body);
  // Discovery may be cached; registration and token answers, which can carry secrets, say
  // no-store.
  EXPECT_EQ(resource.header("cache-control"), "");
  EXPECT_EQ(parsed(resource).at("resource"), json::value(base_ + "/mcp"));
  ASSERT_EQ(server.status, 200);
  EXPECT_EQ(parsed(server).at("issuer"), json::value(base_));
  EXPECT_EQ(parsed(server).at("token_endpoint"), json::value(base_ + "/oauth/token"));

  // Registration refusals.
  struct Refusal {
    std::string body;
    std::string answer;
  };
  // Redirect addresses must be https, or http to the local host. A fragment, a custom scheme and a
  // line break are refused alike; the JSON escapes in the fifth case decode to a real CR and LF.
  // The method name is matched with its case, so None is not none.
  for (const auto& r : std::vector<Refusal>{
           {R"({"redirect_uris":[]})",
            "400 invalid_redirect_uri redirect_uris: 1 to 10 https URLs, or http to localhost"},
           {R"({"redirect_uris":["http://example.com/cb"]})",
            "400 invalid_redirect_uri redirect_uris: 1 to 10 https URLs, or http to localhost"},
           {R"({"redirect_uris":["https://example.com/cb#x"]})",
            "400 invalid_redirect_uri redirect_uris: 1 to 10 https URLs, or http to localhost"},
           {R"({"redirect_uris":["myapp://cb"]})",
            "400 invalid_redirect_uri redirect_uris: 1 to 10 https URLs, or http to localhost"},
           {R"({"redirect_uris":["https://a.example/cb\r\nSet-Cookie: x=1"]})",
            "400 invalid_redirect_uri redirect_uris: 1 to 10 https URLs, or http to localhost"},
           {R"({"redirect_uris":["https://a.example/cb"],"token_endpoint_auth_method":"None"})",
            "400 invalid_client_metadata token_endpoint_auth_method: one of none, "
            "client_secret_post, client_secret_basic"},
           {R"({"redirect_uris":["https://a.example/cb"],"grant_types":["implicit"]})",
            "400 invalid_client_metadata grant types authorization_code and refresh_token, "
            "response type code"}}) {
    SCOPED_TRACE(r.body);
    auto reply = post("/oauth/register", r.body, {"Content-Type: application/json"});
    EXPECT_EQ(oauth_error(reply), r.answer);
    // Refusals are kept out of caches too.
    EXPECT_EQ(reply.header("cache-control"), "no-store");
  }
  // A body the registration record cannot be read from: the refusal names
  // the member, as the record reader does everywhere.
  for (const auto& r : std::vector<Refusal>{
           {R"({"client_name":"x"})", "missing field `redirect_uris`"},
           {"", "missing field `redirect_uris`"},
           {"5", "invalid type: integer `5`, expected struct OAuthClientRegistration"},
           {"[]", "invalid length 0, expected struct OAuthClientRegistration with 6 elements"},
           {R"({"redirect_uris":"https://a.example/cb"})",
            R"(redirect_uris: invalid type: string "https://a.example/cb", expected a sequence)"},
           {R"({"redirect_uris":["https://a.example/cb",7]})",
            "redirect_uris[1]: invalid type: integer `7`, expected a string"},
           {R"({"redirect_uris":["https://a.example/cb"],"client_name":5})",
            "client_name: invalid type: integer `5`, expected a string"},
           {R"({"redirect_uris":["https://a.example/cb"],"client_uri":{}})",
            "client_uri: invalid type: map, expected a string"},
           {R"({"redirect_uris":["https://a.example/cb"],"token_endpoint_auth_method":true})",
            "token_endpoint_auth_method: invalid type: boolean `true`, expected a string"},
           {R"({"redirect_uris":["https://a.example/cb"],"grant_types":"authorization_code"})",
            R"(grant_types: invalid type: string "authorization_code", expected a sequence)"},
           {R"({"redirect_uris":["https://a.example/cb"],"response_types":[null]})",
            "response_types[0]: invalid type: unit value, expected a string"}}) {
    // An empty body reads as a record without members, so it misses redirect_uris. An array is
    // read as the members in order, which is why an empty one is refused for its length and not
    // for its type.
    SCOPED_TRACE(r.body);
    auto reply = post("/oauth/register", r.body, {"Content-Type: application/json"});
    ASSERT_EQ(reply.status, 400) << reply.body;
    // These refusals are problem documents with a code and a detail, unlike the OAuth errors of
    // the loop above.
    EXPECT_EQ(parsed(reply).at("code"), "invalid_body");
    EXPECT_EQ(parsed(reply).at("detail"), json::value(r.answer));
  }

  // The address has a query of its own, so the server must add its parameters with an ampersand.
  // Nothing needs to listen there: the test reads the redirects but does not follow them.
  const std::string redirect = "http://127.0.0.1:9/callback?x=1";
  auto client = register_client(
      R"({"redirect_uris":[")" + redirect + R"("],"client_name":"  Desk  ","client_uri":"http://a.example"})");
  const std::string client_id(client.at("client_id").as_string());
  const std::string secret(client.at("client_secret").as_string());
  // Four characters of prefix and 52 of secret make 56.
  EXPECT_TRUE(secret.starts_with("tds_") && secret.size() == 56) << secret;
  // The blanks around the name are trimmed.
  EXPECT_EQ(client.at("client_name"), "Desk");
  // The plain http client_uri is dropped without failing the registration.
  EXPECT_FALSE(client.as_object().contains("client_uri"));
  // The method given to a client that names none.
  EXPECT_EQ(client.at("token_endpoint_auth_method"), "client_secret_basic");
  // Only the digest is kept.
  EXPECT_EQ(platform_value(*pool_, "SELECT encode(secret_hash, 'hex') FROM oauth_client WHERE id = '" +
                                       client_id + "'"),
            core::sha256_hex(secret));

  // The authorization endpoint sends the browser to the consent page.
  const std::string verifier(64, 'v');
  // Used for three rounds below. It leaves out redirect_uri, so the one registered address
  // applies, and it writes the resource with a trailing slash, which the server accepts although
  // its metadata has none.
  const std::string authorize =
      base_ + "/oauth/authorize?response_type=code&client_id=" + client_id +
      "&code_challenge=" + pkce_challenge(verifier) +
      "&code_challenge_method=S256&state=s%201&resource=" + base_ + "/mcp/";
  auto to_consent = http_fetch(authorize);
  ASSERT_EQ(to_consent.status, 303) << to_consent.body;
  const std::string location = to_consent.header("location");
  // Fatal, because the request id taken from this address carries the rest of the flow.
  ASSERT_TRUE(location.starts_with(base_ + "/connect?request=")) << location;
  const std::string request_id = query_param(location, "request");

  // Errors once the client is known go back to it.
  auto plain = http_fetch(base_ + "/oauth/authorize?response_type=code&client_id=" + client_id +
                          "&code_challenge=" + pkce_challenge(verifier) +
                          "&code_challenge_method=plain&state=z");
  ASSERT_EQ(plain.status, 303);
  // The error joins the client's own query, and the state is returned so that the client can match
  // the answer to its request.
  EXPECT_EQ(plain.header("location"),
            redirect + "&error=invalid_request&error_description=PKCE+with+code_challenge_method+"
                       "S256+is+required&iss=" + td::api::mcp::form_encode(base_) + "&state=z");
  // With an unknown client there is no address to send the browser back to, so the error is
  // answered directly.
  EXPECT_EQ(problem(http_fetch(base_ + "/oauth/authorize?client_id=nope")),
            "400 oauth.invalid_client unknown client_id");
  // A query that does not read is a plain-text answer for the browser.
  auto unreadable = http_fetch(base_ + "/oauth/authorize?client_id=" + client_id +
                               "&client_id=" + client_id);
  // This client is known, yet its repeated client_id is refused before any redirect is made.
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_THAT(unreadable.header("content-type"), ::testing::StartsWith("text/plain"));
  EXPECT_THAT(unreadable.body,
              ::testing::StartsWith("Failed to deserialize query string: duplicate field"));

  // The consent operations need a signed-in browser, not a token.
  const std::string request_path = "/api/v1/mcp/requests/" + request_id;
  EXPECT_EQ(problem(http_fetch(base_ + request_path, {.headers = {"Authorization: Bearer " + token_}})),
            "403 authz.denied authorizing an MCP client needs a signed-in user");
  auto shown = session_->ask("GET", request_path);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(parsed(shown).at("client_name"), "Desk");
  // The consent page gets the host alone, without port or path.
  EXPECT_EQ(parsed(shown).at("redirect_host"), "127.0.0.1");
  EXPECT_EQ(parsed(shown).at("enabled"), true);
  EXPECT_EQ(json::serialize(parsed(shown).at("roles")), R"(["admin"])");
  // None of the refused approvals uses the request up; the same request id is approved further
  // down.
  EXPECT_EQ(problem(session_->ask("POST", request_path + "/approve", R"({"roles":["operator"]})")),
            "403 authz.denied you do not hold the role operator");
  // A role name the system does not know is a body refusal naming the entry.
  EXPECT_EQ(problem(session_->ask("POST", request_path + "/approve",
                                  R"({"roles":["admin","Admin"]})")),
            "400 invalid_body roles[1]: unknown variant `Admin`, expected one of `viewer`, "
            "`author`, `approver`, `operator`, `secret-admin`, `admin`");
  EXPECT_EQ(problem(session_->ask("POST", request_path + "/approve", R"({"roles":"admin"})")),
            R"(400 invalid_body roles: invalid type: string "admin", expected a sequence)");
  // The array form needs its one element, null at least.
  EXPECT_EQ(problem(session_->ask("POST", request_path + "/approve", "[]")),
            "400 invalid_body invalid length 0, expected struct McpApproval with 1 element");

  // An admin holds admin only; the client may act with that role.
  auto approved = session_->ask("POST", request_path + "/approve", R"({"roles":["admin"]})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  const std::string back(parsed(approved).at("redirect").as_string());
  // The code follows the registered query, giving ?x=1&code=tdq_ and so on.
  EXPECT_TRUE(back.starts_with(redirect + "&code=tdq_")) << back;
  EXPECT_EQ(query_param(back, "state"), "s 1");
  // The issuer comes back with the code, so a client that knows several servers can tell which one
  // answered.
  EXPECT_EQ(query_param(back, "iss"), base_);
  const std::string code = query_param(back, "code");
  // An approval consumes the request, so a second one finds nothing.
  EXPECT_EQ(problem(session_->ask("POST", request_path + "/approve")),
            "404 not_found authorization request not found");
  // The approval and its audit record are one.
  EXPECT_EQ(platform_value(*pool_, "SELECT count(*)::text FROM audit_event WHERE action = "
                                   "'mcp.authorize' AND object_id = '" + client_id + "'"),
            "1");

  // HTTP Basic credentials: the client id and its secret joined by a colon, in base64.
  const std::string basic =
      "Authorization: Basic " + core::base64_encode(client_id + ":" + secret);
  // A wrong verifier uses the code up.
  auto wrong = form("/oauth/token", "grant_type=authorization_code&code=" + code +
                                        "&code_verifier=" + std::string(64, 'w'),
                    {basic});
  EXPECT_EQ(oauth_error(wrong), "400 invalid_grant code_verifier does not match");
  auto again = form("/oauth/token", "grant_type=authorization_code&code=" + code +
                                        "&code_verifier=" + verifier,
                    {basic});
  // The verifier is right this time, so the refusal comes from the code having been spent by the
  // failed try.
  EXPECT_EQ(oauth_error(again), "400 invalid_grant unknown, used or expired code");

  // A second round, exchanged properly.
  auto second = http_fetch(authorize);
  // A new visit to the same address makes a new request with its own id.
  const std::string second_id = query_param(second.header("location"), "request");
  auto approved_again = session_->ask("POST", "/api/v1/mcp/requests/" + second_id + "/approve",
                                   R"({"roles":["admin"]})");
  const std::string second_code =
      query_param(std::string(parsed(approved_again).at("redirect").as_string()), "code");
  // A wrong client secret does not spend the code: the exchange right after this one succeeds with
  // it.
  EXPECT_EQ(oauth_error(form("/oauth/token", "grant_type=authorization_code&code=" + second_code +
                                                 "&code_verifier=" + verifier,
                             {"Authorization: Basic " +
                              core::base64_encode(client_id + ":wrong")})),
            "401 invalid_client unknown client or wrong secret");
  // The credentials go in the form here instead of the header, and that works although the client
  // was registered for client_secret_basic. The redirect address must be encoded, as it contains
  // characters that would otherwise be read as part of the form.
  auto tokens = form("/oauth/token",
                     "grant_type=authorization_code&code=" + second_code + "&code_verifier=" +
                         verifier + "&client_id=" + client_id + "&client_secret=" + secret +
                         "&redirect_uri=" + td::api::mcp::form_encode(redirect));
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_EQ(tokens.header("cache-control"), "no-store");
  const std::string access(parsed(tokens).at("access_token").as_string());
  const std::string refresh(parsed(tokens).at("refresh_token").as_string());
  EXPECT_TRUE(access.starts_with("tdo_") && access.size() == 56);
  EXPECT_TRUE(refresh.starts_with("tdr_") && refresh.size() == 56);
  // One hour, in seconds.
  EXPECT_EQ(parsed(tokens).at("expires_in"), 3600);

  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  EXPECT_EQ(mcp(init, "Authorization: Bearer " + access).status, 200);
  // The access token is good at /mcp only.
  EXPECT_EQ(http_fetch(base_ + "/api/v1/me", {.headers = {"Authorization: Bearer " + access}}).status,
            401);

  // A refresh rotates both tokens; the old ones stop working.
  auto rotated = form("/oauth/token", "grant_type=refresh_token&refresh_token=" + refresh, {basic});
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string access2(parsed(rotated).at("access_token").as_string());
  const std::string refresh2(parsed(rotated).at("refresh_token").as_string());
  // Using the old refresh token again is refused but does not end the grant, since the new access
  // token still works below.
  EXPECT_EQ(oauth_error(form("/oauth/token", "grant_type=refresh_token&refresh_token=" + refresh,
                             {basic})),
            "400 invalid_grant unknown or expired refresh token");
  EXPECT_EQ(mcp(init, "Authorization: Bearer " + access).status, 401);
  EXPECT_EQ(mcp(init, "Authorization: Bearer " + access2).status, 200);

  // The user sees the grant.
  auto grants = session_->ask("GET", "/api/v1/mcp/grants");
  ASSERT_EQ(grants.status, 200) << grants.body;
  const auto items = parsed(grants).at("items").as_array();
  // One grant, although the user approved this client twice: the first code was never exchanged
  // for tokens.
  ASSERT_EQ(items.size(), 1u) << grants.body;
  EXPECT_EQ(items[0].at("client_name"), "Desk");
  EXPECT_EQ(json::serialize(items[0].at("roles")), R"(["admin"])");
  // Kept to show later that the client's own revocation has removed this grant.
  const std::string grant_id(items[0].at("id").as_string());

  // The client revokes its access token: the grant is gone with both.
  auto revoked = form("/oauth/revoke", "token=" + access2, {basic});
  EXPECT_EQ(revoked.status, 200) << revoked.body;
  // Revoking a token that is already gone succeeds as well, so a client may repeat the call.
  EXPECT_EQ(form("/oauth/revoke", "token=" + access2, {basic}).status, 200);
  EXPECT_EQ(mcp(init, "Authorization: Bearer " + access2).status, 401);
  // Only the access token was named in the revocation, yet its refresh token has stopped working
  // too.
  EXPECT_EQ(oauth_error(form("/oauth/token", "grant_type=refresh_token&refresh_token=" + refresh2,
                             {basic})),
            "400 invalid_grant unknown or expired refresh token");
  EXPECT_EQ(problem(session_->ask("DELETE", "/api/v1/mcp/grants/" + grant_id)),
            "404 not_found grant not found");

  // A public client; the user revokes its grant through the grants API.
  auto pub = register_client(R"({"redirect_uris":["https://app.example/cb"],"token_endpoint_auth_method":"none"})");
  // A client that registers with the method none gets no secret; at the token endpoint it relies
  // on the PKCE verifier.
  EXPECT_FALSE(pub.as_object().contains("client_secret"));
  const std::string pub_id(pub.at("client_id").as_string());
  auto pub_consent = http_fetch(base_ + "/oauth/authorize?response_type=code&client_id=" + pub_id +
                                "&code_challenge=" + pkce_challenge(verifier) +
                                "&code_challenge_method=S256");
  const std::string pub_request = query_param(pub_consent.header("location"), "request");
  // Approved without a body, which sets no limit on the roles; the listed grant then has no roles
  // member.
  auto pub_approved = session_->ask("POST", "/api/v1/mcp/requests/" + pub_request + "/approve");
  const std::string pub_back(parsed(pub_approved).at("redirect").as_string());
  // No state was sent, so none comes back.
  EXPECT_EQ(query_param(pub_back, "state"), "");
  // The client names itself in the form and sends no Authorization header.
  auto pub_tokens = form("/oauth/token", "grant_type=authorization_code&client_id=" + pub_id +
                                             "&code=" + query_param(pub_back, "code") +
                                             "&code_verifier=" + verifier);
  ASSERT_EQ(pub_tokens.status, 200) << pub_tokens.body;
  const std::string pub_access(parsed(pub_tokens).at("access_token").as_string());
  auto listed = parsed(session_->ask("GET", "/api/v1/mcp/grants")).at("items").as_array();
  // The first client's grant was revoked above, so this is the only one left.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].as_object().contains("roles"));
  const std::string pub_grant(listed[0].at("id").as_string());
  EXPECT_EQ(session_->ask("DELETE", "/api/v1/mcp/grants/" + pub_grant).status, 204);
  EXPECT_EQ(mcp(init, "Authorization: Bearer " + pub_access).status, 401);
  EXPECT_EQ(platform_value(*pool_, "SELECT (details->>'client') || ' ' || (details->>'user') "
                                   "FROM audit_event WHERE action = 'mcp.revoke' AND object_id = '" +
                                       pub_grant + "'"),
            "MCP client " +
                platform_value(*pool_, "SELECT id::text FROM app_user WHERE subject = 'root'"));

  // Deny sends the browser back with access_denied.
  auto denied_consent = http_fetch(authorize);
  // The first client has lost its grant but is still registered, so the same address opens a new
  // request.
  const std::string denied_id = query_param(denied_consent.header("location"), "request");
  auto denied = session_->ask("POST", "/api/v1/mcp/requests/" + denied_id + "/deny");
  ASSERT_EQ(denied.status, 200) << denied.body;
  const std::string denied_back(parsed(denied).at("redirect").as_string());
  EXPECT_EQ(query_param(denied_back, "error"), "access_denied");
  // A denial returns the state as well, just as an approval does.
  EXPECT_EQ(query_param(denied_back, "state"), "s 1");
  // Denying consumes the request too.
  EXPECT_EQ(session_->ask("GET", "/api/v1/mcp/requests/" + denied_id).status, 404);
}

// A token or revocation form that does not read as its record is refused
// before any client is looked at, in plain text: neither an OAuth error nor
// a problem document.
TEST_F(McpServed, FormsThatDoNotReadAreRefused) {
  struct Case {
    std::string_view path;
    std::string body;
    std::string answer;
  };
  // None of these forms carries client credentials, so a check of the client made first would have
  // answered with an OAuth error instead.
  const std::vector<Case> cases = {
      {"/oauth/token", "code=tdq_x&scope=mcp",
       "422 Failed to deserialize form body: missing field `grant_type`"},
      {"/oauth/token", "grant_type=refresh_token&grant_type=authorization_code",
       "422 Failed to deserialize form body: duplicate field `grant_type`"},
      {"/oauth/revoke", "token_type_hint=access_token",
       "422 Failed to deserialize form body: missing field `token`"},
  };
  // Checks the content type on the way and returns status and body as one text for the comparison.
  auto plain = [](const HttpReply& reply) {
    EXPECT_TRUE(reply.header("content-type").starts_with("text/plain")) << reply.header("content-type");
    return std::to_string(reply.status) + " " + reply.body;
  };
  for (const auto& c : cases)
    EXPECT_EQ(plain(form(c.path, c.body)), c.answer) << c.path << " " << c.body;
  // The body would be a sensible one as JSON; it is the content type that is refused, with 415
  // instead of 422.
  EXPECT_EQ(plain(post("/oauth/token", R"({"grant_type":"refresh_token"})",
                       {"Content-Type: application/json"})),
            "415 Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}

TEST_F(McpServed, RegistrationIsThrottledPerAddress) {
  const std::string body = R"({"redirect_uris":["https://a.example/cb"]})";
  // Ten registrations from one address go through, and the eleventh is refused. Each must succeed,
  // or the refusal below would prove nothing about the limit.
  for (int i = 0; i < 10; ++i) {
    auto reply = post("/oauth/register", body, {"Content-Type: application/json"});
    ASSERT_EQ(reply.status, 201) << i << ": " << reply.body;
  }
  auto refused = post("/oauth/register", body, {"Content-Type: application/json"});
  EXPECT_EQ(oauth_error(refused),
            "429 temporarily_unavailable too many registrations; try again later");
  // The header holds a number of seconds, here from 1 to 60; stoi throws when it is missing.
  const int wait = std::stoi(refused.header("retry-after"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
  EXPECT_EQ(refused.header("cache-control"), "no-store");
}


// The first executable of that name on PATH, or "".
std::string on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to the two usual directories.
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    // An empty entry leaves the bare name, which is looked up in the current directory, as PATH
    // lookup traditionally does.
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    // After the last entry the rest becomes empty and ends the loop.
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
  }
  return "";
}

TEST_F(McpServed, TheSdkClientConnectsWithATokenAndThroughOAuth) {
  const std::string node = on_path("node");
  // A missing node fails the test instead of skipping it, so a machine without it cannot pass
  // unnoticed.
  ASSERT_FALSE(node.empty()) << "node must be on PATH (scripts/setup installs it)";
  ASSERT_TRUE(std::filesystem::exists(std::string(TALDRIN_NPM_DIR) +
                                      "/node_modules/@modelcontextprotocol/sdk/package.json"))
      << "the MCP client SDK is missing from " << TALDRIN_NPM_DIR << " (scripts/setup installs it)";
  const auto run = [&](std::vector<std::string> args) {
    // The client script and the npm directory go before the mode and its arguments.
    args.insert(args.begin(), {TALDRIN_MCP_SDK_CLIENT, TALDRIN_NPM_DIR});
    // HOME points into the test's own directory, away from the user's files.
    auto done = run_program(dir_, node, std::move(args), {"HOME=" + dir_.string()});
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    boost::system::error_code ec;
    auto seen = json::parse(done.out, ec);
    EXPECT_FALSE(ec) << done.out << done.err;
    // Null stands for output that did not parse; check() and the code after it both test for that.
    return ec ? json::value() : seen;
  };
  const auto check = [&](const json::value& seen) {
    // Leaves only this lambda when it fails, so the OAuth part repeats the test before it reads
    // further members.
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen.at("server").at("name"), "taldrin");
    EXPECT_TRUE(seen.at("instructions").as_string().ends_with("Answer in English."));
    EXPECT_EQ(seen.at("prompts").as_array().size(), 8u);
    EXPECT_TRUE(seen.at("layering").as_string().starts_with("These instructions were written for a shell."));
    EXPECT_EQ(seen.at("tools").as_array().size(), 8u);
    // The SDK puts its own "MCP error" text before the server's message.
    EXPECT_EQ(seen.at("unknownPrompt"), "-32602 MCP error -32602: unknown prompt");
    EXPECT_EQ(seen.at("unknownTool"), "-32602 MCP error -32602: unknown tool taldrin_nope");
  };

  // This trace lasts to the end of the test, so a failure in the OAuth part shows both marks.
  SCOPED_TRACE("token");
  check(run({"token", base_, token_}));

  SCOPED_TRACE("oauth");
  // The session gives whole header lines, and the script wants the values: 8 is the length of
  // "Cookie: " and 14 that of "X-CSRF-Token: ".
  const auto seen = run({"oauth", base_, session_->who().cookie.substr(8),
                         session_->who().csrf.substr(14)});
  check(seen);
  if (!seen.is_object()) return;
  EXPECT_EQ(seen.at("refused"), "unauthorized");
  EXPECT_EQ(seen.at("consentPath"), "/connect");
  EXPECT_EQ(seen.at("state"), "sdk-state");
  EXPECT_EQ(seen.at("accessPrefix"), "tdo_");
  EXPECT_EQ(seen.at("refreshPrefix"), "tdr_");
  EXPECT_EQ(seen.at("clientName"), "SDK client");
  auto grants = parsed(session_->ask("GET", "/api/v1/mcp/grants")).at("items").as_array();
  // The run with the API token leaves no grant, so the one found here comes from the OAuth run.
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].at("client_name"), "SDK client");
}

}  // namespace
}  // namespace td::taldrin
