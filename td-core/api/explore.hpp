#pragma once
// The records of exploration sessions: the bodies that open a session and
// act on it, the browser settings an opening carries (the same names as a
// Test's browser target), and the page size of the session's browser.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/record/describe.hpp"

namespace td::api {

struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<double> deviceScaleFactor;
  bool mobile = false;

  static constexpr auto describe() {
    return core::record<Viewport>(
        "Viewport", {.strict = true}, core::field("width", &Viewport::width),
        core::field("height", &Viewport::height),
        core::field("deviceScaleFactor", &Viewport::deviceScaleFactor).defaulted(),
        core::field("mobile", &Viewport::mobile).defaulted());
  }
};

// The position the browser reports.
struct Geolocation {
  double latitude = 0;
  double longitude = 0;
  std::optional<double> accuracy;  // metres

  static constexpr auto describe() {
    return core::record<Geolocation>("Geolocation", {.strict = true},
                                     core::field("latitude", &Geolocation::latitude),
                                     core::field("longitude", &Geolocation::longitude),
                                     core::field("accuracy", &Geolocation::accuracy).defaulted());
  }
};

// A fully resolved cookie the browser starts with.
struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::string path;
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;

  // A refusal under the value keeps it out of the message.
  static constexpr std::string_view SECRET_FIELDS[] = {"value"};

  static constexpr auto describe() {
    return core::record<Cookie>(
        "Cookie", {.strict = true}, core::field("name", &Cookie::name),
        core::field("value", &Cookie::value), core::field("domain", &Cookie::domain),
        core::field("path", &Cookie::path), core::field("secure", &Cookie::secure),
        core::field("httpOnly", &Cookie::httpOnly).defaulted(),
        core::field("sameSite", &Cookie::sameSite));
  }
};

// HTTP authentication credentials and the hosts they are sent to.
struct HttpAuth {
  std::string user;
  std::string password;
  std::vector<std::string> hosts;

  // A refusal under the password keeps it out of the message.
  static constexpr std::string_view SECRET_FIELDS[] = {"password"};

  static constexpr auto describe() {
    return core::record<HttpAuth>("HttpAuth", {.strict = true},
                                  core::field("user", &HttpAuth::user),
                                  core::field("password", &HttpAuth::password),
                                  core::field("hosts", &HttpAuth::hosts));
  }
};

// The rest of a Test's browser target, already resolved.
struct SessionBrowser {
  std::optional<std::string> locale;
  std::optional<std::string> timezone;
  std::optional<std::string> colorScheme;
  std::vector<std::string> permissions;
  std::optional<Geolocation> geolocation;
  std::vector<Cookie> cookies;
  std::optional<HttpAuth> httpAuth;

  static constexpr auto describe() {
    using R = SessionBrowser;
    return core::record<R>(
        "SessionBrowser", {.strict = true}, core::field("locale", &R::locale),
        core::field("timezone", &R::timezone), core::field("colorScheme", &R::colorScheme),
        core::field("permissions", &R::permissions).defaulted(),
        core::field("geolocation", &R::geolocation),
        core::field("cookies", &R::cookies).defaulted(), core::field("httpAuth", &R::httpAuth));
  }
};

// Opens a browser page (start_url) or a desktop app (app) on a runner.
struct OpenBody {
  std::optional<std::string> runner;  // host name or agent instance id
  std::optional<std::string> start_url;
  std::optional<std::string> app;
  std::vector<std::string> args;
  std::vector<std::string> allow_hosts;
  std::optional<Viewport> viewport;
  std::optional<SessionBrowser> browser;
  std::map<std::string, std::string> secrets;  // script alias to Secret name
  bool screenshot = false;

  static constexpr auto describe() {
    using R = OpenBody;
    return core::record<R>("OpenBody", {.strict = true}, core::field("runner", &R::runner),
                           core::field("start_url", &R::start_url), core::field("app", &R::app),
                           core::field("args", &R::args).defaulted(),
                           core::field("allow_hosts", &R::allow_hosts).defaulted(),
                           core::field("viewport", &R::viewport),
                           core::field("browser", &R::browser),
                           core::field("secrets", &R::secrets).defaulted(),
                           core::field("screenshot", &R::screenshot).defaulted());
  }
};

// One script fragment to run on a session; the empty script only observes.
struct DoBody {
  std::string script;
  bool screenshot = false;

  static constexpr auto describe() {
    return core::record<DoBody>("DoBody", {.strict = true}, core::field("script", &DoBody::script),
                                core::field("screenshot", &DoBody::screenshot).defaulted());
  }
};

}  // namespace td::api
