#pragma once
// A Test's target resolved for one run: parameter references filled from
// the run's values, cookie and HTTP-authentication defaults applied, hosts
// reduced to bare host names. What a runner receives with the test.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/result.hpp"
#include "td-spec/objects/test.hpp"

namespace td::spec {

struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::string path;
  bool secure = false;
  bool http_only = false;
  std::string same_site;

  friend bool operator==(const Cookie&, const Cookie&) = default;

  // As a browser setting of a request body: unknown keys refused; the
  // content checks come after reading.
  static constexpr auto describe() {
    using core::field;
    return core::record<Cookie>("Cookie", {.strict = true}, field("name", &Cookie::name),
                                field("value", &Cookie::value), field("domain", &Cookie::domain),
                                field("path", &Cookie::path), field("secure", &Cookie::secure),
                                field("httpOnly", &Cookie::http_only).defaulted(),
                                field("sameSite", &Cookie::same_site));
  }
};

struct HttpAuth {
  std::string user;
  std::string password;  // the name of the Test's secrets entry
  std::vector<std::string> hosts;

  friend bool operator==(const HttpAuth&, const HttpAuth&) = default;
};

struct Browser {
  std::string start_url;
  std::vector<std::string> allow_hosts;
  std::optional<Viewport> viewport;
  std::optional<std::string> locale;
  std::optional<std::string> timezone;
  std::optional<std::string> color_scheme;
  std::vector<std::string> permissions;
  std::optional<Geolocation> geolocation;
  std::vector<Cookie> cookies;
  std::optional<HttpAuth> http_auth;

  friend bool operator==(const Browser&, const Browser&) = default;
};

struct Desktop {
  std::string app;
  std::vector<std::string> args;
  std::vector<std::string> allow_hosts;

  friend bool operator==(const Desktop&, const Desktop&) = default;
};

// The declared defaults of the Test's parameters, by name in byte order;
// parameters without a default are left out.
boost::json::object test_param_defaults(const Test& test);

// The browser target of a Test that has one, resolved with the values; or
// the first "<field>: parameter <name> has no value" message.
Result<Browser> resolve_test_browser_target(const Test& test, const boost::json::object& values);
// The same for a desktop target ("desktop.app: ...", "desktop.args.<i>: ...").
Result<Desktop> resolve_desktop_target(const TestDesktop& desktop,
                                       const boost::json::object& values);

// The targets a Test has with its own defaults alone; none when it has no
// such target or a reference has no value.
std::optional<Browser> default_browser_target(const Test& test);
std::optional<Desktop> resolve_test_desktop_target(const Test& test);

// The host of an allowHosts entry or URL: for "scheme://user@host:port/..."
// the host (brackets of an IPv6 literal removed); a text without "://" is
// kept whole (a port or a "*." pattern stays). Letter case is kept.
std::string url_host(std::string_view text);

// The resolved allowHosts, then the start page's host.
std::vector<std::string> browser_allowed_hosts(const Browser& browser);

// Whether the host equals an entry, or falls under a "*.<domain>" entry
// (subdomains only), compared trimmed, without trailing dots, ASCII case
// folded. An empty host matches nothing.
bool host_is_allowed(const std::vector<std::string>& allowed, std::string_view host);

// A BCP 47 style tag: at most 35 bytes; first subtag 2, 3 or 5 to 8
// letters; further subtags 1 to 8 letters or digits.
bool is_language_tag(std::string_view text);

// Problems of a resolved browser target, in a fixed order; empty when it
// passes.
std::vector<std::string> check_browser_target(const Browser& browser);

// The parameter names that the Test's target refers to, whether declared
// or not. Only an environment, a suite or a monitor may set them.
std::set<std::string> test_target_param_fields(const Test& test);

}  // namespace td::spec
