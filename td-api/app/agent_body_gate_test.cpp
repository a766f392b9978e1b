/*
 * Tests the limits and shared reading places of agent request bodies at three levels. The gate is
 * asked directly for limits and places, the refusal layer is run on a hand-made refused request,
 * and a real in-process listener is driven with curl and raw sockets. Small limits let bodies of
 * about a thousand bytes be refused and let two holders fill the places. The listener tests take
 * places from the same gate the server uses, so they decide who is slow, who keeps up and when a
 * place comes free.
 */
#include "td-api/agent/body_gate.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "td-api/app/agent_routes.hpp"
#include "td-api/http/refusal.hpp"
#include "td-api/server/connection.hpp"
#include "testing/api_app.hpp"

namespace td::api::agent {
namespace {

namespace asio = boost::asio;

// Changes ASCII letters only and keeps the length, so an offset found in the lowered copy is also
// right in the original text.
std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Whether `done` comes true within `limit`, looked at every 5 ms.
template <class Done>
bool comes_true(Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is looked at before the clock, so one that already holds returns at once without
  // sleeping.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A plain TCP connection to a loopback port, written and read by hand.
class Raw {
 public:
  // A failed connect is only remembered here; `send` then returns false, which is where a test
  // notices it.
  explicit Raw(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // The destructor closes the descriptor, so a copy would close it twice.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  ~Raw() { ::close(fd_); }

  bool send(std::string_view bytes) const {
    // MSG_NOSIGNAL makes a write to a connection the server has closed return an error instead of
    // raising SIGPIPE, which would end the test process. A partial write counts as failure.
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // Whatever arrives until the server closes or `limit` passes.
  std::string read_until_closed(std::chrono::milliseconds limit, bool* closed = nullptr) const {
    // There are three ways out: the time is up, the connection ended, or an answer is complete by
    // its length. Only the second sets `closed`, so a test that wants to see the connection end
    // must read again after a complete answer.
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    if (closed) *closed = false;
    for (;;) {
      // Worked out anew each round, so data that trickles in cannot stretch the total wait beyond
      // `limit`.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error such as a reset; both count as
      // closed.
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
      // An answer with its length all in: done.
      const std::string lower = lowered(out);
      // The length must be found before the blank line, so the same text inside a body is not
      // taken for the header. The 16 skips "content-length: " and the 4 the blank line: with the
      // head ending at offset 120 and a length of 10, the answer is complete at 134 bytes.
      const auto head_end = lower.find("\r\n\r\n");
      const auto length_at = lower.find("content-length: ");
      if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end &&
          out.size() >= head_end + 4 + std::stoul(out.substr(length_at + 16)))
        return out;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The four sizes all differ, so a route put in the wrong class shows up as a wrong number. Two
// places are few enough for a test to fill by hand.
AgentBodyLimits small_limits() {
  return {.record = 1000, .bulk = 5000, .results = 8000, .upload_chunk = 3000, .max_in_flight = 2};
}

TEST(AgentBodyGate, EachAgentRouteHasItsLimit) {
  const AgentBodyGate gate(app::agent_route_list(), small_limits());
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::size_t> limit;
  };
  // The method counts as well as the path: a GET on the heartbeat has no limit, and PUT of an
  // upload chunk has a different one from POST on the upload itself. An empty path segment, as in
  // tap//v1, does not match the tap route.
  const Case cases[] = {
      {"POST", "/agent/v1/vector/heartbeat", 1000},
      {"POST", "/agent/v1/taldrin-agent/enroll", 1000},
      {"POST", "/agent/v1/vector/telemetry", 5000},
      {"POST", "/agent/v1/taldrin-agent/results", 8000},
      {"POST", "/agent/v1/taldrin-agent/live/v-1", 5000},
      {"POST", "/agent/v1/taldrin-agent/explore/answers", 5000},
      {"POST", "/agent/v1/alloy/tap/s-1/v1/logs", 5000},
      {"PUT", "/api/fleet/uploads/u-1/0", 3000},
      {"POST", "/api/fleet/uploads/u-1", 1000},
      {"GET", "/agent/v1/vector/heartbeat", std::nullopt},
      {"POST", "/agent/v1/alloy/tap//v1/logs", std::nullopt},
      {"POST", "/api/v1/spec", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(gate.limit_for(c.method, c.path), c.limit);
  }
  // An exploration answer of the full 8 MiB reaches the intake, which
  // answers for its own limit.
  EXPECT_GT(AgentBodyLimits{}.bulk, std::size_t{8} << 20);
}

TEST(AgentBodyGate, OnlyAgentRoutesHaveThePlaces) {
  AgentBodyGate gate(app::agent_route_list(), small_limits());
  // 77 is the limit the caller brings along. It comes back unchanged for a route that is not an
  // agent's, and is replaced by 1000 and 5000 for the two agent routes below.
  auto other = gate.admit("POST", "/api/v1/spec", 77);
  EXPECT_EQ(other.limit, 77u);
  EXPECT_FALSE(other.places);
  auto beat = gate.admit("POST", "/agent/v1/vector/heartbeat", 77);
  auto telemetry = gate.admit("POST", "/agent/v1/vector/telemetry", 77);
  EXPECT_EQ(beat.limit, 1000u);
  EXPECT_EQ(telemetry.limit, 5000u);
  ASSERT_TRUE(beat.places);
  // This compares pointers: both routes share one set of places, so the cap of two holds across
  // them and not for each route.
  EXPECT_EQ(beat.places, telemetry.places);
  EXPECT_EQ(beat.places->places(), 2u);
  // Admitting takes no place: a body takes one only while it arrives.
  EXPECT_EQ(beat.places->in_use(), 0u);
}

// The refusal layer's answer to a Vector heartbeat that the listener
// refused with `status`, giving `detail` as its reason (none: no reason).
std::optional<http::Response> refusal_answer(std::uint16_t status,
                                             std::optional<http::RefusalDetail> detail) {
  auto gate = std::make_shared<AgentBodyGate>(app::agent_route_list(), small_limits());
  // The inner handler answers 200, so a layer that let the refused request through would show up
  // as a wrong status.
  const http::Handler handler = agent_refusal_layer(gate)(
      [](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::text_response(200, "served");
      });
  http::Request request;
  request.method = "POST";
  request.path = "/agent/v1/vector/heartbeat";
  // Stands in for the listener, which marks a request it refused with the status to answer.
  request.refused = status;
  if (detail) request.extensions.insert(std::move(*detail));
  asio::io_context io;
  std::optional<http::Response> answer;
  asio::co_spawn(io, handler(request),
                 [&](std::exception_ptr, http::Response r) { answer = std::move(r); });
  // Runs the coroutine to its end on this thread, so the locals it refers to are still alive and
  // `answer` is filled in before it is returned.
  io.run();
  return answer;
}

// A body the listener refused for load is answered with the listener's
// reason when it gives one: no place to read it in, no room to hold it, or
// a spill file that lost it.
TEST(AgentRefusalLayer, ABodyRefusedForLoadSaysWhy) {
  const std::optional<std::string_view> reasons[] = {
      std::nullopt, server::conn::kBodiesBusy, server::conn::kNoRoomForBody, server::conn::kBodyLost};
  for (const auto& reason : reasons) {
    // With no reason given, the layer is expected to fall back to the text for busy places.
    const std::string_view expected = reason.value_or(server::conn::kBodiesBusy);
    SCOPED_TRACE(std::string(expected));
    std::optional<http::RefusalDetail> detail;
    if (reason) detail = http::RefusalDetail{std::string(*reason)};
    const auto answer = refusal_answer(503, std::move(detail));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 503);
    EXPECT_NE(answer->body.find(R"("code":"overloaded","detail":")" + std::string(expected) + "\""),
              std::string::npos)
        << answer->body;
  }
}

// A body refused as too large names the limit that refused it: the
// route's, or the listener's own when it gives one (the budget of bodies
// in memory, smaller than the route's).
TEST(AgentRefusalLayer, ATooLargeBodyNamesTheLimitThatRefusedIt) {
  // 512 is below the heartbeat's 1000, so the two numbers tell whose limit the answer names.
  const std::string budget = server::conn::budget_limit_detail(512).text;
  for (const bool listener_says : {false, true}) {
    SCOPED_TRACE(listener_says);
    std::optional<http::RefusalDetail> given;
    if (listener_says) given = server::conn::budget_limit_detail(512);
    const auto answer = refusal_answer(413, std::move(given));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 413);
    const std::string detail =
        listener_says ? budget : "request body is larger than 1000 bytes";
    EXPECT_NE(answer->body.find(R"("code":"invalid_body","detail":")" + detail + "\""),
              std::string::npos)
        << answer->body;
  }
}

// The listener with the gate in front of a route that echoes its body size.
class AgentBodyListener : public ::testing::Test {
 protected:
  // The refusal layer and the listener's body policy are given the same gate, so the limit that
  // refuses a body is also the one the answer names. The router is moved into the server, so its
  // routes and layer must be in place first.
  AgentBodyListener()
      : gate_(std::make_shared<AgentBodyGate>(app::agent_route_list(), small_limits())) {
    http::Router router;
    for (const char* path : {"/agent/v1/vector/heartbeat", "/agent/v1/telegraf/heartbeat"})
      router.route("POST", path, http::Operation{.id = path},
                   [](http::Request& request) -> asio::awaitable<http::Response> {
                     co_return http::text_response(200, std::to_string(request.body.size()));
                   });
    router.layer(agent_refusal_layer(gate_));
    server_.emplace(std::move(router), agent_body_policy(gate_));
  }

  td::testing::HttpReply post(std::string body, std::vector<std::string> headers = {},
                              std::string_view path = "/agent/v1/vector/heartbeat") {
    return td::testing::http_fetch(server_->url(path),
                                   {.method = "POST", .headers = std::move(headers), .body = body});
  }
  // Over HTTP/1.1 or h2c (prior knowledge).
  td::testing::HttpReply post_with(const std::string& body, bool h2c) {
    if (!h2c) return post(body);
    td::testing::HttpReply reply;
    CURL* c = curl_easy_init();
    const std::string url = server_->url("/agent/v1/vector/heartbeat");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // curl keeps this pointer without copying the data, so `body` must outlive the transfer; the
    // explicit size spares curl from measuring it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, td::testing::append_to_string);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30'000L);
    // Keeps curl from using signals for its timeouts, which is needed because this runs on several
    // threads at once.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    long version = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
    // Makes sure the exchange really ran over HTTP/2; otherwise the h2c half of a test could pass
    // over HTTP/1.1.
    EXPECT_EQ(version, CURL_HTTP_VERSION_2_0);
    curl_easy_cleanup(c);
    return reply;
  }
  // Only the head, so a test can declare a length and send the body in pieces: heartbeat_head(10)
  // followed by "12345" leaves the server waiting for five more bytes.
  static std::string heartbeat_head(std::size_t length) {
    return "POST /agent/v1/vector/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  }

  // The places the agent routes' bodies are read in.
  std::shared_ptr<server::BodyPlaces> places() {
    // Admitting takes no place, so asking just to get at the set changes nothing. The 0 is not
    // used, as the route has a limit of its own.
    return gate_->admit("POST", "/agent/v1/vector/heartbeat", 0).places;
  }

  std::shared_ptr<AgentBodyGate> gate_;
  std::optional<td::testing::InProcessServer> server_;
};

TEST_F(AgentBodyListener, BodiesOverTheRouteLimitAreRefusedAsInvalid) {
  constexpr std::string_view TELEGRAF = "/agent/v1/telegraf/heartbeat";
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::string> headers;
    long status;
    std::string_view path = "/agent/v1/vector/heartbeat";
  };
  // The limit is inclusive: 1000 passes and 1001 does not. A chunked body declares no length up
  // front, so its 1500 bytes can only be refused by counting them as they arrive.
  const Case cases[] = {
      {"at the limit", 1000, {}, 200},
      {"declared length over the limit", 1001, {}, 413},
      {"chunked over the limit", 1500, {"Transfer-Encoding: chunked"}, 413},
      {"chunked under the limit", 900, {"Transfer-Encoding: chunked"}, 200},
      // The Telegraf heartbeat's body-reading refusals are plain text.
      {"telegraf heartbeat at the limit", 1000, {}, 200, TELEGRAF},
      {"telegraf heartbeat over the limit", 1001, {}, 413, TELEGRAF},
      {"telegraf heartbeat chunked over the limit",
       1500,
       {"Transfer-Encoding: chunked"},
       413,
       TELEGRAF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post(std::string(c.size, 'x'), c.headers, c.path);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, std::to_string(c.size));
    } else if (c.path == TELEGRAF) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.body, "request body is larger than 1000 bytes");
    } else {
      EXPECT_EQ(reply.header("content-type"), "application/problem+json");
      EXPECT_NE(reply.body.find(R"("code":"invalid_body")"), std::string::npos) << reply.body;
      EXPECT_NE(reply.body.find("larger than 1000 bytes"), std::string::npos) << reply.body;
    }
  }
  // Neither the served nor the refused bodies may leave a place taken.
  EXPECT_EQ(places()->in_use(), 0u);
}

// Held places: one by a body that keeps up (a megabyte a millisecond),
// one by a body that dawdles (nothing in ten seconds), each from an
// address of its own (none the test's clients').
IpAddress another_address() {
  static std::atomic<std::uint8_t> next{1};
  return IpAddress::v4({192, 0, 2, next++});
}
std::shared_ptr<server::BodyHold> keeping_up(server::BodyPlaces& places) {
  // The hold starts now with 64 MiB already to its credit, so it stays fast for as long as a test
  // runs: spread over 20 seconds that is still more than 3 MiB a second.
  return places.take(another_address(), server::BodyPlaces::Clock::now(), std::size_t{64} << 20);
}
std::shared_ptr<server::BodyHold> dawdling(server::BodyPlaces& places) {
  // Dating the start ten seconds back makes the hold slow at once, without the test having to
  // sleep.
  return places.take(another_address(), server::BodyPlaces::Clock::now() - std::chrono::seconds(10),
                     0);
}

TEST_F(AgentBodyListener, BodiesThatArriveWithTheirHeadTakeNoPlace) {
  auto places = this->places();
  auto fast = keeping_up(*places);
  auto slow = dawdling(*places);
  // Both places are now taken, so a client that needed one would have to evict a holder or be
  // refused.
  ASSERT_TRUE(fast && slow);
  // Eight times the places at once, over HTTP/1.1 and h2c: every one is
  // served, and none takes the dawdler's place.
  std::vector<long> statuses(16);
  // Both vectors get their full size before the threads start, and each thread writes only its own
  // element, so no lock is needed. They are read after the joins.
  std::vector<std::string> bodies(16);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < statuses.size(); ++i)
    clients.emplace_back([&, i] {
      // Even numbers go over h2c and odd ones over HTTP/1.1, eight of each.
      auto reply = post_with(std::string(900, 'x'), i % 2 == 0);
      statuses[i] = reply.status;
      bodies[i] = reply.body;
    });
  for (auto& client : clients) client.join();
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i], 200) << i << ": " << bodies[i];
    EXPECT_EQ(bodies[i], "900") << i;
  }
  EXPECT_FALSE(slow->evicted());
  EXPECT_FALSE(fast->evicted());
  EXPECT_EQ(places->in_use(), 2u);
}

TEST_F(AgentBodyListener, ABodyPastItsGraceTakesTheSlowestPlace) {
  auto places = this->places();
  auto fast = keeping_up(*places);
  auto slow = dawdling(*places);
  std::promise<void> evicted;
  // Set before the late client connects, so the eviction cannot come before there is anyone to
  // tell.
  slow->on_evict([&] { evicted.set_value(); });
  Raw late(server_->port());
  // Ten bytes are declared and five sent, so the body stays unfinished and has to outlast its
  // grace.
  ASSERT_TRUE(late.send(heartbeat_head(10) + "12345"));
  // Once past its grace it needs a place, and takes the dawdler's.
  ASSERT_EQ(evicted.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(fast->evicted());
  // The rest is sent only after the eviction; sent earlier, the body could be complete before it
  // needed a place.
  ASSERT_TRUE(late.send("67890"));
  const std::string answer = late.read_until_closed(std::chrono::seconds(20));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // The echoed size, 10, shows that both halves reached the handler as one body.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n10")) << answer;
  // The server may give the place back slightly after the client has read the answer, so this
  // waits. The one left is `fast`: the evicted hold no longer counts although `slow` still points
  // to it.
  EXPECT_TRUE(comes_true([&] { return places->in_use() == 1; }, std::chrono::seconds(20)));
}

TEST_F(AgentBodyListener, ABodyPastItsGraceIsRefusedWhenEveryHolderKeepsUp) {
  auto places = this->places();
  auto first = keeping_up(*places);
  auto second = keeping_up(*places);
  Raw late(server_->port());
  ASSERT_TRUE(late.send(heartbeat_head(10) + "12345"));
  // The missing five bytes are never sent, so the refusal has to come while the body is still
  // incomplete.
  const std::string answer = late.read_until_closed(std::chrono::seconds(20));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
  // Header names may come in any case, so the search is made in the lowered text.
  EXPECT_NE(lowered(answer).find("retry-after: 1"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("code":"overloaded")"), std::string::npos) << answer;
  // And the connection ends there.
  bool closed = false;
  // The first read stopped at the complete answer. This one must get no further bytes and see the
  // close itself, not just run out of time.
  EXPECT_EQ(late.read_until_closed(std::chrono::seconds(20), &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(first->evicted());
  EXPECT_FALSE(second->evicted());
  // Whole bodies are served all the same; with a place free, a late one
  // takes it.
  EXPECT_EQ(post("{}").status, 200);
  // Dropping the last reference to the hold frees its place, which leaves only `second` counted.
  first = nullptr;
  Raw later(server_->port());
  ASSERT_TRUE(later.send(heartbeat_head(4) + "ab"));
  // Waits until the unfinished body has taken the free place before the rest is sent; otherwise it
  // might be served without ever needing one.
  ASSERT_TRUE(comes_true([&] { return places->in_use() == 2; }, std::chrono::seconds(20)));
  ASSERT_TRUE(later.send("cd"));
  EXPECT_TRUE(later.read_until_closed(std::chrono::seconds(20)).ends_with("\r\n\r\n4"));
  // Only the place of `second` remains once the late body has been served.
  EXPECT_TRUE(comes_true([&] { return places->in_use() == 1; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace td::api::agent
