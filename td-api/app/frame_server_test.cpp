// The frame through a real listener on a loopback port: the applications
// as `serve` assembles them (test routes layered like real ones), spoken
// to with libcurl over HTTP/1.1 and h2c. No database is needed: the pool
// opens no session until asked.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "td-core/hash.hpp"
#include "td-core/uuid.hpp"

#include "td-api/app/assembly.hpp"
#include "td-api/limits.hpp"
#include "td-api/server/body_spool.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/server/listener.hpp"
#include "testing/raw_http.hpp"

namespace td::api::app {
using namespace server;
namespace {

namespace asio = boost::asio;

std::shared_ptr<AppState> make_state() {
  auto options = store::store_connect_options("postgresql://127.0.0.1:1/nowhere");
  if (!options) throw std::runtime_error(options.error().message);
  auto pool = store::Pool::open(*options, store::PoolSettings{});
  if (!pool) throw std::runtime_error(pool.error().message);
  state::AppStateInputs inputs{store::StorePool{*options, std::move(*pool)},
                               Config{},
                               "test-replica",
                               false,
                               "",
                               nullptr,
                               nullptr};
  auto state = app::build_app_state(std::move(inputs));
  if (!state) throw std::runtime_error(state.error().message);
  return *state;
}

class Server {
 public:
  Server(http::Router router, std::size_t body_limit = AGENT_BODY_LIMIT, BodyPolicy policy = {},
         std::size_t max_header_bytes = ConnectionLimits{}.max_header_bytes)
      : work_(io_.get_executor()), strand_(asio::make_strand(io_)) {
    auto listener = Listener::bind(io_.get_executor(), "127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().message);
    port_ = listener->port();
    ListenerOptions options;
    options.router = std::make_shared<const http::Router>(std::move(router));
    options.shutdown = ShutdownHandle::create();
    options.body_limit = body_limit;
    options.body_policy = std::move(policy);
    options.limits.max_header_bytes = max_header_bytes;
    asio::co_spawn(strand_, run_accept_loop(std::move(*listener), std::move(options)),
                   asio::bind_cancellation_slot(stop_.slot(),
                                                [this](std::exception_ptr) { done_.set_value(); }));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Server() {
    asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    done_.get_future().wait();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal stop_;
  std::promise<void> done_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

struct Reply {
  long status = 0;
  std::string body;
  std::string headers;
  // The connections the client opened for it (a retry opens another).
  long connects = 0;
  std::string header(std::string_view name) const {
    const std::string key = "\n" + std::string(name) + ": ";
    auto at = headers.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return headers.substr(at, headers.find('\r', at) - at);
  }
};

struct Ask {
  std::string method = "GET";
  std::vector<std::string> headers;
  std::optional<std::string> body;
  bool h2c = false;
  // Sent after the body (chunked over HTTP/1.1), with `body`.
  std::vector<std::string> trailers;
};

std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A body sent in pieces, with its trailer fields after it.
struct Upload {
  std::string_view body;
  std::size_t at = 0;
  const std::vector<std::string>* trailers = nullptr;
};

std::size_t upload_piece(char* out, std::size_t size, std::size_t n, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t piece = std::min(size * n, upload->body.size() - upload->at);
  std::copy_n(upload->body.data() + upload->at, piece, out);
  upload->at += piece;
  return piece;
}

int upload_trailers(curl_slist** list, void* user) {
  for (const auto& field : *static_cast<Upload*>(user)->trailers)
    *list = curl_slist_append(*list, field.c_str());
  return CURL_TRAILERFUNC_OK;
}

Reply fetch(const std::string& url, const Ask& ask = {}) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ask.method.c_str());
  if (ask.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // The body as the request holds it, for as long as the transfer reads it.
  Upload upload{.body = ask.body ? std::string_view(*ask.body) : std::string_view(),
                .trailers = &ask.trailers};
  curl_slist* headers = nullptr;
  if (!ask.trailers.empty()) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, upload_piece);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_TRAILERFUNCTION, upload_trailers);
    curl_easy_setopt(c, CURLOPT_TRAILERDATA, &upload);
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  } else if (ask.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, ask.body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(ask.body->size()));
  }
  for (const auto& h : ask.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 20'000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   ask.h2c ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK) << url;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &r.connects);
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  return r;
}

const http::Operation kOp{.id = "test", .tags = {"test"}};

std::string problem(int status, std::string_view title, std::string_view code,
                    std::string_view detail, std::string_view request_id) {
  std::string out = R"({"type":"about:blank","title":")" + std::string(title) + R"(","status":)" +
                    std::to_string(status) + R"(,"code":")" + std::string(code) +
                    R"(","detail":")" + std::string(detail) + "\"";
  if (!request_id.empty()) out += R"(,"request_id":")" + std::string(request_id) + "\"";
  return out + "}";
}

// The management application with test routes in the management layers:
// an echo of the body, and one that counts against its tenant's api_rate.
http::Router management_app_with_test_routes(const std::shared_ptr<AppState>& state) {
  http::Router routes = mgmt::system::system_routes(system_info(state));
  routes.route("POST", "/test/echo", kOp, [](http::Request& r) -> asio::awaitable<http::Response> {
    co_return http::text_response(200, "got " + std::to_string(r.body.size()));
  });
  std::shared_ptr<TenantRateTable> table = state->rate_table;
  routes.route("GET", "/test/tenants/{tenant}/ping", kOp,
               [table](http::Request& r) -> asio::awaitable<http::Response> {
                 auto tenant = core::Uuid::parse(*r.path_param("tenant"));
                 if (!tenant)
                   co_return api_error_response(make_api_error(400, "invalid", "no tenant"), r);
                 auto admitted = enforce_tenant_api_rate(*table, *tenant,
                                                         boost::json::parse(R"({"api_rate":1})"),
                                                         boost::json::parse("{}"));
                 if (!admitted) co_return api_error_response(admitted.error(), r);
                 co_return http::json_response(200, "{}");
               });
  return apply_server_layers(layer_management_routes(std::move(routes), state));
}

// A route whose bodies the listener spools: the handler finds the file, its
// size and its digest instead of the bytes, over either protocol; the file
// is gone once the request is, and a body over the limit leaves none.
TEST(FrameServer, SpooledBodiesReachTheHandlerAsAFileThatGoesWithTheRequest) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("td-spool-test-" + core::Uuid::v7().to_string());
  std::filesystem::create_directories(dir);
  http::Router routes;
  routes.route("POST", "/spooled", kOp, [](http::Request& r) -> asio::awaitable<http::Response> {
    const auto* spooled = r.extensions.get<SpooledBody>();
    if (!spooled) co_return http::text_response(200, "in memory " + std::to_string(r.body.size()));
    const BodySpool& spool = *spooled->spool;
    co_return http::text_response(
        200, fmt::format("{} {} {} {}", spool.size(), spool.sha256_hex(),
                         std::filesystem::file_size(spool.path()), r.body.size()));
  });
  const std::size_t limit = std::size_t{4} << 20;
  Server server(std::move(routes), 1024, [&](std::string_view, std::string_view path) {
    BodyAdmission admission;
    admission.limit = limit;
    if (path == "/spooled") admission.spool_dir = dir;
    return admission;
  });
  const std::string body(std::size_t{3} << 20, 'b');
  // The spool goes with the request, which the server lets go of just after
  // its answer is out: the client may look a moment before that.
  const auto files_left = [&] {
    const auto count = [&] {
      return std::distance(std::filesystem::directory_iterator(dir),
                           std::filesystem::directory_iterator());
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return count();
  };
  for (bool h2c : {false, true}) {
    SCOPED_TRACE(h2c ? "h2c" : "HTTP/1.1");
    Reply spooled = fetch(server.url("/spooled"), {.method = "POST", .body = body, .h2c = h2c});
    EXPECT_EQ(spooled.status, 200);
    EXPECT_EQ(spooled.body, fmt::format("{} {} {} 0", body.size(), core::sha256_hex(body),
                                        body.size()));
    EXPECT_EQ(files_left(), 0);
    Reply too_large = fetch(server.url("/spooled"),
                            {.method = "POST", .body = std::string(limit + 1, 'x'), .h2c = h2c});
    EXPECT_EQ(too_large.status, 413);
    EXPECT_EQ(files_left(), 0);
  }
  std::filesystem::remove_all(dir);
}

TEST(FrameServer, RefusalsOfTheRouterAndTheListenerAreProblemDocumentsWithTheRequestId) {
  auto state = make_state();
  Server server(management_app_with_test_routes(state), 1000);
  for (bool h2c : {false, true}) {
    SCOPED_TRACE(h2c ? "h2c" : "HTTP/1.1");
    Reply missing = fetch(server.url("/api/v1/nothing"),
                          {.headers = {"x-request-id: client-id-1"}, .h2c = h2c});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, problem(404, "Not Found", "not_found", "Not Found", "client-id-1"));
    EXPECT_EQ(missing.header("content-type"), "application/problem+json");
    EXPECT_EQ(missing.header("x-request-id"), "client-id-1");

    Reply not_allowed = fetch(server.url("/api/v1/health/live"), {.method = "POST", .h2c = h2c});
    EXPECT_EQ(not_allowed.status, 405);
    const std::string id = not_allowed.header("x-request-id");
    EXPECT_EQ(id.size(), 36u) << not_allowed.headers;
    EXPECT_EQ(not_allowed.body,
              problem(405, "Method Not Allowed", "method_not_allowed", "Method Not Allowed", id));
    EXPECT_EQ(not_allowed.header("allow"), "GET,HEAD");

    Reply fits = fetch(server.url("/test/echo"),
                       {.method = "POST", .body = std::string(1000, 'x'), .h2c = h2c});
    EXPECT_EQ(fits.status, 200);
    EXPECT_EQ(fits.body, "got 1000");
    Reply too_large = fetch(server.url("/test/echo"), {.method = "POST",
                                                       .headers = {"x-request-id: big-1"},
                                                       .body = std::string(1001, 'x'),
                                                       .h2c = h2c});
    EXPECT_EQ(too_large.status, 413);
    EXPECT_EQ(too_large.body,
              problem(413, "Payload Too Large", "too_large", "Payload Too Large", "big-1"));
    EXPECT_EQ(too_large.header("x-request-id"), "big-1");
  }
}

// A request whose Transfer-Encoding does not end in chunked is refused
// before anything reads its body, which is never served as the next
// request: through the management layers as a problem document with the
// request id, through the agent layers in plain text.
TEST(FrameServer, ARequestWhoseBodyCannotBeDelimitedIsRefusedThroughEachApplicationsLayers) {
  auto state = make_state();
  http::Router agent_routes;
  agent_routes.route(
      "POST", "/agent/v1/test/post", kOp,
      [](http::Request&) -> asio::awaitable<http::Response> { co_return http::Response{}; });
  auto agent = apply_server_layers(layer_agent_routes(std::move(agent_routes), state));
  Server server(merge_apps(std::move(agent), management_app_with_test_routes(state)));
  const std::string inner = "GET /api/v1/health/live HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string detail = "Transfer-Encoding does not end in chunked";
  for (std::string_view path : {"/test/echo", "/agent/v1/test/post"}) {
    SCOPED_TRACE(path);
    td::testing::RawClient client(server.port());
    client.send("POST " + std::string(path) +
                " HTTP/1.1\r\nHost: x\r\nX-Request-Id: framing-1\r\nTransfer-Encoding: gzip\r\n"
                "\r\n" +
                inner);
    bool closed = false;
    const std::string answer = client.read_for(std::chrono::seconds(10), closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    if (path == "/test/echo") {
      EXPECT_EQ(body, problem(400, "Bad Request", "invalid_request", detail, "framing-1"));
      EXPECT_NE(answer.find("content-type: application/problem+json"), std::string::npos)
          << answer;
    } else {
      EXPECT_EQ(body, detail);
    }
  }

  // A coding the server does not know is 501: what it refused is the
  // request's framing, as above, and no failure of the server's.
  for (std::string_view coding : {"gzip, chunked", "br", "x"}) {
    SCOPED_TRACE(coding);
    td::testing::RawClient client(server.port());
    client.send(
        "POST /test/echo HTTP/1.1\r\nHost: x\r\nX-Request-Id: coding-1\r\n"
        "Transfer-Encoding: " +
        std::string(coding) + "\r\n\r\n");
    bool closed = false;
    const std::string answer = client.read_for(std::chrono::seconds(10), closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 501 ")) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4),
              problem(501, "Not Implemented", "invalid_request",
                      "the server takes no transfer coding but chunked", "coding-1"));
  }
}

// A head or a trailer section larger than the header bound is read and
// refused, with the same status and problem over HTTP/1.1 and HTTP/2: a
// client gets its answer at once and does not send the request again (as
// it would a stream refused unprocessed), here in one connection.
TEST(FrameServer, AHeadOrTrailerPastTheHeaderBoundIsAnsweredAlikeOverEitherProtocol) {
  auto state = make_state();
  // A bound that a client's HTTP/2 library lets a head pass (it sends no
  // header block of more than 64 KiB).
  Server server(management_app_with_test_routes(state), AGENT_BODY_LIMIT, {}, 16384);
  const std::string big(20'000, 'a');
  struct Case {
    std::string name;
    Ask ask;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"a head",
       {.method = "POST", .headers = {"X-Big: " + big}, .body = "x"},
       "the request head is larger than the server takes (16384 bytes)"},
      {"a head without a body",
       {.headers = {"X-Big: " + big}},
       "the request head is larger than the server takes (16384 bytes)"},
      {"a trailer section",
       {.method = "POST", .body = "x", .trailers = {"X-Late: " + big}},
       "the trailer section is larger than the server takes (16384 bytes)"},
  };
  for (const auto& c : cases) {
    for (bool h2c : {false, true}) {
      // The client sends trailer fields in chunked bodies only (HTTP/1.1);
      // the listener's raw HTTP/2 tests send them in frames.
      if (h2c && !c.ask.trailers.empty()) continue;
      SCOPED_TRACE(c.name + (h2c ? " over h2c" : " over HTTP/1.1"));
      Ask ask = c.ask;
      ask.h2c = h2c;
      const std::string path = ask.method == "GET" ? "/api/v1/health/live" : "/test/echo";
      Reply refused = fetch(server.url(path), ask);
      EXPECT_EQ(refused.status, 400);
      EXPECT_EQ(refused.connects, 1);
      EXPECT_EQ(refused.header("content-type"), "application/problem+json");
      // Through the route's own layers: its request id.
      EXPECT_EQ(refused.header("x-request-id").size(), 36u) << refused.headers;
      EXPECT_EQ(refused.body, problem(400, "Bad Request", "invalid_request", c.detail,
                                      refused.header("x-request-id")));
      // Within the bound, the same request is served.
      ask.headers.clear();
      for (auto& field : ask.trailers) field = "X-Late: late";
      EXPECT_EQ(fetch(server.url(path), ask).status, 200);
    }
  }
  // Each refusal went through its route's layers, its request line kept
  // however large its head: each head over both protocols, the trailer
  // section over HTTP/1.1.
  const std::string metrics = state->metrics.render();
  for (std::string_view refused :
       {R"(_count{route="/test/echo",method="POST",status="400"} 3)",
        R"(_count{route="/api/v1/health/live",method="GET",status="400"} 2)"})
    EXPECT_NE(metrics.find(refused), std::string::npos) << refused << "\n" << metrics;
}

TEST(FrameServer, ATenantOverItsApiRateIsRefusedWithRetryAfter) {
  auto state = make_state();
  Server server(management_app_with_test_routes(state));
  const std::string path = "/test/tenants/" + core::Uuid::v7().to_string() + "/ping";
  // With one request a second allowed, two of three sent at once share a
  // second whatever the clock does.
  std::optional<Reply> refused;
  int passed = 0;
  for (int i = 0; i < 3 && !refused; ++i) {
    Reply r = fetch(server.url(path), {.headers = {"x-request-id: rate-" + std::to_string(i)}});
    if (r.status == 429) {
      refused = r;
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      ++passed;
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_GE(passed, 1);
  const std::string id = refused->header("x-request-id");
  EXPECT_EQ(refused->body,
            problem(429, "Too Many Requests", "tenant.limit_exceeded", "api_rate exceeded", id));
  EXPECT_EQ(refused->header("retry-after"), "1");
  EXPECT_EQ(refused->header("content-type"), "application/problem+json");
}

TEST(FrameServer, AnOverloadedReplicaShedsHeartbeatsWithTheirRequestIdAndMeasuresThem) {
  auto state = make_state();
  // No report permit at all: every heartbeat is refused.
  state->shedder = std::make_shared<ReportShedder>(state->metrics, 0);
  http::Router routes;
  routes.route(
      "POST", "/agent/v1/alloy/heartbeat", kOp,
      [](http::Request&) -> asio::awaitable<http::Response> { co_return http::Response{}; });
  routes.route(
      "POST", "/agent/v1/test/other", kOp,
      [](http::Request&) -> asio::awaitable<http::Response> { co_return http::Response{}; });
  Server server(apply_server_layers(layer_agent_routes(std::move(routes), state)));

  Reply shed = fetch(server.url("/agent/v1/alloy/heartbeat"),
                     {.method = "POST", .headers = {"x-request-id: hb-1"}});
  EXPECT_EQ(shed.status, 503);
  EXPECT_EQ(shed.body,
            problem(503, "Service Unavailable", "overloaded", "try again later", "hb-1"));
  EXPECT_EQ(shed.header("retry-after"), "5");
  EXPECT_EQ(shed.header("x-request-id"), "hb-1");
  // Refused inside the observation: measured like any other answer.
  EXPECT_NE(state->metrics.render().find(
                "taldrin_http_request_duration_seconds_count{route=\"/agent/v1/alloy/heartbeat\""),
            std::string::npos)
      << state->metrics.render();

  Reply other = fetch(server.url("/agent/v1/test/other"),
                      {.method = "POST", .headers = {"x-request-id: other-1"}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.header("x-request-id"), "other-1");
  EXPECT_NE(state->metrics.render().find(R"(taldrin_agent_reports_shed_total{kind="alloy"})"),
            std::string::npos);
}

// The listener's refusal of a body sent to an API path that no route
// takes is answered through the web interface's fallback, and still
// carries the request id in its header as in its body.
TEST(FrameServer, ABodyRefusedOnAnApiPathWithoutARouteCarriesTheRequestId) {
  auto state = make_state();
  Server server(apply_server_layers(build_management_app(state)), 1000);
  for (bool h2c : {false, true}) {
    for (const char* path : {"/api/v1/nothing", "/api", "/agent/x"}) {
      SCOPED_TRACE(fmt::format("{} {}", h2c ? "h2c" : "HTTP/1.1", path));
      Reply too_large = fetch(server.url(path), {.method = "POST",
                                                 .headers = {"x-request-id: big-2"},
                                                 .body = std::string(1001, 'x'),
                                                 .h2c = h2c});
      EXPECT_EQ(too_large.status, 413);
      EXPECT_EQ(too_large.body,
                problem(413, "Payload Too Large", "too_large", "Payload Too Large", "big-2"));
      EXPECT_EQ(too_large.header("x-request-id"), "big-2");
    }
  }
}

TEST(FrameServer, OneSharedListenerGivesEachApplicationItsOwnLayers) {
  auto state = make_state();
  http::Router agent_routes;
  agent_routes.route(
      "GET", "/agent/v1/test/only", kOp,
      [](http::Request&) -> asio::awaitable<http::Response> { co_return http::Response{}; });
  auto agent = apply_server_layers(layer_agent_routes(std::move(agent_routes), state));
  auto management = apply_server_layers(build_management_app(state));
  Server server(merge_apps(std::move(agent), std::move(management)));

  // The agent layers write no problem documents; the management ones do.
  // Other paths are the web interface's.
  Reply agent_refusal = fetch(server.url("/agent/v1/test/only"), {.method = "PUT"});
  EXPECT_EQ(agent_refusal.status, 405);
  EXPECT_EQ(agent_refusal.body, "");
  EXPECT_EQ(agent_refusal.header("x-request-id").size(), 36u);
  // An API path that neither has is the web interface's fallback's: a
  // problem document with the request id, measured as unmatched.
  Reply missing = fetch(server.url("/api/nowhere"), {.headers = {"x-request-id: shared-1"}});
  EXPECT_EQ(missing.body,
            problem(404, "Not Found", "not_found", "endpoint not found", "shared-1"));
  EXPECT_EQ(missing.header("x-request-id"), "shared-1");
  EXPECT_NE(state->metrics.render().find("route=\"unmatched\""), std::string::npos);
  // The web interface's paths get none of the management layers: no
  // request id, no route metric.
  Reply page = fetch(server.url("/login"), {.headers = {"x-request-id: web-1"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("x-request-id"), "");
  Reply no_page = fetch(server.url("/nowhere"), {.headers = {"x-request-id: web-2"}});
  EXPECT_EQ(no_page.status, 404);
  EXPECT_EQ(no_page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(no_page.header("x-request-id"), "");
  EXPECT_EQ(state->metrics.render().find("/login"), std::string::npos);
}

// The applications `serve` assembles keep a request's body only where its
// route's description names one: an event stream, the other reads, a
// write that reads none, the web interface and a path no route has drop
// theirs as they arrive (the listener's policy, whatever else it decides,
// is kept).
TEST(FrameServer, OnlyTheRoutesThatTakeABodyKeepOne) {
  auto state = make_state();
  auto routes = std::make_shared<const http::Router>(
      merge_apps(build_agent_app(state), build_management_app(state)));
  auto policy = discard_bodies_routes_do_not_take(
      routes, [](std::string_view, std::string_view) { return BodyAdmission{.limit = 1234}; },
      AGENT_BODY_LIMIT);
  const std::string id = "/0190c0de-0000-7000-8000-000000000001";
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"GET", "/api/v1/events", false},
      {"HEAD", "/api/v1/events", false},
      {"GET", "/api/v1/change-sets", false},
      {"POST", "/api/v1/change-sets", true},
      {"POST", "/api/v1/agents" + id + "/restart", false},
      {"DELETE", "/api/v1/change-sets" + id, false},
      {"POST", "/api/v1/auth/local/login", true},
      {"POST", "/api/v1/platform/catalog/bundles", true},
      {"POST", "/agent/v1/vector/heartbeat", true},
      {"GET", "/agent/v1/connector/workloads", false},
      {"GET", "/api/status", false},
      {"POST", "/api/v1/nothing", false},
      {"POST", "/login", false},
  };
  for (const auto& [method, path, keeps] : cases) {
    SCOPED_TRACE(method + " " + path);
    const BodyAdmission admission = policy(method, path);
    EXPECT_EQ(admission.discard, !keeps);
    EXPECT_EQ(admission.limit, 1234u);
  }
}

}  // namespace
}  // namespace td::api::app
