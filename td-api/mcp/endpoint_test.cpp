// Tool calls of the MCP endpoint in the management application: as many
// run at once as the database pool has connections, a call past that waits
// in turn (another tenant's first) and is refused with a JSON-RPC error
// when none comes free in time, and a call whose client has gone ends and
// frees its place.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "td-api/mcp/endpoint.hpp"
#include "testing/api_app.hpp"
#include "testing/spec_revision.hpp"

namespace td::api::mcp {
namespace {

namespace json = boost::json;
using testing::HttpReply;

const std::string kLayer =
    "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"web\"\nowner = "
    "\"admins\"\n\n[spec]\nprecedence = 10\nagentKind = \"vector\"\nselector = {}\n";

std::string tool_call(int id, std::string_view tool, const json::value& arguments) {
  return json::serialize(json::object{{"jsonrpc", "2.0"},
                                      {"id", id},
                                      {"method", "tools/call"},
                                      {"params", {{"name", tool}, {"arguments", arguments}}}});
}

// A client that sends one request over a connection of its own and keeps
// it open without reading the answer, until it goes away.
class WaitingClient {
 public:
  WaitingClient(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_EQ(::write(fd_, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  }
  WaitingClient(const WaitingClient&) = delete;
  ~WaitingClient() { ::close(fd_); }

  // Goes away (ends its side of the connection) and waits, at most
  // `limit`, for the server to close the connection, which it does once
  // the request's handler has returned; whether it did.
  bool leave(std::chrono::seconds limit) {
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, 1000) != 1) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// Waits for `count` notifications on the channel, at most `limit`; how
// many came.
int await_notifications(PGconn* listening, int count, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int seen = 0;
  while (seen < count && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{PQsocket(listening), POLLIN, 0};
    ::poll(&readable, 1, 1000);
    if (!PQconsumeInput(listening)) break;
    while (PGnotify* n = PQnotifies(listening)) {
      ++seen;
      PQfreemem(n);
    }
  }
  return seen;
}

class McpToolCalls : public testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    // Two connections, so two tool calls at once.
    prepare_state_ = [this](state::AppState& state) {
      store::PoolSettings settings;
      settings.max_size = 2;
      state.db = testing::open_store_pool(db_, settings);
    };
    caller_ = seed_tenant_caller("acme", "admin");
    testing::write_spec_files(
        *pool_, *caller_.tenant,
        {{"settings/assistant.toml", testing::spec_file("Settings", "assistant", "mcp = true\n")}});
    start();
  }

  HttpReply mcp(const std::string& body) {
    return send("POST", "/mcp", {caller_.bearer(), "Content-Type: application/json"}, body);
  }

  std::string raw_request(const std::string& body) const {
    return fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        caller_.bearer(), body.size(), body);
  }

  testing::SeededCaller caller_;
};

TEST_F(McpToolCalls, CallsPastThePoolWaitInTurnAndAGoneClientsCallEnds) {
  // Two drafts, each with a validation that no worker here ever runs: a
  // command that waits for it waits until it is ended.
  for (int i = 1; i <= 2; ++i) {
    auto written = mcp(tool_call(
        i, "spec_write",
        {{"files",
          json::array{{{"path", fmt::format("layers/web{}.toml", i)}, {"content", kLayer}}}}}));
    ASSERT_EQ(written.status, 200) << written.body;
    EXPECT_EQ(json::parse(written.body).at("result").at("isError"), false) << written.body;
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> listening(
      PQconnectdb(testing::conninfo(db_.name, "td_app").c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(listening.get()), CONNECTION_OK);
  PQclear(PQexec(listening.get(), "LISTEN operations"));

  // The caller's calls take both places: a tenant alone may run all.
  std::vector<std::unique_ptr<WaitingClient>> waiting;
  for (int i = 1; i <= 2; ++i) {
    const auto validate =
        tool_call(10 + i, "taldrin_stage",
                  {{"args", json::array{"changeset", "validate", std::to_string(i)}}});
    waiting.push_back(std::make_unique<WaitingClient>(server_->port(), raw_request(validate)));
    // Its validation is queued: the call runs and waits.
    ASSERT_EQ(await_notifications(listening.get(), 1, std::chrono::seconds(30)), 1);
  }

  const auto list = tool_call(20, "taldrin_read", {{"args", json::array{"changeset", "list"}}});
  // A call that finds none free waits its time for one, then is refused.
  auto refused = mcp(list);
  ASSERT_EQ(refused.status, 200) << refused.body;
  const auto answer = json::parse(refused.body);
  EXPECT_EQ(answer.at("id"), 20);
  EXPECT_EQ(answer.at("error").at("code"), -32000) << refused.body;
  EXPECT_EQ(answer.at("error").at("message"),
            "busy: this server runs at most 2 tool calls at once, shared out among tenants and "
            "their callers, and none is free for this call; try again shortly");

  // The caller's next call waits, and so does another tenant's that comes
  // later.
  const auto answered = [](const std::future<HttpReply>& reply) {
    return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  auto other = seed_tenant_caller("other", "admin");
  testing::write_spec_files(
      *pool_, *other.tenant,
      {{"settings/assistant.toml", testing::spec_file("Settings", "assistant", "mcp = true\n")}});
  auto again = std::async(std::launch::async, [&] { return mcp(list); });
  while (mcp_tool_calls_waiting() < 1 && !answered(again)) std::this_thread::yield();
  auto others = std::async(std::launch::async, [&] {
    return send("POST", "/mcp", {other.bearer(), "Content-Type: application/json"}, list);
  });
  while (mcp_tool_calls_waiting() < 2 && !answered(others)) std::this_thread::yield();

  // One client goes away: its call ends (its handler returns, so the
  // server closes the connection), and its place goes to the other
  // tenant, which runs none.
  EXPECT_TRUE(waiting[0]->leave(std::chrono::seconds(20)));
  auto served = others.get();
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_TRUE(json::parse(served.body).as_object().contains("result")) << served.body;
  // Then the caller's waiting call runs in the place the other's left.
  auto reply = again.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto ran = json::parse(reply.body);
  ASSERT_TRUE(ran.as_object().contains("result")) << json::serialize(ran);
  EXPECT_EQ(ran.at("result").at("isError"), false) << json::serialize(ran);
  EXPECT_TRUE(waiting[1]->leave(std::chrono::seconds(20)));
}

// The trial tools send a member the caller left out as null, as they send
// one given as null; the endpoint's reader names it.
TEST_F(McpToolCalls, ATrialToolsOmittedMemberIsSentAsNull) {
  const json::array events{json::object{{"message", "x"}}};
  const json::array samples{json::object{{"name", "first"}, {"data", "{}"}}};
  struct Case {
    std::string tool;
    json::object arguments;
    std::string text;
  };
  const std::string null_text = ": invalid type: unit value, expected a string";
  const std::vector<Case> cases = {
      {"vector_vrl", {}, "vector_version" + null_text},
      {"vector_vrl", {{"program", ". = 1"}, {"events", events}}, "vector_version" + null_text},
      {"vector_vrl", {{"vector_version", "0.40.0"}, {"events", events}}, "program" + null_text},
      {"vector_vrl",
       {{"vector_version", "0.40.0"}, {"program", ". = 1"}},
       "events: invalid type: unit value, expected a sequence"},
      {"telegraf_parse",
       {{"parser", "json"}, {"config_toml", ""}, {"samples", samples}},
       "telegraf_version" + null_text},
      {"telegraf_parse",
       {{"telegraf_version", "1.30.0"}, {"config_toml", ""}, {"samples", samples}},
       "parser" + null_text},
      {"telegraf_parse",
       {{"telegraf_version", "1.30.0"}, {"parser", "json"}, {"samples", samples}},
       "config_toml" + null_text},
      // Given as null, it is sent as null.
      {"vector_vrl",
       {{"vector_version", nullptr}, {"program", ". = 1"}, {"events", events}},
       "vector_version" + null_text},
  };
  int id = 30;
  for (const auto& c : cases) {
    const std::string call = c.tool + " " + json::serialize(c.arguments);
    auto reply = mcp(tool_call(++id, c.tool, c.arguments));
    ASSERT_EQ(reply.status, 200) << call << "\n" << reply.body;
    const auto answer = json::parse(reply.body);
    ASSERT_TRUE(answer.as_object().contains("result")) << call << "\n" << reply.body;
    const auto& result = answer.at("result");
    EXPECT_EQ(result.at("isError"), true) << call;
    EXPECT_EQ(result.at("content").at(0).at("text").as_string(),
              "400 " + c.text + " (invalid_body)")
        << call;
  }
}

// The route mounted without the management router (the layer that hands it
// to the request is missing) answers every message, a ping included, with
// an internal error before it reads the message.
TEST_F(McpToolCalls, AnEndpointWithoutTheManagementRouterAnswersInternalError) {
  http::Router router = mcp_endpoint_routes(state_);
  http::Request request;
  request.method = "POST";
  request.target = "/mcp";
  request.path = "/mcp";
  request.headers.add("authorization", "Bearer " + caller_.token);
  request.headers.add("content-type", "application/json");
  request.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  auto pending = boost::asio::co_spawn(io, router.handle(request), boost::asio::use_future);
  const http::Response response = pending.get();
  work.reset();
  io.stop();
  runner.join();
  EXPECT_EQ(response.status, 500) << response.body;
  const auto problem = json::parse(response.body);
  EXPECT_EQ(problem.at("code"), "internal") << response.body;
  EXPECT_EQ(problem.at("detail"), "internal error") << response.body;
}

}  // namespace
}  // namespace td::api::mcp
