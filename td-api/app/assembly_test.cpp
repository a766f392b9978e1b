// The outer layers and the root endpoints, driven through the router in
// process: coding choice, which answers are compressed (and that they
// decode back), the request time limit, merging, readiness.

#include "td-api/app/assembly.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "td-api/server/compression.hpp"

namespace td::api::app {
namespace {

namespace asio = boost::asio;
using namespace server;
using namespace state;

// Inflates in one step into 64 KiB. Z_FINISH gives Z_STREAM_END only when the whole stream was
// read and fitted, so a cut or oversized stream returns the marker text, which fails the caller's
// comparison. total_out must be read before inflateEnd releases the stream.
std::string inflate_with(std::string_view bytes, int window_bits) {
  z_stream z{};
  inflateInit2(&z, window_bits);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

std::string decode(std::string_view coding, std::string_view bytes) {
  // Adding 16 to the window bits makes zlib expect a gzip wrapper. Plain 15 expects the zlib
  // wrapper, which is what HTTP means by "deflate".
  if (coding == "gzip") return inflate_with(bytes, 15 + 16);
  if (coding == "deflate") return inflate_with(bytes, 15);
  std::string out(1 << 16, '\0');
  if (coding == "zstd") {
    std::size_t n = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(n)) return "<zstd failed>";
    out.resize(n);
    return out;
  }
  if (coding == "br") {
    // n goes in as the room available and comes back as the decoded size.
    std::size_t n = out.size();
    if (BrotliDecoderDecompress(bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                &n, reinterpret_cast<std::uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS)
      return "<brotli failed>";
    out.resize(n);
    return out;
  }
  return "<unknown coding>";
}

// With equal quality the server's own preference decides, not the order in the header: zstd wins
// although it is listed last. A coding named explicitly overrides the star, so "*;q=0.5, zstd;q=0,
// br;q=0" leaves gzip as the best. A quality that cannot be read counts as not accepted.
TEST(Compression, ChoosesTheAcceptedCodingWithTheHighestQuality) {
  struct Case {
    std::string_view header;
    std::optional<ContentCoding> chosen;
  };
  const Case cases[] = {
      {"gzip", ContentCoding::gzip},
      {"deflate, gzip, br, zstd", ContentCoding::zstd},
      {"gzip;q=0.5, br;q=0.8", ContentCoding::br},
      {"GZIP", ContentCoding::gzip},
      {"br;q=0, gzip;q=0.1", ContentCoding::gzip},
      {"identity", std::nullopt},
      {"compress, x-unknown", std::nullopt},
      {"*", ContentCoding::zstd},
      {"*;q=0.5, zstd;q=0, br;q=0", ContentCoding::gzip},
      {"gzip;q=0", std::nullopt},
      {"gzip;q=nonsense", std::nullopt},
      {" gzip ; q=1.0 ,deflate;q=0.9", ContentCoding::gzip},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_coding(c.header), c.chosen) << c.header;
}

// The size limit lies at 32 bytes, which are still compressed while 31 are not. Two types are
// exceptions within their families: grpc-web is compressed though grpc is not, and SVG is
// compressed though other images are not. An answer without a content type is judged by its size
// alone.
TEST(Compression, LeavesStreamsMediaTinyAndEncodedAnswersAlone) {
  const std::string big(64, 'a');
  struct Case {
    std::string_view content_type;  // empty: no header
    std::size_t size;
    bool worth;
  };
  const Case cases[] = {
      {"application/json", 64, true},
      {"application/json", 32, true},
      {"application/json", 31, false},
      {"", 64, true},
      {"application/grpc", 64, false},
      {"application/grpc+proto", 64, false},
      {"application/grpc-web", 64, true},
      {"image/png", 64, false},
      {"image/svg+xml", 64, true},
      {"text/event-stream", 64, false},
      {"text/plain; charset=utf-8", 64, true},
  };
  for (const auto& c : cases) {
    http::Response r;
    r.body = big.substr(0, c.size);
    if (!c.content_type.empty()) r.headers.add("content-type", std::string(c.content_type));
    EXPECT_EQ(worth_compressing(r), c.worth) << c.content_type << " " << c.size;
  }
  // Large enough to be compressed, this body is refused only because it already has a coding; a
  // second one would wrap the first.
  http::Response encoded;
  encoded.body = big;
  encoded.headers.add("content-encoding", "gzip");
  EXPECT_FALSE(worth_compressing(encoded));
}

// ------------------------------------------------------------ through layers

http::Response call(const http::Router& router, http::Request request) {
  asio::io_context io;
  // The coroutine refers to the request and router of this call, which is sound because io.run()
  // returns only after the work is finished. The future carries an exception out of the handler,
  // and get() throws it again; the test of "/throws" depends on that.
  auto done = asio::co_spawn(
      io, [&]() -> asio::awaitable<http::Response> { co_return co_await router.handle(request); },
      asio::use_future);
  io.run();
  return done.get();
}

http::Request get(std::string path, std::string accept_encoding = "") {
  http::Request r;
  r.method = "GET";
  // target copies the path before the next line moves it away, so these two lines cannot change
  // places.
  r.target = path;
  r.path = std::move(path);
  if (!accept_encoding.empty()) r.headers.add("accept-encoding", std::move(accept_encoding));
  return r;
}

// The 200 spaces bring the body well over the 32-byte limit and make it shrink under every coding.
const std::string kJson = R"({"items":[)" + std::string(200, ' ') + R"(],"next":null})";

http::Router sample_app() {
  http::Router r;
  http::Operation op{.id = "sample", .tags = {"test"}};
  r.route("GET", "/json", op, [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::json_response(200, kJson);
  });
  r.route("GET", "/events", op, [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text_response(200, std::string(100, 'e'), "text/event-stream");
  });
  r.route("GET", "/forever", op, [](http::Request&) -> asio::awaitable<http::Response> {
    // as_tuple hands a cancelled wait back as a value and not as an exception. The handler then
    // runs on and answers "too late", which is how a test can see that the cancellation arrived.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return http::text_response(200, "too late");
  });
  return r;
}

// Each body is decoded and compared with the source, so a wrong wrapper or a cut stream fails even
// when the headers are right. The vary header is needed so that a cache does not give a compressed
// answer to a client that cannot read it.
TEST(ServerLayers, CompressEveryCodingThatDecodesBack) {
  auto app = apply_server_layers(sample_app());
  for (std::string_view coding : {"gzip", "deflate", "br", "zstd"}) {
    auto r = call(app, get("/json", std::string(coding)));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-encoding"), coding);
    EXPECT_EQ(r.headers.get("vary"), "accept-encoding");
    EXPECT_EQ(decode(coding, r.body), kJson) << coding;
  }
  auto plain = call(app, get("/json"));
  EXPECT_FALSE(plain.headers.contains("content-encoding"));
  EXPECT_EQ(plain.body, kJson);

  // This body is 100 bytes long, over the size limit, so only its type keeps it uncompressed.
  auto events = call(app, get("/events", "gzip"));
  EXPECT_FALSE(events.headers.contains("content-encoding"));
  EXPECT_EQ(events.body, std::string(100, 'e'));
}

// The test also shows that the abandoned handler is ended: call() waits until its io_context has
// no work left, and a timer still set for 24 hours would hold it there.
TEST(ServerLayers, AnAnswerLaterThanTheTimeLimitIs504WithoutBody) {
  auto app = apply_server_layers(sample_app(), std::chrono::milliseconds(20));
  auto r = call(app, get("/forever", "gzip"));
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "");
  // A request that timed out leaves nothing behind in the application, and the next one is
  // answered normally.
  EXPECT_EQ(call(app, get("/json")).status, 200);
}

// The client going away (the caller's cancellation) still ends a handler
// that runs under the time limit, and a handler's failure still reaches the
// caller as it is.
TEST(ServerLayers, TheTimeLimitPassesOnTheCallersCancellationAndFailures) {
  auto routes = sample_app();
  routes.route("GET", "/throws", http::Operation{.id = "throws"},
               [](http::Request&) -> asio::awaitable<http::Response> {
                 // The co_return after the throw is never reached, but it makes this function a
                 // coroutine. The exception therefore arises while the handler is awaited, where
                 // the time limit layer has to pass it on.
                 throw std::runtime_error("broken");
                 co_return http::Response{};
               });
  auto app = apply_server_layers(std::move(routes));

  asio::io_context io;
  asio::cancellation_signal client_gone;
  // This stays empty until the request is answered, so a run that ends without an answer cannot be
  // mistaken for one with an empty body.
  std::optional<std::string> body;
  auto request = get("/forever");
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { body = (co_await app.handle(request)).body; },
      asio::bind_cancellation_slot(client_gone.slot(), asio::detached));
  // The application has the default limit of 620 seconds, so within this test only the
  // cancellation after 20 milliseconds can end the wait.
  asio::steady_timer later(io, std::chrono::milliseconds(20));
  later.async_wait([&](auto) { client_gone.emit(asio::cancellation_type::terminal); });
  // Bounding the run keeps a lost cancellation from blocking the test for a day: after 30 seconds
  // body is still empty and the comparison fails.
  io.run_for(std::chrono::seconds(30));
  // The handler's wait was cancelled, so it answered at once (not in a day).
  EXPECT_EQ(body, "too late");

  EXPECT_THROW(call(app, get("/throws")), std::runtime_error);
}

TEST(ServerLayers, MergedAppsKeepTheirOwnLayers) {
  http::Router other;
  other.route("GET", "/other", {"other", "", {"test"}, {}},
              [](http::Request&) -> asio::awaitable<http::Response> {
                co_return http::json_response(200, kJson);
              });
  // Only the first app is layered: its answers are compressed, the other's not.
  auto merged = merge_apps(apply_server_layers(sample_app()), std::move(other));
  // check() would report a path and method that both applications register, so the merge is
  // confirmed before requests are sent.
  ASSERT_TRUE(merged.check());
  EXPECT_EQ(call(merged, get("/json", "gzip")).headers.get("content-encoding"), "gzip");
  auto r = call(merged, get("/other", "gzip"));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.headers.contains("content-encoding"));
  EXPECT_EQ(call(merged, get("/nothing")).status, 404);
}

// ------------------------------------------------------------ root endpoints

struct ReadinessCase {
  std::string name;
  // The results the start-up checks would give, by name: whether each is ready, and the reason if
  // it is not.
  std::map<std::string, mgmt::system::SystemInfo::Check> startup;
  // Empty when the database answers, otherwise the failure text that the database check returns.
  std::optional<std::string> database_failure;
  int status;
  // Compared byte for byte, so the order of the fields and of the checks is part of what is
  // tested; "database" stands before "secret_key".
  std::string body;
};

// No probe for platform admins is set on the SystemInfo, so the caller counts as an ordinary one
// and each detail is null, even where a reason exists. A single failed check, in the database or
// at start-up, turns the whole answer into a 503.
TEST(RootEndpoints, ReadinessIsReadyOnlyWhenEveryCheckIsOkAndHidesDetails) {
  const std::vector<ReadinessCase> cases = {
      {"all ok",
       {{"secret_key", {true, std::nullopt}}},
       std::nullopt,
       200,
       R"({"ready":true,"shards":[],"checks":{"database":{"ok":true,"detail":null},"secret_key":{"ok":true,"detail":null}}})"},
      {"no secret key",
       {{"secret_key", {false, "missing or wrong secret key"}}},
       std::nullopt,
       503,
       R"({"ready":false,"shards":[],"checks":{"database":{"ok":true,"detail":null},"secret_key":{"ok":false,"detail":null}}})"},
      {"a reason for platform admins",
       {{"secret_key", {false, "vault said no"}}},
       std::nullopt,
       503,
       R"({"ready":false,"shards":[],"checks":{"database":{"ok":true,"detail":null},"secret_key":{"ok":false,"detail":null}}})"},
      {"database down",
       {{"secret_key", {true, std::nullopt}}},
       "connection refused",
       503,
       R"({"ready":false,"shards":[],"checks":{"database":{"ok":false,"detail":null},"secret_key":{"ok":true,"detail":null}}})"},
  };
  for (const auto& c : cases) {
    auto info = std::make_shared<mgmt::system::SystemInfo>();
    info->startup_checks = [c] { return c.startup; };
    info->database_check = [c]() -> asio::awaitable<std::optional<std::string>> {
      co_return c.database_failure;
    };
    auto r = call(mgmt::system::system_routes(info), get("/api/v1/health/ready"));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST(RootEndpoints, ReadinessShowsDetailsAndSortedShardsToThoseAllowed) {
  // The writer is called directly with details allowed. It prints the shards in the order given,
  // [3,1], so sorting is not its task.
  mgmt::system::Readiness readiness{
      false, {3, 1}, {{"secret_key", {false, "missing or wrong secret key"}}}};
  EXPECT_EQ(
      mgmt::system::write_readiness_json(readiness, true),
      R"({"ready":false,"shards":[3,1],"checks":{"secret_key":{"ok":false,"detail":"missing or wrong secret key"}}})");
  // Through the endpoint the same kind of list comes out sorted: 7, 2, 5 becomes [2,5,7]. No
  // checks are set on this SystemInfo, and that counts as ready.
  auto info = std::make_shared<mgmt::system::SystemInfo>();
  info->held_shards = [] { return std::vector<std::int32_t>{7, 2, 5}; };
  auto r = call(mgmt::system::system_routes(info), get("/api/v1/health/ready"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(boost::json::parse(r.body).at("shards"), boost::json::parse("[2,5,7]"));
}

// Eight threads with 40 blocking threads give 16 permits, two for each thread. With 32 threads and
// 20 blocking ones, half the pool is the tighter bound and gives 10. A thread count of 0, which
// the standard library reports when it cannot tell, gives 4 if the pool allows it. The result
// never falls to 0: a pool of one still grants one permit.
TEST(AppState, ToolPermitsFollowTheMachinesThreadsAndLeaveHalfTheBlockingPool) {
  struct Case {
    unsigned hardware;
    std::size_t blocking;
    std::size_t permits;
  };
  for (const Case& c : {Case{0, 20, 4}, Case{8, 40, 16}, Case{32, 20, 10}, Case{8, 20, 10},
                        Case{8, 1, 1}, Case{0, 3, 1}}) {
    EXPECT_EQ(tool_permit_count(c.hardware, c.blocking), c.permits)
        << c.hardware << " threads, " << c.blocking << " blocking";
  }
}

TEST(AppState, TelemetrySettingsAreCheckedAtStart) {
  const std::string refused =
      "telemetry.url must be an HTTP(S) base URL without credentials, query or fragment";
  struct Case {
    std::optional<std::string> url;
    std::string result;  // the import URL, or the failure
  };
  // The import path is appended to the base URL with exactly one slash between them, whether or
  // not the base ends in one, and a path prefix is kept. The scheme is recognized in either case
  // but copied unchanged.
  const Case cases[] = {
      {std::nullopt, "none"},
      {"https://tsdb.example:8428", "https://tsdb.example:8428/api/v1/import"},
      {"http://tsdb.example/prefix/", "http://tsdb.example/prefix/api/v1/import"},
      // The scheme stays as written.
      {"HTTP://tsdb.example/", "HTTP://tsdb.example/api/v1/import"},
      {"HttpS://tsdb.example", "HttpS://tsdb.example/api/v1/import"},
      {"https://tsdb.example/?db=1", refused},
      {"https://user:pw@tsdb.example", refused},
      {"https://tsdb.example#frag", refused},
      {"ftp://tsdb.example", refused},
      {"mailto:someone@example.com", refused},
  };
  for (const auto& c : cases) {
    Telemetry t;
    t.url = c.url;
    auto checked = check_telemetry_settings(t);
    // The result has three states: a failure, success with nothing in it when no URL is
    // configured, and success with settings. The outer test must come first, because a failure has
    // no value to look into.
    std::string got = !checked   ? checked.error().message
                      : *checked ? (*checked)->import_url
                                 : "none";
    EXPECT_EQ(got, c.result) << c.url.value_or("<none>");
  }
  // Each refusal names its key (and the token file its path).
  Telemetry bad;
  bad.url = "not a url";
  auto not_url = check_telemetry_settings(bad);
  ASSERT_FALSE(not_url);
  EXPECT_EQ(not_url.error().message, "telemetry.url is not a URL: mismatch");

  // The process id in the name keeps test processes running at the same time out of each other's
  // token files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("td-telemetry-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Telemetry with_token;
  with_token.url = "https://tsdb.example";
  with_token.token_file = dir / "token";
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the check reads it.
  std::ofstream(*with_token.token_file) << "  s3cr3t\n";
  auto checked = check_telemetry_settings(with_token);
  ASSERT_TRUE(checked && *checked);
  EXPECT_EQ((*checked)->token, "s3cr3t");
  // Text read as UTF-8: white space of any kind is trimmed, other bytes refused.
  std::ofstream(*with_token.token_file) << "\u00a0s3cr3t\u2003\r\n";
  checked = check_telemetry_settings(with_token);
  ASSERT_TRUE(checked && *checked);
  EXPECT_EQ((*checked)->token, "s3cr3t");
  // The literal is split because a hex escape takes in every hex digit that follows, and "c" is
  // one. 0xFF never occurs in UTF-8, so the file is refused as text.
  std::ofstream(*with_token.token_file) << "s3\xff" "cr3t";
  checked = check_telemetry_settings(with_token);
  ASSERT_FALSE(checked);
  const std::string token_key = "telemetry.token_file " + with_token.token_file->string() + ": ";
  EXPECT_EQ(checked.error().message, token_key + "stream did not contain valid UTF-8");
  // A control character is valid UTF-8 but not allowed in a header value, so this file passes the
  // first check and fails at the second, with a different message.
  std::ofstream(*with_token.token_file) << "s3\x01cr3t";
  checked = check_telemetry_settings(with_token);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, token_key + "failed to parse header value");
  // A configured token file that cannot be read is a failure and does not fall back to sending no
  // token.
  with_token.token_file = dir / "missing";
  checked = check_telemetry_settings(with_token);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message,
            "telemetry.token_file " + (dir / "missing").string() + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace td::api::app
