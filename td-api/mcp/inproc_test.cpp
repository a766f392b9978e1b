// The in-process transport against a small router on a running executor:
// what reaches the route, answers passed back whatever their status, the
// body limit, the agent API refused, and the deadline.

#include "td-api/mcp/inproc.hpp"

#include <gtest/gtest.h>

#include <future>
#include <semaphore>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/auth/principal.hpp"

namespace td::api::mcp {
namespace {

namespace asio = boost::asio;
using commands::ApiMethod;
using commands::ApiRequest;

// Runs the router on one background thread, which leaves the test's own thread free to block in
// send. The routes cover the cases needed: an echo of what arrived, an error status, a body of
// chosen size and an answer that does not come in time.
class InprocTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<http::Router>();
    // Writes what the route saw into the body as text, so one string comparison checks method,
    // path, query, headers, mark, peer and body together.
    router->route("POST", "/echo", {.id = "echo"}, [](http::Request& r) -> asio::awaitable<http::Response> {
      std::string seen = r.method + " " + r.path + "?" + r.query + "\n";
      for (const auto& f : r.headers.fields()) seen += f.name + ": " + f.value + "\n";
      seen += "mcp " + std::string(r.extensions.contains<auth::McpCall>() ? "yes" : "no") + "\n";
      seen += "peer " + (r.peer ? r.peer->to_string() : std::string("none")) + "\n";
      seen += r.body;
      http::Response out = http::text_response(201, seen);
      // The control byte is there for the transport to blank; the name has capitals for it to
      // lower.
      out.headers.add("X-Thing", "a\x01");
      co_return out;
    });
    router->route("GET", "/missing", {.id = "missing"}, [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::json_response(404, R"({"code":"not_found"})");
    });
    router->route("GET", "/big/{n}", {.id = "big"}, [](http::Request& r) -> asio::awaitable<http::Response> {
      const std::size_t n = std::stoul(std::string(*r.path_param("n")));
      co_return http::text_response(200, std::string(n, 'x'));
    });
    router->route("GET", "/slow", {.id = "slow"}, [this](http::Request&) -> asio::awaitable<http::Response> {
      // Released before the wait begins, so that a test can tell that its request is inside the
      // route.
      slow_reached_.release();
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      boost::system::error_code ec;
      // A cancelled wait ends up in `ec` and does not throw; the route then finishes normally with
      // an answer nobody waits for.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return http::text_response(200, "late");
    });
    router_ = router;
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    // Giving up the work guard is not enough, as a /slow timer may still have most of its hour to
    // run. stop makes run return, and join must follow before io_ is destroyed.
    io_.stop();
    runner_.join();
  }

  std::shared_ptr<McpInprocTransport> transport(http::Headers forwarded = {},
                                                std::optional<http::PeerAddress> peer = {}) {
    return std::make_shared<McpInprocTransport>(io_.get_executor(), router_, "https://td.example",
                                                std::move(forwarded), core::Uuid::v7(), peer);
  }

  asio::io_context io_;
  // Keeps run from returning before the first request is posted. It is built from io_, so io_ has
  // to be declared above it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<const http::Router> router_;
  std::counting_semaphore<16> slow_reached_{0};
  std::thread runner_;
};

// Follows one request from the MCP caller's headers to the route and back. Of the three headers
// given, Cookie is not on the forwarding list, so two are left.
TEST_F(InprocTransport, RequestsReachTheRouterWithTheCallersHeadersAndMark) {
  http::Headers mcp_request;
  mcp_request.add("Authorization", "Bearer tdk_x");
  mcp_request.add("X-Request-Id", "r1");
  mcp_request.add("Cookie", "s=1");
  auto forwarded = copy_forwarded_headers(mcp_request);
  ASSERT_EQ(forwarded.fields().size(), 2u);
  auto t = transport(forwarded, http::PeerAddress{*IpAddress::parse("192.0.2.1"), 4000});
  EXPECT_EQ(t->server_url(), "https://td.example");

  ApiRequest request;
  request.method = ApiMethod::POST;
  request.path = "/echo?a=1";
  request.headers = {{"content-type", "application/json"}};
  request.body = "{}";
  auto answer = t->send(request);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 201);
  // The request's own content-type comes first, then the forwarded headers in the order of the
  // copy's list. Their names are in lower case because the copy writes them from that list.
  EXPECT_EQ(answer->body,
            "POST /echo?a=1\ncontent-type: application/json\nauthorization: Bearer tdk_x\n"
            "x-request-id: r1\nmcp yes\npeer 192.0.2.1:4000\n{}");
  // "a\x01" is not plain text, so the header must still be there, as "x-thing", with an empty
  // value. The flag also stays false if the header is missing.
  bool blanked = false;
  for (const auto& [name, value] : answer->headers)
    if (name == "x-thing") blanked = value.empty();
  EXPECT_TRUE(blanked);
}

// A 404 from a route counts as an answer, so the result holds a value. The later requests are
// refused by send itself, before anything is spawned.
TEST_F(InprocTransport, ErrorAnswersComeBackAndRefusalsNeverReachTheRouter) {
  auto t = transport();
  ApiRequest missing;
  missing.path = "/missing";
  auto answer = t->send(missing);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, R"({"code":"not_found"})");

  ApiRequest agent;
  agent.path = "/echo";
  agent.agent = commands::AgentTarget{};
  EXPECT_EQ(t->send(agent).error().text(), "not available over MCP");

  ApiRequest bad;
  // The space would end the target in a request line.
  bad.path = "/echo x";
  EXPECT_FALSE(t->send(bad));
  bad.path = "/echo";
  bad.headers = {{"bad name", "x"}};
  EXPECT_FALSE(t->send(bad));
  // A CR LF inside the value would begin a new header line.
  bad.headers = {{"x-a", "line\r\nbreak"}};
  EXPECT_FALSE(t->send(bad));
}

// Checks both sides of the limit: 67,108,864 bytes are returned whole, 67,108,865 give an error.
TEST_F(InprocTransport, BodiesAreReadUpTo64MiB) {
  auto t = transport();
  ApiRequest exact;
  exact.path = "/big/" + std::to_string(INPROC_BODY_LIMIT);
  auto answer = t->send(exact);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body.size(), INPROC_BODY_LIMIT);
  ApiRequest over;
  over.path = "/big/" + std::to_string(INPROC_BODY_LIMIT + 1);
  EXPECT_FALSE(t->send(over));
}

TEST_F(InprocTransport, TheDeadlineDropsAWaitingRequestAndRefusesLaterOnes) {
  auto t = transport();
  // Long enough for the request to start and far shorter than the hour the route waits, so it is
  // the deadline that ends send.
  t->set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  ApiRequest slow;
  slow.path = "/slow";
  auto answer = t->send(slow);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "the time limit of the tool call passed");
  EXPECT_TRUE(t->past_deadline());
  ApiRequest missing;
  missing.path = "/missing";
  // The route would answer at once, so a failure here comes from the deadline that has passed.
  EXPECT_FALSE(t->send(missing));
  // A pause ends at the deadline.
  t->pause(std::chrono::hours(1));
}

TEST_F(InprocTransport, ADeadlineSetWhileARequestWaitsEndsItAndStays) {
  auto t = transport();
  ApiRequest slow;
  slow.path = "/slow";
  // send blocks until it is ended, so it gets a thread of its own while this one sets the
  // deadline.
  auto waiting = std::async(std::launch::async, [&] { return t->send(slow); });
  // Makes sure that the request is waiting in the route. With the deadline set earlier, send could
  // refuse at its start with the same text and the wait would go untested.
  slow_reached_.acquire();
  // Ended from outside (the MCP client went away) while it waits without
  // a deadline of its own.
  t->set_deadline(std::chrono::steady_clock::now());
  auto answer = waiting.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "the time limit of the tool call passed");
  // A later deadline does not bring the call back.
  t->set_deadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(t->past_deadline());
  ApiRequest missing;
  missing.path = "/missing";
  EXPECT_FALSE(t->send(missing));
}

}  // namespace
}  // namespace td::api::mcp
