/*
 * Answers rule-group requests from an in-memory map of folders that both the test and the HTTP
 * client can change. answer() runs as the server's handler and checks in a fixed order: the open
 * paths, the bearer token, a configured redirect, then the method, with the data source headers
 * required for everything but a delete. The setters, folders() and answer() share mutex_, so a
 * test can change the state between or during requests.
 */
#include "testing/fake_grafana.hpp"

#include <boost/json.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

namespace td::testing {

namespace {

// Ends with a slash, so what follows it starts with the folder name.
constexpr std::string_view RULES = "/api/convert/prometheus/config/v1/rules/";

// A segment with malformed percent-encoding is returned unchanged rather than refused.
std::string decoded(std::string_view segment) {
  auto view = boost::urls::make_pct_string_view(segment);
  if (!view) return std::string(segment);
  std::string out;
  for (char c : view->decode()) out.push_back(c);
  return out;
}

Answer json_answer(int status, const boost::json::value& body) {
  return Answer{status, boost::json::serialize(body), {}};
}

}  // namespace

// The handler uses the other fields through `this`. server_ is declared last in the class, so they
// exist before it is constructed and outlive it on destruction; keep it last.
FakeGrafana::FakeGrafana(std::string token, std::string datasource)
    : token_(std::move(token)),
      datasource_(std::move(datasource)),
      server_([this](const SeenRequest& request) { return answer(request); }) {}

void FakeGrafana::set_version(std::string version) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
}

void FakeGrafana::set_moved(std::string method, int status) {
  std::lock_guard lock(mutex_);
  if (status == 0) {
    moved_.erase(method);
  } else {
    moved_[std::move(method)] = status;
  }
}

// Returns a copy, so the test can look at it without the lock while requests go on.
std::map<std::string, std::map<std::string, boost::json::value>> FakeGrafana::folders() const {
  std::lock_guard lock(mutex_);
  return folders_;
}

void FakeGrafana::put_group(const std::string& folder, const boost::json::value& group) {
  std::lock_guard lock(mutex_);
  // `group` must be an object with a string "name", or this throws. A group of the same name in
  // the folder is replaced.
  folders_[folder][std::string(group.at("name").as_string())] = group;
}

Answer FakeGrafana::answer(const SeenRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.method == "GET" && request.target == "/api/health")
    return json_answer(200, {{"database", "ok"}, {"version", version_}});
  // Redirect targets are answered before the token check, so a client that drops its authorization
  // on the way still gets 200.
  if (std::string_view(request.target).starts_with("/moved/"))
    return json_answer(200, boost::json::object{});
  if (!std::string_view(request.target).starts_with(RULES))
    return json_answer(404, {{"message", "Not found"}});
  auto header = [&](const char* name) {
    auto it = request.headers.find(name);
    return it == request.headers.end() ? std::string() : it->second;
  };
  if (header("authorization") != "Bearer " + token_)
    return json_answer(401, {{"message", "invalid API key"}});
  // Comes after the token check and before the data source headers: a wrong token gets 401 even
  // for a moved method, but missing headers go unnoticed.
  if (auto moved = moved_.find(request.method); moved != moved_.end())
    return Answer{moved->second, "", {{"Location", "/moved/rules"}}};
  // For "Team%20A/cpu" the slash is at 8, the folder is "Team A" and the group "cpu". Cutting
  // before decoding keeps an escaped slash inside a name.
  std::string_view rest = std::string_view(request.target).substr(RULES.size());
  const auto slash = rest.find('/');
  const std::string folder = decoded(rest.substr(0, slash));
  if (request.method == "DELETE") {
    if (slash == std::string_view::npos) return json_answer(400, {{"message", "no group"}});
    const std::string group = decoded(rest.substr(slash + 1));
    auto f = folders_.find(folder);
    // Erasing the last group leaves the folder in place, empty, so a later GET of it answers 200
    // with an empty list, not 404.
    if (f == folders_.end() || f->second.erase(group) == 0)
      return json_answer(404, {{"message", "rule group not found"}});
    return json_answer(202, {{"status", "success"}});
  }
  // Both headers must name the same data source. Deletes have been answered above and do not need
  // them.
  if (header("x-grafana-alerting-datasource-uid") != datasource_ ||
      header("x-grafana-alerting-target-datasource-uid") != datasource_)
    return json_answer(400, {{"error", "data source headers missing"}});
  if (request.method == "GET") {
    auto f = folders_.find(folder);
    if (f == folders_.end()) return json_answer(404, {{"message", "folder not found"}});
    boost::json::array groups;
    for (const auto& [name, group] : f->second) groups.push_back(group);
    return json_answer(200, {{folder, groups}});
  }
  if (request.method == "POST") {
    if (header("content-type") != "application/yaml")
      return json_answer(415, {{"message", "expected application/yaml"}});
    boost::system::error_code ec;
    // The body is declared as YAML but read as JSON, which YAML includes, so a client must post
    // its groups in JSON syntax; block-style YAML gets 400.
    boost::json::value group = boost::json::parse(request.body, ec);
    if (ec || !group.is_object() || !group.as_object().contains("name"))
      return json_answer(400, {{"error", "not a rule group"}});
    folders_[folder][std::string(group.at("name").as_string())] = group;
    return json_answer(202, {{"status", "success"}});
  }
  return json_answer(405, {{"message", "method not allowed"}});
}

}  // namespace td::testing
