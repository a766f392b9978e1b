/*
 * Checks the browser or desktop target of one Test and adds an error to the caller's Diagnostics
 * for each broken rule, then goes on, so one pass can report several faults. The two target
 * functions are the entry points; the browser one passes its fields to helpers for permissions,
 * geolocation, cookies and HTTP auth. A text field is either a literal, checked here by content,
 * or a reference to a parameter, checked by the parameter's name and type and by its format.
 * Cookie domains and auth hosts are also compared with a host list that is built once and left out
 * when part of it is a reference.
 */
#include "td-spec/file/rules_test_target.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/check/value_checks.hpp"
#include "td-spec/objects/test_target.hpp"
#include "td-spec/objects/values.hpp"

namespace td::spec {
namespace {

std::string q(std::string_view text) { return core::debug_quote(text); }

// These three adapters have the signature of TextValidator, so check_browser_text_field can take
// them as plain function pointers.
bool is_locale(std::string_view text) { return is_language_tag(text); }
bool is_zone(std::string_view text) { return is_time_zone_name(text); }
bool is_cookie_text(std::string_view text) { return is_cookie_value(text); }

// True only when a format is written and has no place for the value. A reference without a format
// passes, since there is no text to put the value into.
bool format_lacks_placeholder(const ParamRef& ref) {
  return ref.format && !contains_value_placeholder(*ref.format);
}

// The hosts a browser run may reach, when every text that forms them is a
// literal.
std::optional<std::vector<std::string>> known_allowed_hosts(const TestBrowser& browser) {
  // One reference is enough to give up on the whole list: a partial list would make hosts look
  // forbidden that the parameter may allow. Callers must read nullopt as unknown and skip their
  // host rule, not as an empty list.
  if (browser.start_url.text() == nullptr) return std::nullopt;
  std::vector<std::string> hosts;
  for (const auto& entry : browser.allow_hosts) {
    if (entry.text() == nullptr) return std::nullopt;
    hosts.push_back(url_host(*entry.text()));
  }
  // The start page's host counts as allowed without being listed. With allowHosts empty, the
  // result holds that one host.
  hosts.push_back(url_host(*browser.start_url.text()));
  return hosts;
}

// Shared by browser and desktop targets, so the caller supplies the key path. A literal entry
// passes without a check here.
void check_allow_hosts_entry(std::string_view file, const Test& test, const ParamText& entry,
                             std::string_view path, Diagnostics& out) {
  const auto* ref = entry.ref();
  if (ref == nullptr) return;
  check_test_param_ref(file, test, ref->param, path, out);
  // A format is refused even when it has a placeholder, unlike in the other text fields. This runs
  // after the reference check, so one entry can get both errors.
  if (ref->format) {
    push_syntax_error(out, file, "test.allow_hosts",
                      "an allowHosts entry is a host or { param = \"<name>\" }, without format",
                      path);
  }
}

void check_permissions(std::string_view file, const TestBrowser& browser, Diagnostics& out) {
  const auto& permissions = browser.permissions;
  for (std::size_t i = 0; i < permissions.size(); ++i) {
    const std::string path = fmt::format("spec.browser.permissions.{}", i);
    const std::string& entry = permissions[i];
    // Tested before the general refusal below, so that this name gets its own reason instead of
    // being reported as unknown.
    if (entry == "clipboard-read") {
      push_syntax_error(
          out, file, "test.browser",
          "permission \"clipboard-read\" is not granted: the runner's browser and its clipboard are shared by "
          "concurrent runs",
          path);
    } else if (entry == "geolocation" || entry == "notifications" || entry == "clipboard-write") {
      // Looks only at earlier entries, so the first mention is accepted and the error lands on the
      // repeat.
      for (std::size_t j = 0; j < i; ++j) {
        if (permissions[j] == entry) {
          push_syntax_error(out, file, "test.browser",
                            fmt::format("permission {} is listed twice", q(entry)), path);
          // Stops at the first match to keep one error per repeated entry. For three entries of
          // geolocation, index 1 and index 2 each get one error; without the break, index 2 would
          // match both earlier ones and get two.
          break;
        }
      }
    } else {
      push_syntax_error(
          out, file, "test.browser",
          fmt::format("permission {} is not one of geolocation, notifications, clipboard-write",
                      q(entry)),
          path);
    }
  }
}

void check_geolocation(std::string_view file, const TestBrowser& browser, Diagnostics& out) {
  if (!browser.geolocation) return;
  const auto& geo = *browser.geolocation;
  // Written so that NaN fails every bound.
  const bool in_range = std::fabs(geo.latitude) <= 90 && std::fabs(geo.longitude) <= 180 &&
                        (!geo.accuracy || (*geo.accuracy >= 0 && *geo.accuracy <= 100000));
  // Latitude, longitude and accuracy share one error, so several bad numbers still give a single
  // message. The bounds themselves pass: latitude 90 is accepted, 90.5 is not.
  if (!in_range) {
    push_syntax_error(
        out, file, "test.browser",
        "geolocation is latitude \u221290 to 90, longitude \u2212180 to 180, accuracy 0 to 100000 metres",
        "spec.browser.geolocation");
  }
  // The position and the permission are separate settings, and a position without the permission
  // is refused. The reverse, the permission without a position, is accepted by the early return
  // above.
  bool granted = false;
  for (const auto& permission : browser.permissions)
    granted = granted || permission == "geolocation";
  if (!granted) {
    push_syntax_error(out, file, "test.browser", "geolocation needs \"geolocation\" in permissions",
                      "spec.browser.geolocation");
  }
}

// Needs context.test.browser to be set, as it is dereferenced without a test. The caller passes
// the index i so that error paths point at the cookie's place in the list.
void check_cookie(const TestRuleContext& context, std::size_t i, const TestCookie& cookie,
                  const std::optional<std::vector<std::string>>& allowed, Diagnostics& out) {
  const std::string_view file = context.file;
  // Ends in a dot so that field names can be appended, as in spec.browser.cookies.0.name.
  const std::string base = fmt::format("spec.browser.cookies.{}.", i);
  const std::string& name = cookie.name;
  // Null when the start page is a reference; https_start is then false, which means not known to
  // be https rather than known to be http. The rule for name prefixes below keeps these two cases
  // apart.
  const std::string* start_url = context.test.browser->start_url.text();
  const bool https_start = start_url != nullptr && start_url->starts_with("https://");

  if (!is_cookie_name(name)) {
    push_syntax_error(
        out, file, "test.browser",
        fmt::format("cookie name {} is not a token (letters, digits and !#$%&'*+-.^_`|~)", q(name)),
        base + "name");
  }
  check_browser_text_field(
      context, fmt::format("cookies.{}.value", i), cookie.value, is_cookie_text,
      "has characters a cookie cannot carry (space, quote, comma, semicolon, backslash, control)",
      out);
  // A missing path is fine, but an empty one is refused because it does not start with a slash.
  if (cookie.path && !cookie.path->starts_with('/')) {
    push_syntax_error(out, file, "test.browser", fmt::format("cookie {}: path starts with /", name),
                      base + "path");
  }
  if (cookie.same_site) {
    const std::string& same_site = *cookie.same_site;
    if (same_site == "None") {
      const bool secure = cookie.secure ? *cookie.secure : https_start;
      if (!secure) {
        push_syntax_error(out, file, "test.browser",
                          fmt::format("cookie {}: sameSite \"None\" needs secure", name),
                          base + "sameSite");
      }
    } else if (same_site != "Strict" && same_site != "Lax") {
      push_syntax_error(out, file, "test.browser",
                        fmt::format("cookie {}: sameSite {} is not \"Strict\", \"Lax\" or \"None\"",
                                    name, q(same_site)),
                        base + "sameSite");
    }
  }
  // A reference as start page leaves the scheme, and so the flag, unknown.
  std::optional<bool> effective_secure;
  if (cookie.secure) {
    effective_secure = *cookie.secure;
  } else if (start_url != nullptr) {
    effective_secure = https_start;
  }
  // Comparing an empty optional with false gives false, so an unknown flag raises no error here.
  // Replacing the comparison with a plain negation would treat unknown as insecure and refuse
  // cookies whose start page is a reference.
  if ((name.starts_with("__Secure-") || name.starts_with("__Host-")) && effective_secure == false) {
    push_syntax_error(out, file, "test.browser",
                      fmt::format("cookie {}: its prefix needs secure", name), base + "secure");
  }
  // A missing path is accepted; only a written path other than / breaks this rule.
  if (name.starts_with("__Host-") && (cookie.domain || (cookie.path && *cookie.path != "/"))) {
    push_syntax_error(out, file, "test.browser",
                      fmt::format("cookie {}: a __Host- cookie has no domain and path /", name),
                      base + "domain");
  }
  if (cookie.domain) {
    // A view, so that dropping the leading dots leaves the cookie untouched and the messages can
    // show the domain as written. The domain .example.com is compared as example.com, and one made
    // only of dots becomes empty and is refused.
    std::string_view domain = *cookie.domain;
    while (domain.starts_with('.')) domain.remove_prefix(1);
    // The characters refused here keep out wildcards, ports, schemes and paths, so that what
    // reaches host_is_allowed is a bare host. The allowHosts rule is skipped when the list is
    // unknown.
    if (domain.empty() || domain.find_first_of("*:/ ") != std::string_view::npos) {
      push_syntax_error(
          out, file, "test.browser",
          fmt::format("cookie {}: domain {} is not a host name", name, q(*cookie.domain)),
          base + "domain");
    } else if (allowed && !host_is_allowed(*allowed, domain)) {
      push_syntax_error(
          out, file, "test.browser",
          fmt::format("cookie {}: domain {} is outside allowHosts", name, *cookie.domain),
          base + "domain");
    }
  }
}

// The caller must have made sure that http_auth is set; both it and the browser are dereferenced
// without a test.
void check_http_auth(const TestRuleContext& context,
                     const std::optional<std::vector<std::string>>& allowed, Diagnostics& out) {
  const auto& auth = *context.test.browser->http_auth;
  const std::string_view file = context.file;
  // Applies to a literal user only. HTTP Basic joins the credentials as user:password, so a colon
  // in the user would move the point where the password begins.
  if (const auto* user = auth.user.text();
      user != nullptr && (user->empty() || user->find(':') != std::string::npos ||
                          rules_detail::has_control_char(*user))) {
    push_syntax_error(out, file, "test.browser",
                      "httpAuth.user is empty or has a colon or control character",
                      "spec.browser.httpAuth.user");
  }
  // The literal was judged above, so accept_any_text lets it through and the empty message is
  // never printed. The call is here for the reference case: parameter name, type and format.
  check_browser_text_field(context, "httpAuth.user", auth.user, accept_any_text, "", out);
  // The field holds a key of the Test's secrets, not a text or a parameter reference, so a lookup
  // decides it.
  if (!context.test.secrets.contains(auth.password)) {
    push_syntax_error(
        out, file, "test.browser",
        fmt::format("httpAuth.password names an entry of secrets; {} is none", q(auth.password)),
        "spec.browser.httpAuth.password");
  }
  for (std::size_t i = 0; i < auth.hosts.size(); ++i) {
    const std::string& host = auth.hosts[i];
    const std::string path = fmt::format("spec.browser.httpAuth.hosts.{}", i);
    // An asterisk passes here, unlike in a cookie domain, because these entries are patterns.
    if (host.empty() || host.find_first_of(" /:") != std::string::npos) {
      push_syntax_error(out, file, "test.browser",
                        fmt::format("httpAuth.hosts: {} is not a host pattern", q(host)), path);
    } else if (allowed && !host_is_allowed(*allowed, host)) {
      push_syntax_error(out, file, "test.browser",
                        fmt::format("httpAuth.hosts: {} is outside allowHosts", host), path);
    }
  }
}

}  // namespace

// Switches off the literal half of check_browser_text_field for a field whose text is judged
// elsewhere.
bool accept_any_text(std::string_view) { return true; }

void check_test_param_ref(std::string_view file, const Test& test, std::string_view name,
                          std::string_view key_path, Diagnostics& out) {
  // At most one of the two errors is given, since the type can be read only once the parameter is
  // found.
  auto it = test.params.find(std::string(name));
  if (it == test.params.end()) {
    push_syntax_error(out, file, "test.param_ref",
                      fmt::format("{} is not a parameter of the test", name), key_path);
  } else if (it->second.type != ParamType::string) {
    push_syntax_error(out, file, "test.param_ref",
                      fmt::format("{} is not a string parameter", name), key_path);
  }
}

void check_browser_text_field(const TestRuleContext& context, std::string_view sub_path,
                              const ParamText& value, TextValidator valid, std::string_view message,
                              Diagnostics& out) {
  const std::string path = fmt::format("spec.browser.{}", sub_path);
  if (const auto* text = value.text()) {
    // The validator sees literals only. The value a parameter will bring is not tested against it
    // here.
    if (!valid(*text)) {
      push_syntax_error(out, context.file, "test.browser",
                        fmt::format("{}: {} {}", sub_path, q(*text), message), path);
    }
    return;
  }
  // Relies on a ParamText without text being a reference; ref() is dereferenced without a test.
  // The other text fields checked in this way rely on the same rule.
  const auto& ref = *value.ref();
  check_test_param_ref(context.file, context.test, ref.param, path, out);
  if (format_lacks_placeholder(ref)) {
    push_syntax_error(out, context.file, "test.browser",
                      fmt::format("{}'s format places the value at {{}}", sub_path), path);
  }
}

// Needs test.browser to be set; check_test_object calls it only then.
void check_test_browser_target(std::string_view file, const Test& test, Diagnostics& out) {
  const TestBrowser& browser = *test.browser;
  // Holds a reference to the Test and a view of the file name, so it must not outlive this call.
  const TestRuleContext context{file, test};

  // 1.
  constexpr std::string_view kStartPath = "spec.browser.startUrl";
  if (const auto* url = browser.start_url.text()) {
    if (!url->starts_with("http://") && !url->starts_with("https://")) {
      push_syntax_error(out, file, "test.start_url", "startUrl must be an http(s) URL", kStartPath);
    }
  } else {
    const auto& ref = *browser.start_url.ref();
    check_test_param_ref(file, test, ref.param, kStartPath, out);
    if (format_lacks_placeholder(ref)) {
      push_syntax_error(out, file, "test.start_url", "startUrl's format places the value at {}",
                        kStartPath);
    }
  }

  // 2.
  for (std::size_t i = 0; i < browser.allow_hosts.size(); ++i) {
    check_allow_hosts_entry(file, test, browser.allow_hosts[i],
                            fmt::format("spec.browser.allowHosts.{}", i), out);
  }

  // 3.
  if (browser.viewport && browser.viewport->device_scale_factor) {
    const double factor = *browser.viewport->device_scale_factor;
    // The negated form also refuses NaN, for which both comparisons are false; testing for below 1
    // or above 4 would let it through.
    if (!(factor >= 1 && factor <= 4)) {
      push_syntax_error(out, file, "test.browser", "viewport.deviceScaleFactor is 1 to 4",
                        "spec.browser.viewport.deviceScaleFactor");
    }
  }

  // 4, 5.
  if (browser.locale) {
    check_browser_text_field(context, "locale", *browser.locale, is_locale,
                             "is not a BCP 47 language tag such as en-US or de-DE", out);
  }
  if (browser.timezone) {
    check_browser_text_field(context, "timezone", *browser.timezone, is_zone,
                             "is not a time zone of the tz database such as UTC or Europe/Berlin",
                             out);
  }

  // 6.
  if (browser.color_scheme && *browser.color_scheme != "light" && *browser.color_scheme != "dark") {
    push_syntax_error(
        out, file, "test.browser",
        fmt::format("colorScheme {} is not \"light\" or \"dark\"", q(*browser.color_scheme)),
        "spec.browser.colorScheme");
  }

  // 7, 8.
  check_permissions(file, browser, out);
  check_geolocation(file, browser, out);

  // 9.
  const auto allowed = known_allowed_hosts(browser);

  // 10, 11.
  if (browser.cookies.size() > 50) {
    push_syntax_error(out, file, "test.browser", fmt::format("at most {} cookies", 50),
                      "spec.browser.cookies");
  }
  for (std::size_t i = 0; i < browser.cookies.size(); ++i)
    check_cookie(context, i, browser.cookies[i], allowed, out);

  // 12.
  if (browser.http_auth) check_http_auth(context, allowed, out);
}

void check_test_desktop_target(std::string_view file, const Test& test, const TestDesktop& desktop,
                               Diagnostics& out) {
  constexpr std::string_view kAppPath = "spec.desktop.app";
  if (const auto* app = desktop.app.text()) {
    // The name must have something left after trimming. The explicit length 3 is needed because
    // the set begins with a null byte: without it the view would end there, be empty and match
    // nothing.
    if (core::trim_white_space(*app).empty() ||
        app->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      push_syntax_error(out, file, "test.app", "desktop.app names the app to start", kAppPath);
    }
  } else {
    const auto& ref = *desktop.app.ref();
    check_test_param_ref(file, test, ref.param, kAppPath, out);
    if (format_lacks_placeholder(ref)) {
      push_syntax_error(out, file, "test.app", "desktop.app's format places the value at {}",
                        kAppPath);
    }
  }
  for (std::size_t i = 0; i < desktop.args.size(); ++i) {
    const std::string path = fmt::format("spec.desktop.args.{}", i);
    if (const auto* arg = desktop.args[i].text()) {
      // Looser than the rule for app: an empty argument or one with line breaks passes. A null
      // byte is refused because it would end a C string early.
      if (arg->find('\0') != std::string::npos) {
        push_syntax_error(out, file, "test.desktop", "desktop.args cannot contain null bytes",
                          path);
      }
      continue;
    }
    const auto& ref = *desktop.args[i].ref();
    check_test_param_ref(file, test, ref.param, path, out);
    if (format_lacks_placeholder(ref)) {
      push_syntax_error(out, file, "test.desktop",
                        fmt::format("desktop.args.{}'s format places the value at {{}}", i), path);
    }
  }
  // Only the references among these entries are checked; the desktop target has no cookies or auth
  // hosts to compare with them.
  for (std::size_t i = 0; i < desktop.allow_hosts.size(); ++i) {
    check_allow_hosts_entry(file, test, desktop.allow_hosts[i],
                            fmt::format("spec.desktop.allowHosts.{}", i), out);
  }
}

}  // namespace td::spec
