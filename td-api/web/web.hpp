#pragma once
// The web interface: the files under web/ built into the program, and the
// router that serves them on the management listener behind every
// management route. API paths without a route stay API errors; missing
// build assets are a plain 404 that no cache keeps; every other path
// answers the entry document, whose scripts show the client-side route.

#include <span>
#include <string_view>

#include "td-api/http/router.hpp"

namespace td::api::web {

struct WebFile {
  std::string_view path;          // "/index.html"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::string_view sha256;        // 64 hex digits: the entity tag
  std::string_view plain;
  // Empty when compressing did not make the file smaller.
  std::string_view brotli;
  std::string_view gzip;
};

// Generated at build time from web/, sorted by path.
std::span<const WebFile> web_files();

const WebFile* find_web_file(std::string_view path);

inline constexpr std::string_view HTML_CACHE_CONTROL = "no-cache";
// Every web file goes with these: no page is shown inside another site's
// frame, and a page runs only this server's own scripts and styles, talks
// only to it and submits forms only to it.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
inline constexpr std::string_view FRAME_OPTIONS = "DENY";
inline constexpr std::string_view ASSET_CACHE_CONTROL =
    "max-age=604800, stale-while-revalidate=86400";

// The file's answer to `request`: 304 when If-None-Match names its entity
// tag, else 200 with the content in the coding the client
// accepts (brotli, then gzip, else plain). Both carry the framing and
// content policies above.
http::Response serve_web_file(const WebFile& file, const http::Request& request);

// A router with only a fallback: it answers every request given to it.
http::Router build_web_router();

}  // namespace td::api::web
