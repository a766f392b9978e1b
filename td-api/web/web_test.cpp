// The web interface's router driven in process: which paths get the
// entry document, a file, a plain 404 or an API problem; entity tags and
// conditional requests; the coding choice and the cache rules.

#include "td-api/web/web.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "td-core/hash.hpp"
#include "testing/api_app.hpp"

namespace td::api::web {
namespace {

namespace asio = boost::asio;

// Runs one request to its end on an io_context of its own. run() returns when the coroutine has
// finished, so the references it captures stay valid throughout, and get() rethrows whatever the
// handler threw.
http::Response call(const http::Router& router, http::Request request) {
  asio::io_context io;
  auto done = asio::co_spawn(
      io, [&]() -> asio::awaitable<http::Response> { co_return co_await router.handle(request); },
      asio::use_future);
  io.run();
  return done.get();
}

// Builds a request from a target, splitting it at the first '?': "/settings/tokens?tab=2" becomes
// path "/settings/tokens" and query "tab=2". Without a '?' the whole target is the path.
http::Request get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string method = "GET") {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  for (auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

// An absent header reads as an empty string, so a test can expect "" where no header should be
// sent.
std::string header(const http::Response& r, std::string_view name) {
  return std::string(r.headers.get(name).value_or(""));
}

std::string unbrotli(std::string_view bytes) {
  // The buffer is 1 MiB and does not grow: a file that unpacks to more makes the decoder fail, and
  // the test then compares against the marker text.
  std::string out(1 << 20, '\0');
  std::size_t n = out.size();
  if (BrotliDecoderDecompress(bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &n,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    return "<brotli failed>";
  out.resize(n);
  return out;
}

std::string gunzip(std::string_view bytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  inflateInit2(&z, 15 + 16);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // With Z_FINISH everything must fit in one call. Any result but Z_STREAM_END means cut-off,
  // damaged or oversized data and gives the marker text, which then fails the comparison.
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<gunzip failed>";
}

// Dereferences the lookup without a check, so it needs the page to be in the table; the first test
// asserts this before using it.
const WebFile& index() { return *find_web_file("/index.html"); }

TEST(WebFiles, TheBuiltInTableHoldsThePageWithItsDigestAndCompressedForms) {
  ASSERT_NE(find_web_file("/index.html"), nullptr);
  EXPECT_EQ(find_web_file("/missing.js"), nullptr);
  // Routes carry their leading slash, and the lookup does not add one.
  EXPECT_EQ(find_web_file("index.html"), nullptr);
  const auto files = web_files();
  // The lookup bisects the table, so an unsorted one could hide files that are in it.
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const WebFile& a, const WebFile& b) { return a.path < b.path; }));
  for (const auto& file : files) {
    SCOPED_TRACE(file.path);
    // Recomputes the digest from the plain bytes, which ties the entity tag to the content
    // actually served.
    EXPECT_EQ(file.sha256, core::sha256_hex(file.plain));
    // An empty compressed form is legitimate and is skipped; a stored one must unpack to exactly
    // the plain bytes.
    if (!file.brotli.empty()) {
      EXPECT_EQ(unbrotli(file.brotli), file.plain);
    }
    if (!file.gzip.empty()) {
      EXPECT_EQ(gunzip(file.gzip), file.plain);
    }
  }
  const WebFile& page = index();
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  // Finding the server's own version in the page shows that the version mark was replaced with the
  // matching value when the table was generated.
  EXPECT_NE(page.plain.find(std::string("Version ") + std::string(state::SERVER_VERSION)),
            std::string_view::npos);
  for (auto link : {"/api/v1/health/live", "/api/v1/version"})
    EXPECT_NE(page.plain.find(link), std::string_view::npos) << link;
  EXPECT_FALSE(page.brotli.empty());
  EXPECT_FALSE(page.gzip.empty());
}

// Scripts and styles are cached for a week: the entry document names each
// by an address that changes with its content.
TEST(WebFiles, TheEntryDocumentNamesItsScriptsAndStylesByTheirDigest) {
  const std::string_view page = index().plain;
  // A mark still in the page would mean that an address was never filled in.
  EXPECT_EQ(page.find("@ASSET:"), std::string_view::npos);
  for (const char* path : {"/_app/app.js", "/_app/app.css"}) {
    SCOPED_TRACE(path);
    const WebFile* asset = find_web_file(path);
    ASSERT_NE(asset, nullptr);
    // Must use the same 16 leading digest digits as the tool that generates the table.
    const std::string address = std::string(path) + "?v=" + std::string(asset->sha256.substr(0, 16));
    // The quotes are part of the search, so the address must stand in the page as a complete
    // quoted value and not as the start of a longer one.
    EXPECT_NE(page.find("\"" + address + "\""), std::string_view::npos) << page;
    // The query takes no part in the lookup: the router sees the path alone, so the versioned
    // address finds the same file.
    auto r = call(build_web_router(), get(address));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, asset->plain);
  }
}

TEST(WebRouter, AnswersEachKindOfPathByItsRule) {
  const http::Router router = build_web_router();
  struct Case {
    std::string target;
    int status;
    std::string kind;  // "index", "asset", "api"
  };
  // "/apix", "/agents" and "/_application" only share their first letters with a reserved prefix
  // and must get the page, while the bare prefixes "/api", "/agent" and "/_app" count as reserved
  // themselves.
  const std::vector<Case> cases = {
      {"/", 200, "index"},
      {"", 200, "index"},
      {"/index.html", 200, "index"},
      {"/settings/tokens", 200, "index"},
      {"/settings/tokens?tab=2", 200, "index"},
      {"/apix", 200, "index"},
      {"/agents", 200, "index"},
      {"/_application", 200, "index"},
      {"/_app", 404, "asset"},
      {"/_app/immutable/entry/start.abc123.js", 404, "asset"},
      {"/api", 404, "api"},
      {"/api/", 404, "api"},
      {"/api/v1/nothing", 404, "api"},
      {"/agent", 404, "api"},
      {"/agent/v1/none", 404, "api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = call(router, get(c.target));
    EXPECT_EQ(r.status, c.status);
    if (c.kind == "index") {
      EXPECT_EQ(r.body, index().plain);
      EXPECT_EQ(header(r, "content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(header(r, "cache-control"), "no-cache");
      EXPECT_EQ(header(r, "etag"), "\"" + std::string(index().sha256) + "\"");
      // No page may be framed by another site.
      EXPECT_EQ(header(r, "x-frame-options"), "DENY");
      EXPECT_NE(header(r, "content-security-policy").find("frame-ancestors 'none'"),
                std::string::npos);
    } else if (c.kind == "asset") {
      EXPECT_EQ(r.body, "UI asset not found");
      EXPECT_EQ(header(r, "cache-control"), "no-store");
      EXPECT_TRUE(header(r, "content-type").starts_with("text/plain"));
    } else {
      EXPECT_EQ(header(r, "content-type"), "application/problem+json");
      EXPECT_NE(r.body.find(R"("code":"not_found","detail":"endpoint not found")"),
                std::string::npos)
          << r.body;
    }
  }
  // A path that would show the page for GET refuses other methods and names the permitted ones.
  auto posted = call(router, get("/settings", {}, "POST"));
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(header(posted, "allow"), "GET, HEAD");
  // API paths are sorted out before the method is looked at, hence 404 here and not 405.
  EXPECT_EQ(call(router, get("/api/v1/x", {}, "POST")).status, 404);
}

TEST(WebRouter, EntityTagsAnswerConditionalRequests) {
  const http::Router router = build_web_router();
  const std::string etag = "\"" + std::string(index().sha256) + "\"";
  struct Case {
    std::string if_none_match;
    int status;
  };
  // Covers a strong tag, a weak one, a match later in the list and the wildcard. The last case is
  // quoted but one digit short, so it fails on length.
  const std::vector<Case> cases = {
      {etag, 304},
      {"W/" + etag, 304},
      {"\"other\", " + etag, 304},
      {"*", 304},
      {"\"other\"", 200},
      {std::string(index().sha256), 200},  // unquoted: no entity tag
      {"\"" + std::string(index().sha256.substr(1)) + "\"", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    auto r = call(router, get("/", {{"If-None-Match", c.if_none_match}}));
    EXPECT_EQ(r.status, c.status);
    // The tag and the cache rule are expected with both statuses, so a client can refresh its
    // stored copy from a 304.
    EXPECT_EQ(header(r, "etag"), etag);
    EXPECT_EQ(header(r, "cache-control"), "no-cache");
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST(WebRouter, SendsTheStoredCodingTheClientAccepts) {
  const WebFile& page = index();
  // Through the server's own compression: a web answer keeps its coding.
  const http::Router router = td::testing::served_router(build_web_router());
  struct Case {
    std::string accept;
    std::string coding;  // empty: plain
  };
  // In "br;q=0.5, gzip" the weights are 500 and 1000, so gzip wins; with equal weights brotli
  // does. A coding that is not stored, such as zstd, leaves the plain form.
  const std::vector<Case> cases = {
      {"br", "br"},          {"gzip, deflate, br, zstd", "br"},
      {"gzip", "gzip"},      {"br;q=0.5, gzip", "gzip"},
      {"br;q=0, *", "gzip"}, {"*", "br"},
      {"zstd", ""},          {"deflate", ""},
      {"identity", ""},      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty case sends no Accept-Encoding header at all instead of an empty one.
    if (!c.accept.empty()) headers.emplace_back("Accept-Encoding", c.accept);
    auto r = call(router, get("/settings", headers));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "content-encoding"), c.coding);
    // Expected with plain answers too, since a cache must not hand a stored plain or compressed
    // body to clients with other preferences.
    EXPECT_EQ(header(r, "vary"), "accept-encoding");
    if (c.coding == "br") {
      EXPECT_EQ(r.body, page.brotli);
    }
    if (c.coding == "gzip") {
      EXPECT_EQ(r.body, page.gzip);
    }
    if (c.coding.empty()) {
      EXPECT_EQ(r.body, page.plain);
    }
  }
}

TEST(WebRouter, AssetsOtherThanHtmlAreCachedForAWeek) {
  // Built by hand and not taken from the table, since serve_web_file works from the entry it is
  // given. Both compressed forms are left empty.
  WebFile asset{"/_app/immutable/app.js",
                "text/javascript; charset=utf-8",
                "0000000000000000000000000000000000000000000000000000000000000000",
                "console.log(1)",
                "",
                ""};
  auto r = serve_web_file(asset, get("/_app/immutable/app.js", {{"Accept-Encoding", "br"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "cache-control"), "max-age=604800, stale-while-revalidate=86400");
  // Without a brotli form the file goes out plain.
  EXPECT_EQ(header(r, "content-encoding"), "");
  EXPECT_EQ(r.body, "console.log(1)");
}

}  // namespace
}  // namespace td::api::web
