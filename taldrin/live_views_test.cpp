// Live views through the real `taldrin serve`: a runner enrolled and
// checked in with live views, an exploration session opened through it,
// the session's view opened and joined, followed by a raw HTTP client that
// reads the event stream's text while the runner posts its state and
// pictures to POST /agent/v1/taldrin-agent/live/{view}, until the session
// closes; the opening's refusals and the tenant's limit.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/encoding.hpp"
#include "td-store/live.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/served_fleet.hpp"
#include "testing/served_runners.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

// A 1x1 grey baseline JPEG and a 4x3 PNG, as a runner's screenshots.
const std::string JPEG_FRAME(
    "\xff\xd8\xff\xe0\x00\x10\x4a\x46\x49\x46\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xdb"
    "\x00\x43\x00\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
    "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
    "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
    "\x01\x01\x01\x01\x01\xff\xc0\x00\x0b\x08\x00\x01\x00\x01\x01\x01\x11\x00\xff\xc4\x00\x14"
    "\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xc4\x00\x14"
    "\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xda\x00\x08"
    "\x01\x01\x00\x00\x3f\x00\x3f\xff\xd9",
    159);
// The byte count is passed because the data holds zero bytes: built from the literal alone, the
// string would stop at the first of them.
const std::string PNG_FRAME(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00"
    "\x00\x03\x08\x02\x00\x00\x00\x3b\x96\x39\x91\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63"
    "\x38\x93\x66\x0c\x47\x0c\x38\x39\x00\x4d\xb4\x10\xbd\xfc\x10\x75\x10\x00\x00\x00\x00\x49"
    "\x45\x4e\x44\xae\x42\x60\x82",
    73);

// An HTTP/1.1 GET on a plain socket whose answer is read as it comes: the
// head, then the body (chunked or not) as text.
class RawStream {
 public:
  // Connects to the loopback address and sends the whole request at once; the answer is left for
  // read_until. A failed connect leaves fd_ at -1, which connected() reports, so a test asserts
  // that before it reads.
  RawStream(std::uint16_t port, const std::string& path, const std::vector<std::string>& headers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      // Marks the descriptor as gone, so that the destructor doesn't close the same number a
      // second time.
      fd_ = -1;
      return;
    }
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
    for (const auto& h : headers) request += h + "\r\n";
    request += "\r\n";
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~RawStream() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads until the body holds `text` after what earlier calls consumed,
  // then consumes up to its end; false when the time is up or the answer
  // ended first.
  bool read_until(std::string_view text, std::chrono::seconds within = std::chrono::seconds(30)) {
    // One deadline covers the whole call, so an answer that trickles in does not extend the wait
    // with each receive.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
      // Decoding and searching come before any wait: the wanted text may already have arrived
      // behind an earlier call's match, and then the socket might have nothing more to give.
      decode();
      // Searching from consumed_ makes successive calls check order as well as presence: a text
      // that stands only before the last match is not found again.
      if (auto at = body_.find(text, consumed_); at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      // Tested only after the search, so text in the last bytes before the end still counts as a
      // match.
      if (closed_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides whether
      // to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[8192];
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is the peer's orderly close and a negative value an error; both end the answer, and
      // one more pass searches what has been received.
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      raw_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Waits for the answer to end; true when it did.
  bool ends(std::chrono::seconds within = std::chrono::seconds(30)) {
    // The control characters cannot stand unescaped in the JSON of the events, so this search ends
    // by the answer's end or the timeout. As nothing matches, consumed_ stays put and rest() still
    // shows what followed the last real match.
    read_until("\x01never\x01", within);
    return closed_ || finished_;
  }

  const std::string& head() const { return head_; }
  // The body after what read_until consumed.
  std::string rest() const { return body_.substr(consumed_); }
  bool connected() const { return fd_ >= 0; }

 private:
  // Moves whatever is complete from raw_ to head_ and body_ and leaves the remainder for the next
  // call, so a receive may cut the answer anywhere, even inside a chunk's size line.
  void decode() {
    if (!have_head_) {
      auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      // Keeps the last header's line end and drops the blank line. For "HTTP/1.1 200 OK\r\n\r\n"
      // the end is at 15: the head takes 17 characters and 19 leave raw_.
      head_ = raw_.substr(0, end + 2);
      raw_.erase(0, end + 4);
      have_head_ = true;
      // Header names are case-insensitive in HTTP, so the search runs on a lowered copy while
      // head_ keeps the server's spelling.
      std::string lower;
      for (char c : head_) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      chunked_ = lower.find("transfer-encoding: chunked") != std::string::npos;
    }
    // A body without chunks has no end mark that is looked at here; only the closing of the
    // connection ends it.
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      return;
    }
    // One receive can bring several chunks, so it loops until the next one is incomplete.
    while (true) {
      auto line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      // Chunk sizes are hexadecimal: "1a" means 26 bytes. The conversion stops at the first other
      // character, which passes over a chunk extension.
      const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      // A chunk is taken only with its closing line end. "5\r\nhello\r\n" has its size line end at
      // 1 and needs 1 + 2 + 5 + 2 = 10 bytes.
      if (raw_.size() < line + 2 + size + 2) return;
      // The empty chunk ends the body while the connection may stay open for another request;
      // without closed_ set here, read_until would wait out its time.
      if (size == 0) {
        finished_ = true;
        closed_ = true;
        raw_.clear();
        return;
      }
      body_ += raw_.substr(line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string raw_, head_, body_;
  // An index into body_, which only grows, so it stays valid across receives.
  std::size_t consumed_ = 0;
  bool have_head_ = false, chunked_ = false, closed_ = false, finished_ = false;
};

// Plays both sides of a live view: the signed-in user through ask and read, and the runner through
// runner_post.
class LiveViewsServed : public ServedRunnersTest {
 protected:
  // Enrolled, and checked in as a runner that explores and shows live
  // views.
  Runner runner(std::string_view hostname) {
    return enroll_runner(
        token_, runner_enrollment(hostname, "1.4.0"),
        R"({"version":"1.4.0","health":"healthy","explore":{"sessions":2},"live":true})");
  }

  // A session opened through the exploration API, the runner answering
  // the opening as its poll would.
  std::string explore_session(const Runner& r) {
    // The opening needs a runner that is listed as online, and a check-in may take a moment to
    // show. The expectations here are non-fatal because gtest's ASSERT macros cannot be used in a
    // function that returns a value; callers assert that the session is not empty.
    EXPECT_TRUE(eventually([&] {
      auto reply = ask("GET", "/api/v1/explore-runners");
      return reply.status == 200 && reply.body.find("\"online\":true") != std::string::npos;
    }));
    // The POST is answered only once the runner has replied, so it runs on its own thread while
    // this one plays the runner. A deferred launch would not start before get(), and the request
    // looked for below would never appear.
    auto opening = std::async(std::launch::async, [this] {
      return ask("POST", "/api/v1/explore-sessions", R"({"start_url":"https://shop.example/"})");
    });
    std::string request;
    EXPECT_TRUE(eventually([&] {
      // The request's id is read from the database, as the runner's answer must name it. The
      // coalesce turns "no row yet" into an empty string, which makes eventually try again.
      request = in_tenant([&](store::Tx& tx) {
        return tx.query_value<std::string>(
            "SELECT coalesce((SELECT id::text FROM explore_request WHERE op = 'open' "
            "AND answered_at IS NULL ORDER BY created_at DESC LIMIT 1), '')");
      });
      return !request.empty();
    }));
    auto answered = runner_post(
        r, "explore/answers",
        fmt::format(R"({{"id":"{}","answer":{{"result":"passed","url":"https://shop.example/",)"
                    R"("title":"Shop","snapshot":"- heading Shop"}}}})",
                    request));
    EXPECT_EQ(answered.status, 204) << answered.body;
    // Waits for the POST's thread, which is possible only now that the answer has been posted.
    auto opened = opening.get();
    EXPECT_EQ(opened.status, 201) << opened.body;
    return std::string(json::parse(opened.body).at("session").at("id").as_string());
  }

  // Every picture is reported as 4 by 3, even the 1x1 JPEG, and the stream test expects those
  // numbers back. `state` goes in unquoted, so it must be JSON text itself.
  HttpReply post_frame(const Runner& r, const std::string& view, std::uint64_t seq,
                       std::string_view media_type, const std::string& picture,
                       std::string_view state) {
    return runner_post(
        r, "live/" + view,
        fmt::format(R"({{"seq":{},"state":{},"frame":{{"media_type":"{}","width":4,"height":3,)"
                    R"("data":"{}"}}}})",
                    seq, state, media_type, core::base64_encode(picture)));
  }

  // Joins status, code and detail into one string, so that a single comparison checks all three; a
  // missing detail leaves a trailing space.
  static std::string problem(const HttpReply& r) {
    auto b = json::parse(r.body).as_object();
    return fmt::format("{} {} {}", r.status, std::string(b.at("code").as_string()),
                       b.contains("detail") ? std::string(b.at("detail").as_string()) : "");
  }
};

constexpr std::string_view RUNNING_STATE =
    R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"https://shop.example/",)"
    R"("kind":"session","engine":"browser","started_at":"2025-01-02T03:04:05Z",)"
    R"("steps":[{"name":"open","duration_ms":12}],"location":"https://shop.example/"})";

// The steps build on each other: the stream is opened before the first picture so that it shows
// the waiting view first, and each read_until continues where the one before stopped, which fixes
// the order of the events.
TEST_F(LiveViewsServed, ASessionIsWatchedFromItsOpeningToItsEnd) {
  const Runner r = runner("runner-1");
  const std::string session = explore_session(r);
  ASSERT_FALSE(session.empty());
  const std::string body = R"({"session":")" + session + "\"}";

  auto opened = ask("POST", "/api/v1/live-views", body);
  ASSERT_EQ(opened.status, 201) << opened.body;
  const std::string view(json::parse(opened.body).at("id").as_string());
  // The same body again joins the open view: 200 instead of 201, with the same id.
  auto joined = ask("POST", "/api/v1/live-views", body);
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(json::parse(joined.body).at("id").as_string(), view);
  EXPECT_EQ(read("/api/v1/live-views/" + view).at("state").as_string(), "waiting");

  RawStream stream(management_, "/api/v1/live-views/" + view + "/stream",
                   {admin_->who().cookie});
  ASSERT_TRUE(stream.connected());
  ASSERT_TRUE(stream.read_until("event: view\ndata: {\"id\":\"" + view + "\"")) << stream.rest();
  EXPECT_NE(stream.head().find("200"), std::string::npos) << stream.head();
  EXPECT_NE(stream.head().find("text/event-stream"), std::string::npos) << stream.head();
  ASSERT_TRUE(stream.read_until("\"state\":\"waiting\"")) << stream.rest();
  // A blank line ends a server-sent event. Consuming it makes the next search for "event: view"
  // find a new event.
  ASSERT_TRUE(stream.read_until("\n\n"));

  // The runner takes only JPEG pictures; its JPEG wakes the stream.
  auto png = post_frame(r, view, 1, "image/png", PNG_FRAME, RUNNING_STATE);
  EXPECT_EQ(png.status, 400) << png.body;
  auto jpeg = post_frame(r, view, 2, "image/jpeg", JPEG_FRAME, RUNNING_STATE);
  ASSERT_EQ(jpeg.status, 200) << jpeg.body;
  EXPECT_EQ(json::parse(jpeg.body).at("watching").as_bool(), true);

  ASSERT_TRUE(stream.read_until("event: view\ndata: ")) << stream.rest();
  ASSERT_TRUE(stream.read_until("\"state\":\"live\"")) << stream.rest();
  // The picture is number 1 although the runner posted it with seq 2: the refused PNG took no
  // number, and the view counts the pictures it accepted.
  ASSERT_TRUE(stream.read_until("event: frame\ndata: {\"seq\":1,")) << stream.rest();
  // The closing brace and blank line in the searched text show that the picture arrived whole and
  // that nothing follows it in the event.
  ASSERT_TRUE(stream.read_until("\"media_type\":\"image/jpeg\",\"width\":4,\"height\":3,\"data\":\"" +
                                core::base64_encode(JPEG_FRAME) + "\"}\n\n"))
      << stream.rest();

  auto record = read("/api/v1/live-views/" + view);
  EXPECT_EQ(record.at("state").as_string(), "live");
  EXPECT_EQ(record.at("frame_seq").as_int64(), 1);
  auto picture = http_fetch(admin_->url("/api/v1/live-views/" + view + "/frame"),
                            {.headers = {admin_->who().cookie}});
  ASSERT_EQ(picture.status, 200) << picture.body;
  EXPECT_EQ(picture.body, JPEG_FRAME);
  EXPECT_EQ(picture.header("content-type"), "image/jpeg");
  // A screenshot must not be kept by a browser or proxy, which no-store forbids.
  EXPECT_EQ(picture.header("cache-control"), "no-store");

  // The session closes: the stream's last event is the ended view.
  ASSERT_EQ(ask("DELETE", "/api/v1/explore-sessions/" + session).status, 204);
  ASSERT_TRUE(stream.read_until("event: end\ndata: {\"id\":\"" + view + "\"")) << stream.rest();
  ASSERT_TRUE(stream.read_until("\"state\":\"ended\"")) << stream.rest();
  EXPECT_TRUE(stream.ends());
  // rest() begins after the ended state, so any later event would show up here.
  EXPECT_EQ(stream.rest().find("event:"), std::string::npos) << stream.rest();
}

// Checks the refusals in turn, then fills the tenant to its limit with one view of the caller's
// and nine of another user's, so that the last answer can show whose views it names.
TEST_F(LiveViewsServed, OpeningsAreRefusedByTargetAndByTheTenantsLimit) {
  const Runner r = runner("runner-1");
  const std::string session = explore_session(r);
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(problem(ask("POST", "/api/v1/live-views",
                        R"({"session":")" + session + R"(","case":")" + session + "\"}")),
            "400 live.target a live view shows exactly one of case, session and monitor; a "
            "monitor's on a runner");
  // Monitor and runner together are a valid target, so this gets past the first rule and fails on
  // looking up the monitor.
  EXPECT_EQ(problem(ask("POST", "/api/v1/live-views", R"({"monitor":"nightly","runner":"runner-1"})")),
            "404 live.unknown_target no monitor nightly at the release revision");

  auto mine = ask("POST", "/api/v1/live-views", R"({"session":")" + session + "\"}");
  ASSERT_EQ(mine.status, 201) << mine.body;
  const std::string view(json::parse(mine.body).at("id").as_string());

  // Nine more open views, of sessions of somebody else.
  const core::Uuid other = core::Uuid::v7(), runner_id = *core::Uuid::parse(r.id);
  // The user's row names no tenant, so it is written in the platform scope; the sessions and views
  // below go through in_tenant.
  auto seeded = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    return tx.execute(
        "INSERT INTO app_user (id, kind, issuer, subject, display_name) "
        "VALUES ($1, 'human', 'local', 'zoe', 'Zoe')",
        other);
  });
  ASSERT_TRUE(seeded) << seeded.error().message;
  // With the caller's own view these nine make ten, the limit the refusal states.
  for (int i = 0; i < 9; ++i) {
    in_tenant([&](store::Tx& tx) -> store::StoreResult<std::int64_t> {
      const core::Uuid s = core::Uuid::v7();
      auto row = tx.execute(
          "INSERT INTO explore_session (id, tenant_id, agent_instance_id, kind, created_by, "
          "start_url) VALUES ($1, $2, $3, 'session', $4, 'https://other.example/')",
          s, tenant_, runner_id, other);
      if (!row) return row;
      store::NewLiveView v{core::Uuid::v7(), runner_id, "session", s.to_string(), std::nullopt,
                           true, other};
      auto inserted = store::insert_live_view(tx, tenant_, v, 300);
      if (!inserted) return std::unexpected(inserted.error());
      return 1;
    });
  }
  // A second session of the caller's (the runner's slots are taken by the
  // others) finds the tenant full; the detail names only the caller's own
  // view.
  const std::string second = in_tenant([&](store::Tx& tx) {
    // Tenant, runner and creator are copied from the caller's first view, so the new session is
    // certainly one the caller may watch.
    return tx.query_value<std::string>(
        "INSERT INTO explore_session (id, tenant_id, agent_instance_id, kind, created_by, "
        "start_url) SELECT gen_random_uuid(), tenant_id, agent_instance_id, 'session', created_by, "
        "'https://shop.example/' FROM live_view WHERE id = $1::uuid RETURNING id::text",
        view);
  });
  // It has to be another session: opening the first again would join its view and not meet the
  // limit. Ten views are open, yet the detail lists one, since the other nine belong to somebody
  // else.
  EXPECT_EQ(problem(ask("POST", "/api/v1/live-views", R"({"session":")" + second + "\"}")),
            "429 live.too_many 10 live views of this tenant are open, the most at once; those "
            "you may watch: session " +
                session + " on runner-1");
}

}  // namespace
}  // namespace td::taldrin
