/*
 * Picks the answer for a request path by a fixed order of checks in the router's fallback: API
 * prefixes first, then the method, then the file table, then the asset prefix, and last the entry
 * document. Files go out through one function that sets the shared headers, settles conditional
 * requests and only then chooses among the stored codings. Nothing is compressed here; the bodies
 * are copies of forms already in the table, which has to be sorted because lookups bisect it.
 */
#include "td-api/web/web.hpp"

#include <algorithm>
#include <optional>

#include "td-api/error.hpp"
#include "td-api/server/layers.hpp"

namespace td::api::web {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, so the result does not depend on the locale. The sizes are compared
// first, which keeps std::equal from reading past the end of b.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Calls f(token, q in thousandths) for each entry of a comma-separated
// header with q-values.
template <class F>
void each_weighted(std::string_view header, F f) {
  // Cuts one entry off the front per turn. "br;q=0.5, gzip" calls f("br", 500) and then f("gzip",
  // 1000); entries with an empty token are skipped.
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view token = trim(item.substr(0, semi));
    // An entry without a q parameter has full weight.
    int q = 1000;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      auto eq = params.find('=');
      if (eq != std::string_view::npos && iequal(trim(params.substr(0, eq)), "q")) {
        std::string_view v = trim(params.substr(eq + 1));
        // "0", "0.x", "1", "1.0": three decimals at most.
        int whole = !v.empty() && v[0] == '1' ? 1000 : 0;
        int frac = 0;
        // Each digit is worth a tenth of the one before: "0.25" gives 2*100 + 5*10 = 250. The
        // first character that is no digit ends the number.
        if (v.size() > 2 && v[1] == '.') {
          int scale = 100;
          for (char c : v.substr(2, 3)) {
            if (c < '0' || c > '9') break;
            frac += (c - '0') * scale;
            scale /= 10;
          }
        }
        // Decimals after a leading 1 are ignored, so the weight stays within 0 to 1000.
        q = std::min(1000, whole + (whole ? 0 : frac));
      }
    }
    if (!token.empty()) f(token, q);
  }
}

enum class Coding { identity, br, gzip };

// Brotli over gzip on a tie; a coding the file lacks is not offered.
Coding choose(std::string_view accept, const WebFile& file) {
  std::optional<int> br, gz, star;
  each_weighted(accept, [&](std::string_view token, int q) {
    if (iequal(token, "br"))
      br = q;
    else if (iequal(token, "gzip"))
      gz = q;
    else if (token == "*")
      star = q;
  });
  // A coding's own entry beats "*", even with weight 0: "br;q=0, *" gives qbr 0 and qgz 1000, so
  // gzip is chosen. A coding neither named nor covered by "*" gets 0.
  const int qbr = file.brotli.empty() ? 0 : br.value_or(star.value_or(0));
  const int qgz = file.gzip.empty() ? 0 : gz.value_or(star.value_or(0));
  if (qbr > 0 && qbr >= qgz) return Coding::br;
  if (qgz > 0) return Coding::gzip;
  return Coding::identity;
}

// Weak comparison, as If-None-Match asks for.
bool etag_matches(std::string_view if_none_match, std::string_view sha256) {
  bool match = false;
  while (!if_none_match.empty() && !match) {
    auto comma = if_none_match.find(',');
    std::string_view tag = trim(if_none_match.substr(0, comma));
    if_none_match =
        comma == std::string_view::npos ? std::string_view{} : if_none_match.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    // The size test comes first and guarantees at least two characters, so front() and back() are
    // valid. The 2 stands for the surrounding quotes; an unquoted digest does not match.
    match = tag.size() == sha256.size() + 2 && tag.front() == '"' && tag.back() == '"' &&
            tag.substr(1, sha256.size()) == sha256;
  }
  return match;
}

bool under(std::string_view path, std::string_view root) {
  // The character after the root must be a slash, so "/api/v1" is under "/api" but "/apix" is not.
  return path == root ||
         (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

const WebFile& index_file() {
  static const WebFile* index = find_web_file("/index.html");
  return *index;  // the build refuses a web/ without it
}

}  // namespace

const WebFile* find_web_file(std::string_view path) {
  auto files = web_files();
  // Gives the first entry whose path is not less than the one sought, which may be a different
  // path or the end; hence both tests below.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const WebFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

http::Response serve_web_file(const WebFile& file, const http::Request& request) {
  http::Response response;
  response.headers.add("content-security-policy", std::string(CONTENT_SECURITY_POLICY));
  response.headers.add("x-frame-options", std::string(FRAME_OPTIONS));
  response.headers.add("etag", "\"" + std::string(file.sha256) + "\"");
  response.headers.add("cache-control", std::string(file.content_type.starts_with("text/html")
                                                        ? HTML_CACHE_CONTROL
                                                        : ASSET_CACHE_CONTROL));
  // Also tells the server's own compression that the coding is chosen.
  response.headers.add("vary", "accept-encoding");
  // The headers added so far go out with the 304 too; content type, coding and body belong only to
  // the full answer.
  if (auto inm = request.headers.get("if-none-match"); inm && etag_matches(*inm, file.sha256)) {
    response.status = 304;
    return response;
  }
  response.headers.add("content-type", std::string(file.content_type));
  switch (choose(request.headers.get("accept-encoding").value_or(""), file)) {
    case Coding::br:
      response.headers.add("content-encoding", "br");
      response.body = std::string(file.brotli);
      break;
    case Coding::gzip:
      response.headers.add("content-encoding", "gzip");
      response.body = std::string(file.gzip);
      break;
    case Coding::identity: response.body = std::string(file.plain); break;
  }
  return response;
}

http::Router build_web_router() {
  http::Router router;
  router.fallback([](http::Request& request) -> boost::asio::awaitable<http::Response> {
    const std::string_view path = request.path.empty() ? std::string_view("/") : request.path;
    // Comes before the method check, so a POST to an unknown API path gets the API's 404 and not a
    // 405.
    if (under(path, "/api") || under(path, "/agent"))
      co_return server::api_error_response(make_not_found_error("endpoint"), request);
    if (request.method != "GET" && request.method != "HEAD") {
      http::Response refused = http::text_response(405, "method not allowed\n");
      refused.headers.add("allow", "GET, HEAD");
      co_return refused;
    }
    if (const WebFile* file = find_web_file(path == "/" ? "/index.html" : path))
      co_return serve_web_file(*file, request);
    // Has to precede the entry document: otherwise a request for a script that does not exist
    // would be answered with HTML and status 200.
    if (under(path, "/_app")) {
      http::Response missing = http::text_response(404, "UI asset not found");
      missing.headers.add("cache-control", "no-store");
      co_return missing;
    }
    // A client-side route: the entry document shows it.
    co_return serve_web_file(index_file(), request);
  });
  return router;
}

}  // namespace td::api::web
