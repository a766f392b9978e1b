/*
 * Plays the HTTP side of two secret services from maps that the test fills. The hook set in the
 * constructor hands each request to answer(), which splits the target with split_target and picks
 * a route by method and segments. A login that matches a seeded key or JWT puts a fresh token in
 * tokens_, and variable reads are refused unless they present such a token, so a client must log
 * in first. Account reads go by the client certificate's name instead. mutex_ guards the maps,
 * since a test may seed them while requests are served.
 */
#include "testing/fake_cyberark.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/encoding.hpp"

namespace td::testing {

namespace {

// Undoes percent-encoding in one piece of a target, so "app%2Fdb" becomes "app/db". An escape cut
// short at the end, such as "%4", is copied as it stands. `plus_is_space` is set for query and
// form text; in a path "+" is an ordinary character.
std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The decoded segments of the path and the decoded query parameters.
std::pair<std::vector<std::string>, std::map<std::string, std::string>> split_target(
    std::string_view target) {
  // The path is cut at its slashes before decoding, so an escaped slash stays inside its segment:
  // "/secrets/acme/variable/app%2Fdb" gives four segments, the last being "app/db".
  std::string_view path = target, query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  std::vector<std::string> segments;
  // A trailing slash yields one more, empty segment, which the exact segment counts in answer()
  // then do not match.
  while (!path.empty()) {
    if (path.front() == '/') path.remove_prefix(1);
    const auto slash = path.find('/');
    segments.push_back(decode(path.substr(0, slash), false));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // A name without "=" gets an empty value, and of repeated names the last one wins.
    params[decode(pair.substr(0, eq), true)] =
        eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1), true);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return {segments, params};
}

FakeVaultResponse status(int code) { return {code, "{}", {}}; }

}  // namespace

FakeCyberArk::FakeCyberArk() {
  server_.request_client_certificates();
  // The optional always holds a response, so unknown paths are decided by answer() too.
  server_.set_hook([this](const FakeVaultRequest& r) { return std::optional(answer(r)); });
}

void FakeCyberArk::set_api_key(std::string account, std::string login, std::string api_key) {
  std::lock_guard lock(mutex_);
  api_keys_[{std::move(account), std::move(login)}] = std::move(api_key);
}
void FakeCyberArk::set_jwt_service(std::string service, std::string account, std::string jwt) {
  std::lock_guard lock(mutex_);
  jwts_[{std::move(service), std::move(account)}] = std::move(jwt);
}
std::int64_t FakeCyberArk::put_variable(const std::string& account, const std::string& id,
                                        std::string value) {
  std::lock_guard lock(mutex_);
  auto& versions = variables_[{account, id}];
  versions.push_back(std::move(value));
  // Versions count from 1, so the new size is the number of the value just added: the second put
  // returns 2.
  return static_cast<std::int64_t>(versions.size());
}
void FakeCyberArk::put_account(std::string app_id, std::string safe, std::string object,
                               std::string content) {
  std::lock_guard lock(mutex_);
  accounts_[{std::move(app_id), std::move(safe), std::move(object)}] = std::move(content);
}

FakeVaultResponse FakeCyberArk::answer(const FakeVaultRequest& req) {
  const auto [segments, params] = split_target(req.path);
  // Held until the response is built, so `issue` changes issued_ and tokens_ under it.
  std::lock_guard lock(mutex_);
  auto issue = [&] {
    // The counter makes each token different; the first is {"protected":"conjur-1"}.
    const std::string raw = fmt::format("{{\"protected\":\"conjur-{}\"}}", ++issued_);
    const std::string token = core::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    tokens_.insert(token);
    // tokens_ holds the base64 form, so a client that did not ask for base64 gets the raw JSON and
    // has to encode it before a read accepts it.
    if (req.header("accept-encoding") != "base64") return FakeVaultResponse{200, raw, {}};
    return FakeVaultResponse{200, token, {}};
  };
  // Conjur logins.
  if (req.method == "POST" && segments.size() == 4 && segments[0] == "authn" &&
      segments[3] == "authenticate") {
    // The request body is the API key itself. An unknown login and a wrong key get the same 401.
    auto key = api_keys_.find({segments[1], segments[2]});
    if (key == api_keys_.end() || key->second != req.body) return status(401);
    return issue();
  }
  if (req.method == "POST" && segments.size() == 4 && segments[0] == "authn-jwt" &&
      segments[3] == "authenticate") {
    auto jwt = jwts_.find({segments[1], segments[2]});
    // The leading "?" makes split_target read the form body as a query, which also turns "+" into
    // a space.
    const auto [unused, form] = split_target("?" + req.body);
    auto given = form.find("jwt");
    if (jwt == jwts_.end() || given == form.end() || given->second != jwt->second ||
        req.header("content-type") != "application/x-www-form-urlencoded")
      return status(401);
    return issue();
  }
  // Conjur reads.
  if (req.method == "GET" && segments.size() == 4 && segments[2] == "variable" &&
      (segments[0] == "resources" || segments[0] == "secrets")) {
    // The token is what stands between the prefix and the closing quote. A header that is just the
    // prefix also ends with a quote; the length then wraps around, substr gives "", and that is
    // not an issued token.
    const std::string authorization = req.header("authorization");
    const std::string prefix = "Token token=\"";
    if (!authorization.starts_with(prefix) || !authorization.ends_with("\"") ||
        !tokens_.contains(authorization.substr(prefix.size(),
                                               authorization.size() - prefix.size() - 1)))
      return status(401);
    auto variable = variables_.find({segments[1], segments[3]});
    if (variable == variables_.end()) return status(404);
    const auto& versions = variable->second;
    // The resource answers with version numbers and no values; the values come from the "secrets"
    // path.
    if (segments[0] == "resources") {
      boost::json::array listed;
      for (std::size_t v = 0; v < versions.size(); ++v)
        listed.push_back(boost::json::object{{"version", static_cast<std::int64_t>(v + 1)}});
      return {200,
              boost::json::serialize(boost::json::object{
                  {"id", segments[1] + ":variable:" + segments[3]}, {"secrets", listed}}),
              {}};
    }
    // Without a version the newest value is read. With two versions stored, version=1 reads
    // versions[0], while 0 and 3 get 404.
    std::size_t wanted = versions.size();
    if (auto v = params.find("version"); v != params.end()) wanted = std::stoul(v->second);
    if (wanted < 1 || wanted > versions.size()) return status(404);
    return {200, versions[wanted - 1], {}};
  }
  // The Central Credential Provider.
  if (req.method == "GET" && segments.size() == 3 && segments[0] == "AIMWebService" &&
      segments[1] == "api" && segments[2] == "Accounts") {
    // Checked before the lookup, so a caller without the right certificate gets 403 whether or not
    // the account exists.
    if (req.client_name != "taldrin-client") return status(403);
    auto get = [&](const char* name) {
      auto it = params.find(name);
      return it == params.end() ? std::string() : it->second;
    };
    // The three parts must match exactly; a parameter left out counts as "".
    auto account = accounts_.find({get("AppID"), get("Safe"), get("Object")});
    if (account == accounts_.end()) return status(404);
    return {200,
            boost::json::serialize(boost::json::object{{"Content", account->second},
                                                       {"UserName", "svc"}}),
            {}};
  }
  return status(404);
}

}  // namespace td::testing
