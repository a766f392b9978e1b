#pragma once
// Absolute URLs read the way web browsers read them (the WHATWG URL
// Standard's basic parser, without a base URL): leading and trailing
// control characters and blanks dropped, tabs and line breaks removed,
// the scheme lower-cased; for the special schemes (http, https, ws, wss,
// ftp, file) slashes and backslashes alike, domain hosts percent-decoded,
// mapped to ASCII by the IDNA rules (UTS #46, through ICU) and
// lower-cased, IPv4 hosts in every number form (0x7f.1, 2130706433)
// written as four decimals, IPv6 hosts in brackets written in their short
// form, default ports dropped, "." and ".." path segments resolved, and
// the characters each part may not hold percent-encoded.
//
// This is a reader of outside text: it never throws, and a text it does
// not read gives one of the messages "relative URL without a base",
// "empty host", "invalid port number", "invalid IPv4 address", "invalid
// IPv6 address", "invalid domain character", "invalid international
// domain name" and "URLs more than 4 GB are not supported".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"

namespace td::core {

enum class WebUrlHostKind { domain, ipv4, ipv6, opaque, empty };

struct WebUrl {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded, as serialised
  std::string password;
  // The serialised host: "example.com", "xn--bcher-kva.example",
  // "192.0.2.1", "[::1]", an opaque host of another scheme, or "" (the
  // empty host of "file:///x" or "foo://"). None: a URL without a host,
  // such as "mailto:a@b.example".
  std::optional<std::string> host;
  WebUrlHostKind host_kind = WebUrlHostKind::empty;
  std::optional<std::uint16_t> port;  // none: absent or the scheme's default
  // The path: its segments, or one opaque text ("about:blank" has the
  // opaque path "blank").
  bool opaque_path = false;
  std::vector<std::string> segments;
  std::string opaque;
  std::optional<std::string> query;  // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // Whether the URL names a user or a password (empty ones do not count).
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The host without the brackets of an IPv6 address; "" without a host.
  std::string hostname() const;
  // The explicit port, else the scheme's default (http and ws 80, https
  // and wss 443, ftp 21), else none.
  std::optional<std::uint16_t> port_or_default() const;
  // The serialised path: "/a/b", "/" at least for special schemes, the
  // opaque text, or "" for a URL of another scheme without a path.
  std::string path() const;
  // The origin's ASCII serialisation: "https://example.com:8443" for http,
  // https, ws, wss and ftp; "null" (an opaque origin) for every other URL.
  std::string origin() const;
  // The whole URL in its serialised form (the fragment included).
  std::string serialize() const;
  // The serialised form as a request sends it: the few characters that
  // browsers keep but a request URL may not hold (in the host "`", "{",
  // "}", ...; after it "|", "^", "[", "]", a second "#", a "%" without two
  // hexadecimal digits) percent-encoded, as the same characters would be
  // elsewhere. Every URL that reads gives a text that reads as a URI.
  std::string request_form() const;
};

// The scheme's default port: http and ws 80, https and wss 443, ftp 21.
std::optional<std::uint16_t> web_url_default_port(std::string_view scheme);

// Every %XX of two hexadecimal digits decoded to its byte; a % not so
// followed stays as it is.
std::string web_url_percent_decode(std::string_view text);

// A host as the authority of an http URL holds it ("Example.COM",
// "0x7f.1", "[::ffff:127.0.0.1]", "b%C3%BCcher.example"), read as the URL
// reader reads it: its serialised text and its kind, never opaque or empty.
struct WebUrlHost {
  std::string text;
  WebUrlHostKind kind = WebUrlHostKind::domain;

  // Whether it is a loopback host: `localhost` (any case, a trailing dot
  // allowed), 127.0.0.0/8 in any of its number forms, [::1], and the
  // IPv4-mapped IPv6 addresses of 127.0.0.0/8 ([::ffff:127.0.0.1]).
  bool loopback() const;
};
td::Result<WebUrlHost> parse_web_url_host(std::string_view text);

// Reads `text` as an absolute URL. A relative reference ("/x", "host/x")
// does not read: there is no base to resolve it against.
td::Result<WebUrl> parse_web_url(std::string_view text);

}  // namespace td::core
