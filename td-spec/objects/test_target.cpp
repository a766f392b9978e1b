/*
 * Turns the target a Test declares into one ready for a run: parameter references are replaced
 * with the run's values, then defaults that depend on the resolved start URL are filled in.
 * Resolution stops at the first field without a value, apart from allowHosts entries, which are
 * dropped. Checking is a separate step for the caller: check_browser_target collects problems
 * instead of stopping, and judges hosts through host_is_allowed against allowHosts plus the start
 * page's host. No state is kept between calls.
 */
#include "td-spec/objects/test_target.hpp"

#include <fmt/format.h>

#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/objects/values.hpp"

namespace td::spec {

namespace {

// The text of a target field, or "<label>: parameter <name> has no value".
Result<std::string> resolve_field(const ParamText& text, const boost::json::object& values,
                                  std::string_view label) {
  if (auto resolved = resolve_param_text(text, values)) return std::move(*resolved);
  // Taking the name from ref() relies on resolution failing for references alone; a literal has no
  // ref to dereference.
  return fail(fmt::format("{}: parameter {} has no value", label, text.ref()->param));
}

// Entries without a value are left out; the rest become hosts.
std::vector<std::string> resolve_allow_hosts(const std::vector<ParamText>& entries,
                                             const boost::json::object& values) {
  std::vector<std::string> hosts;
  hosts.reserve(entries.size());
  for (const auto& entry : entries) {
    if (auto resolved = resolve_param_text(entry, values)) hosts.push_back(url_host(*resolved));
  }
  return hosts;
}

// The C0 controls, DEL and the C1 controls, as code points. Testing bytes instead would refuse
// ordinary letters: U+00C0 is C3 80 in UTF-8, and 80 lies in the C1 range.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool has_control_character(std::string_view text) {
  // The loop has no increment of its own; next_code_point has to move pos forward.
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_control(core::next_code_point(text, pos))) return true;
  }
  return false;
}

// The cookie octets of RFC 6265, at most 4096 bytes; empty passes.
bool is_cookie_value_text(std::string_view text) {
  if (text.size() > 4096) return false;
  for (unsigned char c : text) {
    // The gaps between the ranges are quote (22), comma (2C), semicolon (3B) and backslash (5C).
    // Space and controls lie below 21, DEL and non-ASCII bytes above 7E.
    const bool ok = c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
                    (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
    if (!ok) return false;
  }
  return true;
}

// Both sides of a host comparison go through here, so " Example.com. " and "example.COM" both
// become "example.com". White space goes first, as it would hide a trailing dot. A text of dots
// alone becomes empty.
std::string prepare_host(std::string_view text) {
  std::string_view trimmed = core::trim_white_space(text);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  std::string out(trimmed);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Defaults keep their JSON type, so an integer default stays a number and does not serve as the
// text of a target field.
boost::json::object test_param_defaults(const Test& test) {
  boost::json::object out;
  for (const auto& [name, param] : test.params) {
    if (param.default_value) out.emplace(name, *param.default_value);
  }
  return out;
}

Result<Browser> resolve_test_browser_target(const Test& test, const boost::json::object& values) {
  if (!test.browser) return fail("the test has no browser target");
  const TestBrowser& in = *test.browser;
  Browser out;
  // The start URL comes first because the cookies' secure default and the HTTP authentication's
  // default host are both derived from it.
  auto start = resolve_field(in.start_url, values, "startUrl");
  if (!start) return std::unexpected(std::move(start.error()));
  out.start_url = std::move(*start);
  out.allow_hosts = resolve_allow_hosts(in.allow_hosts, values);
  if (in.locale) {
    auto locale = resolve_field(*in.locale, values, "locale");
    if (!locale) return std::unexpected(std::move(locale.error()));
    out.locale = std::move(*locale);
  }
  if (in.timezone) {
    auto zone = resolve_field(*in.timezone, values, "timezone");
    if (!zone) return std::unexpected(std::move(zone.error()));
    out.timezone = std::move(*zone);
  }
  const bool secure_start = out.start_url.size() > 7 && out.start_url.starts_with("https://");
  out.cookies.reserve(in.cookies.size());
  for (const auto& cookie : in.cookies) {
    auto value = resolve_field(cookie.value, values, "cookie " + cookie.name);
    if (!value) return std::unexpected(std::move(value.error()));
    // The initializer is positional and must follow the member order of Cookie. An explicit secure
    // value, even false, wins over the one derived from the start URL.
    out.cookies.push_back(Cookie{cookie.name, std::move(*value), cookie.domain,
                                 cookie.path.value_or("/"), cookie.secure.value_or(secure_start),
                                 cookie.http_only, cookie.same_site.value_or("Lax")});
  }
  if (in.http_auth) {
    auto user = resolve_field(in.http_auth->user, values, "httpAuth.user");
    if (!user) return std::unexpected(std::move(user.error()));
    // The password is copied unresolved, since it names a secrets entry and is not the secret
    // itself.
    HttpAuth auth{std::move(*user), in.http_auth->password, in.http_auth->hosts};
    // Without hosts of its own, the login is limited to the start page's host.
    if (auth.hosts.empty()) auth.hosts.push_back(url_host(out.start_url));
    out.http_auth = std::move(auth);
  }
  out.viewport = in.viewport;
  out.geolocation = in.geolocation;
  out.color_scheme = in.color_scheme;
  out.permissions = in.permissions;
  return out;
}

Result<Desktop> resolve_desktop_target(const TestDesktop& desktop,
                                       const boost::json::object& values) {
  Desktop out;
  auto app = resolve_field(desktop.app, values, "desktop.app");
  if (!app) return std::unexpected(std::move(app.error()));
  out.app = std::move(*app);
  out.args.reserve(desktop.args.size());
  for (std::size_t i = 0; i < desktop.args.size(); ++i) {
    // The index goes into the label, so a failure in the second argument reads "desktop.args.1:
    // ...".
    auto arg = resolve_field(desktop.args[i], values, fmt::format("desktop.args.{}", i));
    if (!arg) return std::unexpected(std::move(arg.error()));
    out.args.push_back(std::move(*arg));
  }
  out.allow_hosts = resolve_allow_hosts(desktop.allow_hosts, values);
  return out;
}

// A missing target and a failed resolution both give nullopt, and the message is dropped. Callers
// that need the reason use resolve_test_browser_target.
std::optional<Browser> default_browser_target(const Test& test) {
  if (!test.browser) return std::nullopt;
  auto browser = resolve_test_browser_target(test, test_param_defaults(test));
  if (!browser) return std::nullopt;
  return std::move(*browser);
}

std::optional<Desktop> resolve_test_desktop_target(const Test& test) {
  if (!test.desktop) return std::nullopt;
  auto desktop = resolve_desktop_target(*test.desktop, test_param_defaults(test));
  if (!desktop) return std::nullopt;
  return std::move(*desktop);
}

std::string url_host(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  std::string_view authority = text.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' counts: "a@b@c:1" leaves "c:1".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  // Brackets are handled before the port cut, because an IPv6 address has colons itself. Without a
  // closing bracket the rest is taken, so "[::1" gives "::1".
  if (authority.front() == '[') {
    authority.remove_prefix(1);
    return std::string(authority.substr(0, authority.find(']')));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

std::vector<std::string> browser_allowed_hosts(const Browser& browser) {
  std::vector<std::string> hosts = browser.allow_hosts;
  hosts.push_back(url_host(browser.start_url));
  return hosts;
}

bool host_is_allowed(const std::vector<std::string>& allowed, std::string_view host) {
  const std::string h = prepare_host(host);
  if (h.empty()) return false;
  for (const auto& raw : allowed) {
    const std::string entry = prepare_host(raw);
    // Reached, for example, when the start URL has no host and so added an empty entry.
    if (entry.empty()) continue;
    if (entry.starts_with("*.")) {
      std::string_view suffix = std::string_view(entry).substr(2);
      // The strict size test keeps out the bare domain and keeps the index from wrapping. For
      // "*.example.com" the suffix has 11 characters: "x.example.com" has a dot at 13 - 11 - 1 = 1
      // and matches, while "xexample.com" has 'x' at 0 and does not.
      if (suffix.size() < h.size() && h.ends_with(suffix) && h[h.size() - suffix.size() - 1] == '.')
        return true;
    } else if (entry == h) {
      return true;
    }
  }
  return false;
}

bool is_language_tag(std::string_view text) {
  if (text.size() > 35) return false;
  bool first = true;
  while (true) {
    const auto dash = text.find('-');
    const std::string_view subtag = text.substr(0, dash);
    if (first) {
      if (subtag.size() < 2 || subtag.size() > 8 || subtag.size() == 4) return false;
      for (char c : subtag) {
        if (!is_ascii_letter(c)) return false;
      }
      first = false;
    } else {
      // An empty subtag comes from a doubled or trailing dash, as in "en--US" or "en-".
      if (subtag.empty() || subtag.size() > 8) return false;
      for (char c : subtag) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c)) return false;
      }
    }
    // Tested after the subtag's own checks, so the last subtag is checked too.
    if (dash == std::string_view::npos) return true;
    text.remove_prefix(dash + 1);
  }
}

std::vector<std::string> check_browser_target(const Browser& browser) {
  std::vector<std::string> problems;
  if (browser.locale && !is_language_tag(*browser.locale)) {
    problems.push_back(
        fmt::format("locale {} is not a BCP 47 language tag", core::debug_quote(*browser.locale)));
  }
  if (browser.timezone && !is_time_zone_name(*browser.timezone)) {
    problems.push_back(fmt::format("timezone {} is not a time zone of the tz database",
                                   core::debug_quote(*browser.timezone)));
  }
  const auto allowed = browser_allowed_hosts(browser);
  for (const auto& cookie : browser.cookies) {
    if (!is_cookie_value_text(cookie.value)) {
      problems.push_back(fmt::format(
          "cookie {}: the value has characters a cookie cannot carry (space, quote, comma, semicolon, backslash, "
          "control)",
          cookie.name));
    }
    if (cookie.domain) {
      // Leading dots, as in ".shop.example", are removed here because prepare_host strips trailing
      // ones only. The message still shows the domain as written.
      std::string_view domain = *cookie.domain;
      while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
      if (!host_is_allowed(allowed, domain)) {
        problems.push_back(
            fmt::format("cookie {}: domain {} is outside allowHosts", cookie.name, *cookie.domain));
      }
    }
  }
  if (browser.http_auth) {
    const auto& user = browser.http_auth->user;
    // HTTP Basic authentication joins user and password with a colon, so a colon in the user would
    // move the split.
    if (user.empty() || user.find(':') != std::string::npos || has_control_character(user)) {
      problems.emplace_back("httpAuth.user is empty or has a colon or control character");
    }
    for (const auto& host : browser.http_auth->hosts) {
      if (!host_is_allowed(allowed, host)) {
        problems.push_back(fmt::format("httpAuth.hosts: {} is outside allowHosts", host));
      }
    }
  }
  return problems;
}

// Must stay in step with the two resolvers: a field newly resolved through ParamText has to be
// added here as well. Literals have no ref and add nothing, and the set drops repeated names.
// References in allowHosts count although resolution may leave those entries out.
std::set<std::string> test_target_param_fields(const Test& test) {
  std::set<std::string> names;
  auto add = [&](const ParamText& text) {
    if (const auto* ref = text.ref()) names.insert(ref->param);
  };
  if (const auto& b = test.browser) {
    add(b->start_url);
    for (const auto& h : b->allow_hosts) add(h);
    if (b->locale) add(*b->locale);
    if (b->timezone) add(*b->timezone);
    for (const auto& c : b->cookies) add(c.value);
    if (b->http_auth) add(b->http_auth->user);
  }
  if (const auto& d = test.desktop) {
    add(d->app);
    for (const auto& a : d->args) add(a);
    for (const auto& h : d->allow_hosts) add(h);
  }
  return names;
}

}  // namespace td::spec
