/*
 * Drives the assistant endpoints over HTTP against a running tenant and checks the replies, the
 * stored rows and the requests that reach fake providers. Providers are saved as the administrator
 * from JSON built by provider(); models and streams are then asked for as the viewer. problem()
 * and event_types() flatten a refusal or a stream into one string, so that table-driven cases need
 * a single comparison. Configuration has to be set before the tenant starts, which is why both
 * fixtures prepare it ahead of the start in SetUp.
 */
#include "td-api/mgmt/assistant/routes.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "td-api/state/outside_calls.hpp"
#include "td-core/hash.hpp"
#include "testing/fake_llm_provider.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::assistant {
namespace {

namespace json = boost::json;
using testing::HttpReply;
using testing::SeededCaller;
using testing::StreamAnswer;

// Joins status, code and detail, as in "412 precondition_failed If-Match did not match", so one
// comparison covers all three. at() throws when a member is missing, so a reply that is not a
// problem document fails the test instead of comparing as empty.
std::string problem(const HttpReply& reply) {
  auto body = json::parse(reply.body);
  return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
         std::string(body.at("detail").as_string());
}

// The events of a stream body, by type, with their text where they have one.
std::string event_types(const std::string& body) {
  // Walks the frames by their blank-line ends and relies on the last one having its blank line
  // too. The 6 is the length of "data: ". A space follows each type, so expected strings end in
  // one: a body of just the start frame gives "start ".
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    auto end = body.find("\n\n", at);
    EXPECT_EQ(body.compare(at, 6, "data: "), 0) << body;
    auto e = json::parse(std::string_view(body).substr(at + 6, end - at - 6));
    out += e.at("type").as_string().c_str();
    // Error events carry their message in brackets right after the type, as in "error(provider
    // answered 401: ...) ", so a case checks the wording along with the order.
    if (const auto* m = e.as_object().if_contains("errorMessage"))
      out += "(" + std::string(m->as_string()) + ")";
    out += " ";
    at = end + 2;
  }
  return out;
}

// Fixture with one tenant and two callers: the administrator, who may read and replace providers,
// and a viewer, who may list models and stream but gets 403 on the provider list.
class AssistantRoutes : public testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    // Loopback providers are reachable; 192.0.2.0/24 is not.
    config_.egress.deny = {*IpNetwork::parse("192.0.2.0/24")};
    // The deny list is already in config_ at this point, so the tenant starts with it in force.
    // The callers are created after the start and serve for the whole test.
    start_tenant();
    admin_ = tenant_caller("admin");
    viewer_ = tenant_caller("viewer");
  }

  // Sends as the administrator. The caller passes only what is special to the request, such as
  // If-Match; the bearer and content type are appended here. The status is not checked, so
  // refusals can be examined as well as successes.
  HttpReply put_providers(const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back(admin_.bearer());
    headers.push_back("Content-Type: application/json");
    return send("PUT", "/api/v1/assistant/providers", std::move(headers), body);
  }

  // Streams as the viewer, so the stream tests also show that no administrator role is needed.
  HttpReply stream(const std::string& body) {
    return send("POST", "/api/v1/assistant/llm/stream",
                {viewer_.bearer(), "Content-Type: application/json"}, body);
  }

  // Pastes its arguments into JSON without escaping, so a name with a quote or tab must arrive
  // already escaped. extra must start with a comma, because it follows the models array:
  // R"(,"enabled":false)" gives ..."models":[{"id":"m1"}],"enabled":false}.
  std::string provider(std::string_view name, std::string_view kind, const std::string& url,
                       std::string_view extra = "", std::string_view models = R"([{"id":"m1"}])") {
    return std::string(R"({"name":")") + std::string(name) + R"(","kind":")" + std::string(kind) +
           R"(","base_url":")" + url + R"(","models":)" + std::string(models) + std::string(extra) +
           "}";
  }

  // Runs the statement in the platform scope instead of a tenant's. A failing statement throws, so
  // a mistake in the SQL ends the test and cannot pass for a count of zero.
  std::int64_t count(std::string_view statement) {
    auto n = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<std::int64_t>(statement); });
    if (!n) throw std::runtime_error(n.error().message);
    return *n;
  }

  SeededCaller admin_;
  SeededCaller viewer_;
};

TEST_F(AssistantRoutes, ProvidersAreOneDocumentWithAnEntityTag) {
  auto empty = get("/api/v1/assistant/providers", {admin_.bearer()});
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, R"({"items":[]})");
  // The tag is a quoted prefix of the hash of the items array alone, "[]" here, not of the whole
  // body.
  EXPECT_EQ(empty.header("etag"), "\"" + core::sha256_hex("[]").substr(0, 24) + "\"");
  EXPECT_EQ(get("/api/v1/assistant/providers", {viewer_.bearer()}).status, 403);

  // b comes before a on purpose: the PUT reply keeps request order while GET sorts by name, and
  // the two orders must be told apart below. Only b has a key, and a is disabled.
  const std::string body =
      R"({"items":[)" +
      provider("b", "openai-compatible", "http://127.0.0.1:9/v1/", R"(,"api_key":"sk-secret-1")",
               R"([{"id":"m2","thinking":"high","images":true},{"id":"m1","protocol":"responses"}])") +
      "," + provider("a", "anthropic", "http://127.0.0.1:9", R"(,"enabled":false)") + "]}";
  auto saved = put_providers(body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body.find("sk-secret"), std::string::npos);
  // The reply shows which members are filled in and which are left out: thinking becomes null and
  // enabled true when not sent, while protocol and images appear only where given. The key itself
  // is replaced by api_key_set, and the trailing slash of base_url is kept.
  EXPECT_EQ(saved.body,
            R"({"items":[{"name":"b","kind":"openai-compatible","base_url":"http://127.0.0.1:9/v1/",)"
            R"("api_key_set":true,"models":[{"id":"m2","thinking":"high","images":true},)"
            R"({"id":"m1","protocol":"responses","thinking":null}],"enabled":true},)"
            R"({"name":"a","kind":"anthropic","base_url":"http://127.0.0.1:9","api_key_set":false,)"
            R"("models":[{"id":"m1","thinking":null}],"enabled":false}]})");
  // 24 hex digits and the two quotes make 26.
  EXPECT_EQ(saved.header("etag").size(), 26u);
  EXPECT_EQ(count("SELECT count(*) FROM sealed_value WHERE owner LIKE 'llm_provider/%'"), 1);
  // A new name gets a new random (version 4) id.
  EXPECT_EQ(count("SELECT count(*) FROM llm_provider WHERE substr(id::text, 15, 1) = '4'"), 2);

  // GET answers in name order, with that order's tag.
  auto listed = get("/api/v1/assistant/providers", {admin_.bearer()});
  ASSERT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.body.starts_with(R"({"items":[{"name":"a")")) << listed.body;
  EXPECT_NE(listed.header("etag"), saved.header("etag"));
  EXPECT_EQ(listed.body.find("sk-secret"), std::string::npos);

  // The listing sent back unchanged with its tag keeps keys and ids.
  const std::string tag = listed.header("etag");
  // The listing has api_key_set but no api_key. Leaving api_key out means "keep the stored key",
  // unlike the empty string used further down, so the sealed value is still there afterwards.
  auto again = put_providers(listed.body, {"If-Match: " + tag});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.header("etag"), tag);
  EXPECT_EQ(count("SELECT count(*) FROM sealed_value WHERE owner LIKE 'llm_provider/%'"), 1);
  // This tag belongs to the order b, a of the first save. The stored set now has the tag of the
  // order a, b, so the request is refused although the providers themselves are the same.
  auto stale = put_providers(body, {"If-Match: " + saved.header("etag")});
  EXPECT_EQ(problem(stale), "412 precondition_failed If-Match did not match");

  // An empty key removes the stored one; a provider left out goes with its key.
  auto removed = put_providers(R"({"items":[)" +
                               provider("b", "openai-compatible", "http://127.0.0.1:9/v1",
                                        R"(,"api_key":"")") + "]}");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_NE(removed.body.find(R"("api_key_set":false)"), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM sealed_value WHERE owner LIKE 'llm_provider/%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM llm_provider"), 1);
  // The filter on details singles out the last replacement, since the earlier ones named two
  // providers. Removing a key counts as changing it, so b is listed; a had no key and is not,
  // though it was dropped.
  EXPECT_EQ(count("SELECT count(*) FROM audit_event WHERE action = 'assistant.providers_replace' "
                  "AND object_id = '*' AND details::jsonb->'providers' = '[\"b\"]'::jsonb "
                  "AND details::jsonb->'api_keys_changed' = '[\"b\"]'::jsonb"),
            1);
}

// Each row of the table is one refused replacement with its exact answer. Where an item breaks
// several rules, or several items break one, the answer tells which check came first.
TEST_F(AssistantRoutes, ReplacementsAreCheckedBeforeAnythingIsStored) {
  struct Case {
    std::string items;
    std::string answer;
  };
  // A valid provider put ahead of a faulty one shows that a single bad item refuses the whole
  // document.
  const std::string ok = provider("p", "openai-compatible", "http://127.0.0.1:9/v1");
  // The quoted name is escaped twice, for C++ and for JSON: the server reads q, a quote and a tab,
  // and answers q\"\t. The repeated model ids sit on a denied address, so their answers also show
  // that models are checked before the base URL.
  const std::vector<Case> cases = {
      {ok + "," + provider("a/b", "anthropic", "http://127.0.0.1:9"),
       R"(422 assistant.provider provider name "a/b" is empty, contains '/' or repeats)"},
      {ok + "," + ok, R"(422 assistant.provider provider name "p" is empty, contains '/' or repeats)"},
      {provider("q\\\"\\t", "anthropic", "http://127.0.0.1:9", "", "[]") + "," +
           provider("q\\\"\\t", "anthropic", "http://127.0.0.1:9", "", "[]"),
       R"(422 assistant.provider provider name "q\"\t" is empty, contains '/' or repeats)"},
      {provider("p", "openai-compatible", "http://192.0.2.1/v1", "", R"([{"id":"x"},{"id":"x"}])"),
       R"(422 assistant.provider provider p: model id "x" is empty or repeats)"},
      // Controls and format characters beyond ASCII are written as escapes.
      {provider("p", "openai-compatible", "http://192.0.2.1/v1", "",
                R"([{"id":"x\u0085\u00ad\u00e9"},{"id":"x\u0085\u00ad\u00e9"}])"),
       "422 assistant.provider provider p: model id \"x\\u{85}\\u{ad}\u00e9\" is empty or repeats"},
      {provider("p", "openai-compatible", "http://127.0.0.1:9", "", R"([{"id":"x","protocol":"messages"}])"),
       "422 assistant.provider provider p: protocol messages does not fit kind openai-compatible"},
      {provider("p", "anthropic", "http://127.0.0.1:9", "", R"([{"id":"x","protocol":"responses"}])"),
       "422 assistant.provider provider p: protocol responses does not fit kind anthropic"},
      {provider("p", "openai-compatible", "http://192.0.2.1/v1"),
       "422 assistant.egress provider p: base_url: 192.0.2.1 resolves to 192.0.2.1, which "
       "egress.deny forbids"},
      {provider("p", "openai-compatible", "ftp://127.0.0.1/"),
       "422 assistant.egress provider p: base_url must be http or https"},
      {provider("p", "openai-compatible", "http://me:pw@127.0.0.1/"),
       "422 assistant.egress provider p: base_url must not carry credentials"},
      // In request order: the first provider's base URL before the second's name.
      {provider("p", "openai-compatible", "ftp://127.0.0.1/") + "," +
           provider("", "anthropic", "http://127.0.0.1:9"),
       "422 assistant.egress provider p: base_url must be http or https"},
      {ok + "," + provider("q", "openai-compatible", "ftp://127.0.0.1/") + "," +
           provider("q", "anthropic", "http://127.0.0.1:9", "", R"([{"id":""}])"),
       "422 assistant.egress provider q: base_url must be http or https"},
      // Within one provider its models come before its base URL.
      {provider("p", "openai-compatible", "ftp://127.0.0.1/", "", R"([{"id":""}])"),
       R"(422 assistant.provider provider p: model id "" is empty or repeats)"},
  };
  for (const auto& c : cases) {
    // The If-Match value matches nothing, yet the answers expected are 422 and not 412: the
    // contents are checked before the tag is compared.
    auto reply = put_providers(R"({"items":[)" + c.items + "]}", {"If-Match: \"stale\""});
    EXPECT_EQ(problem(reply), c.answer);
  }
  EXPECT_EQ(count("SELECT count(*) FROM llm_provider"), 0);
  // A member the format does not know is refused with 400, as a malformed request, where the cases
  // above were well formed and got 422.
  auto unknown = put_providers(R"({"items":[{"name":"p","kind":"anthropic","base_url":"http://127.0.0.1",)"
                               R"("models":[],"api_key_id":"x"}]})");
  EXPECT_EQ(unknown.status, 400);
  // Auto and no protocol fit either kind; names differing in case are two.
  auto fine = put_providers(
      R"({"items":[)" +
      provider("a", "anthropic", "http://127.0.0.1:9", "", R"([{"id":"x","protocol":"auto"}])") + "," +
      provider("A", "openai-compatible", "http://[::1]:9", "", R"([{"id":"x"}])") + "]}");
  EXPECT_EQ(fine.status, 200) << fine.body;
}

TEST_F(AssistantRoutes, ModelsOfEnabledProvidersWithTheDefault) {
  auto none = get("/api/v1/assistant/models", {viewer_.bearer()});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, R"({"items":[]})");

  // c differs from a only in name and in being disabled, so its absence from the listing comes
  // from that flag. meta/llama puts a slash inside a model id.
  ASSERT_EQ(put_providers(R"({"items":[)" +
                          provider("b", "openai-compatible", "http://127.0.0.1:9", "",
                                   R"([{"id":"m2","display_name":"Two","context_window":1000},{"id":"meta/llama"}])") +
                          "," + provider("a", "anthropic", "http://127.0.0.1:9") + "," +
                          provider("c", "anthropic", "http://127.0.0.1:9", R"(,"enabled":false)") +
                          "]}")
                .status,
            200);
  // A stored list that does not read offers nothing.
  sql("INSERT INTO llm_provider (id, tenant_id, name, kind, base_url, models) VALUES "
      "(gen_random_uuid(), $1, 'd', 'anthropic', 'http://x', '[{\"id\":\"y\",\"images\":null}]')",
      tenant_);
  // The default names a model of the disabled provider c. The listing below still reports it, so
  // default is passed on as configured and need not be among the items.
  write_spec({{"settings/assistant.toml",
               "apiVersion = \"v1\"\nkind = \"Settings\"\n\n[metadata]\nname = \"assistant\"\n"
               "owner = \"admins\"\n\n[spec]\ndefaultModel = \"c/m1\"\n"}});
  auto listed = get("/api/v1/assistant/models", {viewer_.bearer()});
  ASSERT_EQ(listed.status, 200) << listed.body;
  // An id is the provider name, a slash and the model id. Provider names cannot contain a slash,
  // so b/meta/llama still splits one way, at the first slash. Unlike the provider document, this
  // listing writes images as false when it was not given.
  EXPECT_EQ(listed.body,
            R"({"default":"c/m1","items":[)"
            R"({"id":"a/m1","provider":"a","thinking":null,"images":false},)"
            R"({"id":"b/m2","provider":"b","display_name":"Two","context_window":1000,"thinking":null,"images":false},)"
            R"({"id":"b/meta/llama","provider":"b","thinking":null,"images":false}]})");
}

TEST_F(AssistantRoutes, StreamRelaysTheProviderWithTheKeyAndTheAddendum) {
  testing::FakeLlmProvider openai;
  testing::FakeLlmProvider anthropic;
  // One fake serves both OpenAI-style protocols, so it picks the answer by request path. The other
  // fake gets a single request and needs just one prepared answer.
  openai.set_handler([](const testing::SeenRequest& seen) {
    if (seen.target.ends_with("/responses"))
      return StreamAnswer{.chunks = testing::awkward_chunks(testing::responses_stream_text())};
    return StreamAnswer{.chunks = testing::awkward_chunks(testing::chat_completions_stream_text())};
  });
  anthropic.set_answers({StreamAnswer{.chunks = testing::awkward_chunks(testing::messages_stream_text())}});
  auto saved = put_providers(
      R"({"items":[)" +
      provider("oa", "openai-compatible", openai.url("/v1"), R"(,"api_key":"sk-oa")",
               R"([{"id":"chat"},{"id":"resp","protocol":"responses"}])") +
      "," + provider("an", "anthropic", anthropic.url(), R"(,"api_key":"sk-an")", R"([{"id":"claude"}])") +
      "]}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  write_spec({{"settings/assistant.toml",
               "apiVersion = \"v1\"\nkind = \"Settings\"\n\n[metadata]\nname = \"assistant\"\n"
               "owner = \"admins\"\n\n[spec]\npromptAddendum = \"Be brief.\"\n"}});

  struct Case {
    std::string model;
    std::string types;
  };
  // Three wire protocols end in one set of event types, but not in one order. Over chat
  // completions the thinking, text and tool call blocks stay open side by side and are closed
  // together at the end; the other two close each block before the next starts.
  for (const Case& c : std::vector<Case>{
           {"oa/chat",
            "start thinking_start thinking_delta text_start text_delta text_delta toolcall_start "
            "toolcall_delta toolcall_delta text_end thinking_end toolcall_end done "},
           {"oa/resp", "start thinking_start thinking_delta thinking_end text_start text_delta "
                       "text_delta text_end toolcall_start toolcall_delta toolcall_end done "},
           {"an/claude", "start thinking_start thinking_delta thinking_end text_start text_delta "
                         "text_delta text_end toolcall_start toolcall_delta toolcall_delta "
                         "toolcall_end done "}}) {
    auto reply = stream(R"({"model":")" + c.model +
                        R"(","context":{"systemPrompt":"You help.","messages":[{"role":"user","content":"hi"}]}})");
    ASSERT_EQ(reply.status, 200) << c.model << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    EXPECT_EQ(reply.header("cache-control"), "no-cache");
    EXPECT_TRUE(reply.body.starts_with("data: {\"type\":\"start\"}\n\n"));
    EXPECT_EQ(event_types(reply.body), c.types) << c.model;
  }
  // Requests are listed in the order they came, so index 0 is oa/chat and index 1 is oa/resp.
  const auto seen_openai = openai.requests();
  ASSERT_EQ(seen_openai.size(), 2u);
  EXPECT_EQ(seen_openai[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen_openai[0].headers.at("authorization"), "Bearer sk-oa");
  // The addendum is appended to the client's system prompt under a heading of its own, and the
  // result leads the messages, so the client's text is kept in front.
  EXPECT_EQ(json::parse(seen_openai[0].body).at("messages").at(0).at("content"),
            "You help.\n\n## Tenant instructions\nBe brief.");
  EXPECT_EQ(seen_openai[1].target, "/v1/responses");
  const auto seen_anthropic = anthropic.requests();
  ASSERT_EQ(seen_anthropic.size(), 1u);
  // This provider was saved without /v1 in its base URL, whereas the other one has it. The relay
  // adds /v1/messages here but only /chat/completions or /responses there.
  EXPECT_EQ(seen_anthropic[0].target, "/v1/messages");
  EXPECT_EQ(seen_anthropic[0].headers.at("x-api-key"), "sk-an");
  EXPECT_EQ(seen_anthropic[0].headers.at("anthropic-version"), "2023-06-01");
}

// What is refused before the stream starts is answered as a problem with its own status. Once the
// start event is out the status is already 200, so a later failure can be told only by an error
// event.
TEST_F(AssistantRoutes, StreamRefusalsBeforeAndAfterTheStart) {
  testing::FakeLlmProvider fake;
  fake.set_answers({StreamAnswer{.status = 401, .content_type = "application/json",
                                 .chunks = {R"({"error":"invalid key"})"}}});
  ASSERT_EQ(put_providers(R"({"items":[)" +
                          provider("oa", "openai-compatible", fake.url("/v1"), "", R"([{"id":"chat"}])") +
                          "," + provider("off", "openai-compatible", fake.url("/v1"),
                                         R"(,"enabled":false)", R"([{"id":"chat"}])") +
                          "]}")
                .status,
            200);
  struct Case {
    std::string body;
    std::string answer;
  };
  // A model may be a string or an object with an id. The object without an id reads as an empty
  // name, hence the two spaces in its answer. The last case has a model that is offered, so it
  // gets past the lookup and fails on messages.
  for (const Case& c : std::vector<Case>{
           {R"({"model":"nomodel"})",
            "422 assistant.unknown_model model nomodel is not offered by an enabled provider"},
           {R"({"model":{"name":"oa/chat"}})",
            "422 assistant.unknown_model model  is not offered by an enabled provider"},
           {R"({"model":"off/chat"})",
            "422 assistant.unknown_model model off/chat is not offered by an enabled provider"},
           {R"({"model":"oa/other"})",
            "422 assistant.unknown_model model oa/other is not offered by an enabled provider"},
           {R"({"model":{"id":"oa/chat"},"messages":{}})",
            "400 assistant.request messages must be an array"}}) {
    auto reply = stream(c.body);
    EXPECT_EQ(problem(reply), c.answer);
  }
  auto refused = stream(R"({"model":"oa/chat","messages":[]})");
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(event_types(refused.body),
            R"(start error(provider answered 401: {"error":"invalid key"}) )");
  // A provider whose address has come under egress.deny since it was saved.
  sql("UPDATE llm_provider SET base_url = 'http://192.0.2.7/v1' WHERE name = 'oa'");
  // The address is checked again when the provider is to be called, not just when it is saved.
  // That happens before the start event, so the client gets a real 502; the same check while
  // saving gives 422.
  auto denied = stream(R"({"model":"oa/chat"})");
  EXPECT_EQ(problem(denied),
            "502 assistant.egress base_url: 192.0.2.7 resolves to 192.0.2.7, which egress.deny "
            "forbids");
}

// The calls of one caller run one at a time on the outside-call threads.
class AssistantStreams : public AssistantRoutes {
 protected:
  void SetUp() override {
    // Has to be set before AssistantRoutes::SetUp, which starts the tenant. One running call per
    // caller makes a second stream wait for the first, the waiting limits leave room for it to
    // queue, and four threads keep the thread count from being what holds it back.
    prepare_state_ = [](state::AppState& state) {
      state.outside_calls = state::make_outside_calls({.threads = 4,
                                                       .running_per_tenant = 1,
                                                       .running_per_caller = 1,
                                                       .waiting_per_caller = 16,
                                                       .waiting_per_tenant = 64});
    };
    AssistantRoutes::SetUp();
  }

  // Asks for a stream over a connection of its own and reads until its
  // start frame has come.
  int open_stream(const std::string& body) {
    // A plain socket is used because the test has to drop the connection in the middle of a reply,
    // whereas stream() returns a finished one.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request = fmt::format(
        "POST /api/v1/assistant/llm/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        viewer_.bearer(), body.size(), body);
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string seen;
    char buffer[4096];
    // The start frame may arrive split over several reads, so the search runs over everything
    // received so far. A closed connection or a read error ends the loop, and the expectation
    // after it reports what had come.
    while (seen.find(R"({"type":"start"})") == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(seen.find(R"({"type":"start"})"), std::string::npos) << seen;
    // The connection is still open and belongs to the caller, who decides when to close it.
    return fd;
  }
};

// A stream whose client goes while the provider is silent ends its call to
// the provider then, and so gives its caller's outside call back: the
// caller's next stream is served.
TEST_F(AssistantStreams, AStreamWhoseClientGoesEndsItsProviderCall) {
  testing::FakeLlmProvider fake;
  // Answers are used in order: the first request is left hanging without an end, the second gets a
  // complete stream.
  fake.set_answers(
      {StreamAnswer{.held_open = true},
       StreamAnswer{.chunks = testing::awkward_chunks(testing::chat_completions_stream_text())}});
  ASSERT_EQ(put_providers(R"({"items":[)" +
                          provider("oa", "openai-compatible", fake.url("/v1"), "", R"([{"id":"chat"}])") +
                          "]}")
                .status,
            200);
  const std::string body = R"({"model":"oa/chat","messages":[]})";
  // The start frame alone does not prove that the provider was reached, so the loop after this
  // also waits until the fake has seen the request. Closing only then makes the client leave
  // during the provider call and not before it.
  const int first = open_stream(body);
  while (fake.requests().empty()) std::this_thread::yield();
  ::close(first);

  // Same caller as the first stream, so with one running call allowed this one can finish only
  // after the abandoned call has given its place back.
  auto next = stream(body);
  ASSERT_EQ(next.status, 200) << next.body;
  ASSERT_EQ(event_types(next.body),
            "start thinking_start thinking_delta text_start text_delta text_delta toolcall_start "
            "toolcall_delta toolcall_delta text_end thinking_end toolcall_end done ");
  // Confirms it from the provider's side: the held connection was closed by the relay. Two
  // requests in all means the abandoned call was not sent again.
  fake.wait_for_closed_by_clients(1);
  EXPECT_EQ(fake.requests().size(), 2u);
}

}  // namespace
}  // namespace td::api::mgmt::assistant
