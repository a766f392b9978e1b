#pragma once
// The one URL reader of the MCP server and its OAuth endpoints: absolute
// URLs read after the WHATWG URL Standard for the schemes that have hosts
// (http, https, ws, wss, ftp), which is all that origins, redirect URIs and
// their hosts need; any other scheme reads as a URL without an origin.
// Hosts are ASCII domains (lower-cased, percent escapes decoded), IPv4
// addresses in any of the standard's number forms, or bracketed IPv6
// addresses; a host with other characters does not read. Also the
// application/x-www-form-urlencoded codec of OAuth bodies and redirects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-core/result.hpp"

namespace td::api::mcp {

struct WebUrl {
  std::string scheme;  // lower case, without ":"
  bool special = false;  // a scheme with hosts and an origin
  std::string host;      // serialised: "example.com", "192.0.2.1", "[::1]"; empty for others
  std::optional<std::uint16_t> port;  // absent: the scheme's default
  std::string path;                   // serialised, "/" at least for special schemes
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;
  std::string opaque;  // everything after "scheme:" for the other schemes

  // The port, or the scheme's default one.
  std::optional<std::uint16_t> effective_port() const;
  // scheme://host[:port]path[?query][#fragment]
  std::string serialize() const;
};

std::optional<WebUrl> parse_web_url(std::string_view text);

// Whether both texts read as URLs of the same tuple origin (scheme, host,
// port with defaults filled in). Opaque origins never match.
bool same_origin(std::string_view a, std::string_view b);

// The serialised host of the URL, or "" when it does not read or has none.
std::string url_host(std::string_view text);

// One text in application/x-www-form-urlencoded form: A-Z a-z 0-9 * - . _
// kept, blank as "+", every other byte %XX with upper-case digits.
std::string form_encode(std::string_view text);

// One form value: "+" is a blank, %XX escapes decoded (a "%" without two
// hex digits stays), a raw "&" ends it.
std::string form_decode_value(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// An x-www-form-urlencoded body or query as pairs; empty pieces are
// skipped. A key given twice is an error naming it.
td::Result<FormPairs> parse_form_unique(std::string_view text);

// The redirect URI with the pairs appended to its query (an existing query
// kept in front, joined by "&"), serialised; none when it does not read.
std::optional<std::string> build_client_redirect(
    std::string_view redirect_uri, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace td::api::mcp
