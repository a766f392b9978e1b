/*
 * Turns the decoded body of a session opening into the JSON request for the runner, or into a
 * refusal. check_open_body drives it: it settles whether the session is for a web page or a
 * desktop app, checks the fields of that kind and then the secrets, and returns at the first
 * fault. Browser settings differ: build_session_browser_target gathers their findings and refuses
 * with all of them in one message. The request is written only after every check has passed, so a
 * caller gets either a whole request or an error. Nothing is kept between calls.
 */
#include "td-api/mgmt/explore/open_body.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/url/parse.hpp>

#include "td-api/mgmt/explore/exchange.hpp"
#include "td-core/types/names.hpp"
#include "td-core/unicode.hpp"
#include "td-core/url.hpp"
#include "td-module/taldrin_agent.hpp"
#include "td-spec/check/value_checks.hpp"
#include "td-spec/file/rules_test_target.hpp"
#include "td-spec/objects/test_target.hpp"
#include "td-spec/objects/values.hpp"

namespace td::api::mgmt::explore {

namespace {

namespace json = boost::json;
using Out = td::Result<json::object, ApiError>;

// Lets a check refuse in one return statement, with the error already on the unexpected side of
// Out.
Out invalid(std::string message) { return std::unexpected(explore_invalid_error(std::move(message))); }

// Bytes are read as unsigned because std::isalnum is undefined for negative values, and those from
// 0x80 up are refused even if the current locale counts them as letters. So "db_1" passes, while
// "db-1" and the empty text do not.
bool is_alias(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!(std::isalnum(c) || c == '_') || c >= 0x80) return false;
  return true;
}

bool is_http_url(std::string_view text) {
  auto url = td::core::parse_uri(text);
  if (!url) return false;
  const std::string scheme = url->scheme();
  if (scheme != "http" && scheme != "https") return false;
  return url->has_authority() && !url->host().empty();
}

// Keeps the order and any duplicates of the list; an empty list gives an empty array, not null.
json::array texts(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& text : list) out.emplace_back(text);
  return out;
}

// The separator goes before every text but the first, so {"a", "b"} with "; " gives "a; b" and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

// The fields are filled by position, so their order here must follow the declaration of
// spec::Viewport.
spec::Viewport spec_viewport(const api::Viewport& v) {
  return spec::Viewport{v.width, v.height, v.deviceScaleFactor, v.mobile};
}

// The browser target of the session, or the findings joined into one
// "browser: " message.
td::Result<spec::Browser, ApiError> build_session_browser_target(const api::OpenBody& body) {
  // A body without browser settings takes the same path with default ones, so start page, hosts
  // and viewport are still checked.
  const api::SessionBrowser settings = body.browser.value_or(api::SessionBrowser{});
  spec::Browser target;
  // Needs start_url to be set. check_open_body ensures this by calling here only on the branch
  // where app is absent and start_url is therefore present.
  target.start_url = *body.start_url;
  target.allow_hosts = body.allow_hosts;
  if (body.viewport) target.viewport = spec_viewport(*body.viewport);
  target.locale = settings.locale;
  target.timezone = settings.timezone;
  target.color_scheme = settings.colorScheme;
  target.permissions = settings.permissions;
  if (settings.geolocation)
    target.geolocation = spec::Geolocation{settings.geolocation->latitude,
                                           settings.geolocation->longitude,
                                           settings.geolocation->accuracy};
  // Another fill by position: a change in the field order of spec::Cookie must be followed here,
  // or texts would land in the wrong fields.
  for (const auto& c : settings.cookies)
    target.cookies.push_back(
        spec::Cookie{c.name, c.value, c.domain, c.path, c.secure, c.httpOnly, c.sameSite});
  if (settings.httpAuth)
    target.http_auth =
        spec::HttpAuth{settings.httpAuth->user, settings.httpAuth->password, settings.httpAuth->hosts};

  // Filled in two passes, the model's findings first and then the opening's own, which is also
  // their order in the final message.
  std::vector<std::string> findings;
  // The spec model's own checks of what a Test's target has in common with
  // a session's: start page, hosts, scale factor, locale, time zone, and
  // the cookies' values, secure prefixes and domains. The cookie count,
  // names, a path without "/" and sameSite are the opening's own findings
  // below. A cookie's value is checked by the model's rule in the model's
  // place, and its finding is told without quoting the value, as it may be
  // a credential.
  spec::Test test;
  spec::TestBrowser model;
  model.start_url = spec::ParamText::literal(target.start_url);
  for (const auto& host : target.allow_hosts) model.allow_hosts.push_back(spec::ParamText::literal(host));
  model.viewport = target.viewport;
  if (target.locale) model.locale = spec::ParamText::literal(*target.locale);
  if (target.timezone) model.timezone = spec::ParamText::literal(*target.timezone);
  // Either all cookies are copied in order or none are. This keeps an index in a model finding
  // equal to the index in target.cookies, which the lookup below relies on. A path that does not
  // start with "/" is handed over as absent, because the loop at the end reports it.
  if (target.cookies.size() <= MAX_COOKIES) {
    for (const auto& c : target.cookies)
      model.cookies.push_back(spec::TestCookie{.name = c.name,
                                               .value = spec::ParamText::literal(c.value),
                                               .domain = c.domain,
                                               .path = c.path.starts_with('/')
                                                           ? std::optional<std::string>(c.path)
                                                           : std::nullopt,
                                               .secure = c.secure});
  }
  test.browser = std::move(model);
  spec::Diagnostics found;
  spec::check_test_browser_target("", test, found);
  const auto bad_value = [](const std::string& name) {
    return "cookie " + name +
           ": value has characters a cookie cannot carry (space, quote, comma, semicolon, "
           "backslash, control)";
  };
  // Findings on cookies are recognised by their path. For "spec.browser.cookies.2.value" the rest
  // is "2.value", the index text is "2" and the name is taken from target.cookies[2].
  constexpr std::string_view cookie_path = "spec.browser.cookies.";
  for (const auto& d : found) {
    if (d.path && d.path->starts_with(cookie_path)) {
      const std::string_view rest = std::string_view(*d.path).substr(cookie_path.size());
      // Dropped because the cookie loop below checks every name itself; keeping it would report
      // the same name twice.
      if (rest.ends_with(".name")) continue;
      if (rest.ends_with(".value")) {
        std::size_t i = 0;
        const auto index = rest.substr(0, rest.find('.'));
        const auto read = std::from_chars(index.data(), index.data() + index.size(), i);
        // If the index cannot be read or lies past the list, the finding is still reported, only
        // with an empty cookie name, and no element is read out of range.
        const bool known = read.ec == std::errc{} && i < target.cookies.size();
        findings.push_back(bad_value(known ? target.cookies[i].name : std::string()));
        continue;
      }
    }
    // All other findings keep the model's own wording.
    findings.push_back(d.message);
  }
  // Cookies past the limit are not the model's: their values are checked
  // here.
  if (target.cookies.size() > MAX_COOKIES)
    for (const auto& c : target.cookies)
      if (!spec::is_cookie_value(c.value)) findings.push_back(bad_value(c.name));

  // An absent scheme is accepted. The comparison is exact, so "Dark" is refused.
  if (target.color_scheme && *target.color_scheme != "light" && *target.color_scheme != "dark")
    findings.push_back("colorScheme " + in_quotes(*target.color_scheme) +
                       " is not \"light\" or \"dark\"");
  for (const auto& permission : target.permissions) {
    if (permission != "geolocation" && permission != "notifications" &&
        permission != "clipboard-write") {
      findings.push_back("permission " + permission +
                         " is not one of geolocation, notifications, clipboard-write");
      // One unknown permission is enough to refuse, so the message names the first and leaves out
      // any others.
      break;
    }
  }
  // Limits are inclusive: latitude 90 passes and 90.5 does not. Accuracy may be missing. However
  // many of the three values are out of range, there is one finding.
  if (const auto& g = target.geolocation) {
    const bool latitude = g->latitude >= -90 && g->latitude <= 90;
    const bool longitude = g->longitude >= -180 && g->longitude <= 180;
    const bool accuracy = !g->accuracy || (*g->accuracy >= 0 && *g->accuracy <= 100000);
    if (!latitude || !longitude || !accuracy)
      findings.push_back(
          "geolocation is latitude \u221290 to 90, longitude \u2212180 to 180, accuracy 0 to "
          "100000 metres");
  }
  // Going over the limit does not end the checks; the loop below still looks at each cookie.
  if (target.cookies.size() > MAX_COOKIES)
    findings.push_back("at most " + std::to_string(MAX_COOKIES) + " cookies");
  // The checks are independent, so one cookie can add several findings.
  for (const auto& c : target.cookies) {
    if (!spec::is_cookie_name(c.name)) findings.push_back("cookie " + c.name + ": not a cookie name");
    // "None" counts only together with secure; the other two values are accepted either way.
    const bool same_site = c.same_site == "Strict" || c.same_site == "Lax" ||
                           (c.same_site == "None" && c.secure);
    if (!same_site)
      findings.push_back("cookie " + c.name +
                         ": sameSite is \"Strict\", \"Lax\" or \"None\" (with secure)");
    if (!c.path.starts_with("/")) findings.push_back("cookie " + c.name + ": path must start with /");
  }
  if (!findings.empty())
    return std::unexpected(explore_invalid_error("browser: " + join(findings, "; ")));
  return target;
}

}  // namespace

json::object write_viewport(const api::Viewport& viewport) {
  json::object out;
  out["width"] = viewport.width;
  out["height"] = viewport.height;
  if (viewport.deviceScaleFactor) out["deviceScaleFactor"] = *viewport.deviceScaleFactor;
  if (viewport.mobile) out["mobile"] = true;
  return out;
}

td::Result<json::object, ApiError> check_open_body(const api::OpenBody& body) {
  // Equal answers mean both are given or neither is. Past this line exactly one is set, which is
  // what lets the branches below dereference app or start_url without asking again.
  if (body.start_url.has_value() == body.app.has_value())
    return invalid("a session opens either start_url or app");

  // Stays empty for a desktop session and is then written as null.
  std::optional<spec::Browser> browser;
  if (body.app) {
    if (body.browser) return invalid("a desktop session has no browser");
    const std::string& app = *body.app;
    // The limit counts bytes, not characters. A name of nothing but white space is refused, and so
    // is one with a line break.
    if (app.size() > MAX_APP_BYTES || core::trim_white_space(app).empty() ||
        app.find('\n') != std::string::npos || app.find('\r') != std::string::npos)
      return invalid("app " + app + " is not an app name");
    // Program arguments are commonly passed on as null-terminated strings, where such a byte would
    // cut the argument short.
    for (const auto& arg : body.args)
      if (arg.find('\0') != std::string::npos) return invalid("args cannot contain null bytes");
  } else {
    if (!body.args.empty()) return invalid("args are for desktop sessions (app)");
    if (!is_http_url(*body.start_url))
      return invalid("start_url must be an http(s) URL, not " + in_quotes(*body.start_url));
    if (body.allow_hosts.size() > MAX_ALLOW_HOSTS)
      return invalid("at most " + std::to_string(MAX_ALLOW_HOSTS) + " allow_hosts");
    for (const auto& host : body.allow_hosts)
      if (host.empty() || host.size() > 253 || host.find_first_of("\n /") != std::string::npos)
        return invalid("allow_hosts: " + host + " is not a host name");
    // Only the size is limited here, edges included: 320 by 240 passes. The scale factor is left
    // to the model's check.
    if (body.viewport) {
      const auto& v = *body.viewport;
      if (v.width < 320 || v.width > 3840 || v.height < 240 || v.height > 2160)
        return invalid("viewport must be 320\u20133840 \u00d7 240\u20132160");
    }
    // Comes after the cheaper checks, so a bad URL, host or viewport size is reported alone,
    // before any "browser: " message.
    auto target = build_session_browser_target(body);
    if (!target) return std::unexpected(std::move(target.error()));
    browser = std::move(*target);
  }
  // Applies to both kinds of session. Each entry maps an alias to the name of a Secret; it is the
  // name that travels in the request.
  for (const auto& [alias, name] : body.secrets) {
    if (!is_alias(alias)) return invalid("secret alias " + alias + " must match [A-Za-z0-9_]+");
    if (!core::is_identifier(name)) return invalid("secret name " + name + " is not a Secret name");
  }

  // Nothing below can refuse. A desktop session carries an empty start_url, while the fields that
  // do not apply are written as null.
  json::object request;
  request["start_url"] = body.start_url.value_or("");
  if (body.app)
    request["app"] = *body.app;
  else
    request["app"] = nullptr;
  request["allow_hosts"] = texts(body.allow_hosts);
  if (body.viewport)
    request["viewport"] = write_viewport(*body.viewport);
  else
    request["viewport"] = nullptr;
  if (browser)
    request["browser"] = module::browser_json(*browser);
  else
    request["browser"] = nullptr;
  request["screenshot"] = body.screenshot;
  if (!body.args.empty()) request["args"] = texts(body.args);
  if (!body.secrets.empty()) {
    json::object secrets;
    for (const auto& [alias, name] : body.secrets) secrets[alias] = name;
    request["secrets"] = std::move(secrets);
  }
  return request;
}

}  // namespace td::api::mgmt::explore
