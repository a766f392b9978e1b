#pragma once
// What the MCP server and its OAuth endpoints need of URLs, on top of the
// one URL reader (td-core/web_url.hpp): origins compared as tuples, the
// host a consent page names, redirects that carry an answer in their
// query, and the application/x-www-form-urlencoded codec of OAuth bodies.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-core/result.hpp"

namespace td::api::mcp {

// Whether both texts read as URLs of the same tuple origin (scheme, host,
// port with defaults filled in). Opaque origins never match.
bool same_origin(std::string_view a, std::string_view b);

// The serialised host of a URL that has a tuple origin (http, https, ws,
// wss, ftp), or "" when it does not read or has none.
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

// The redirect URI of a tuple origin with the pairs appended to its query
// (an existing query kept in front, joined by "&"), serialised without
// user name or password; none when it does not read or has another scheme.
std::optional<std::string> build_client_redirect(
    std::string_view redirect_uri, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace td::api::mcp
