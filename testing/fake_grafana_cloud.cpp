/*
 * Imitates a cloud API whose access policies and tokens a client can create, list and delete, with
 * new tokens accepted as bearers at once. A request enters answer(), which may replace it by a
 * planned 503, and goes on to answer_once() for the test's hook, the bearer check and the stack
 * routes, then to answer_policies_and_tokens() for the rest. tokens_ holds the accepted bearers
 * and tokens_by_id_ the records of those made through the API, and the two must change together.
 * Each step takes mutex_ for itself, so none calls the next while holding it.
 */
#include "testing/fake_grafana_cloud.hpp"

#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <boost/json/parse.hpp>

#include "td-core/encoding.hpp"
#include "td-core/uuid.hpp"

namespace td::testing {

namespace json = boost::json;

// The token carries its organisation: "glc_" and then the base64 of an object such as
// {"o":"7","n":"ci"}, with the id as a string.
std::string make_cloud_token(const std::string& org_id, const std::string& name) {
  const std::string payload = json::serialize(json::object{{"o", org_id}, {"n", name}});
  return "glc_" + core::base64_encode(payload);
}

FakeGrafanaCloud::FakeGrafanaCloud() {
  server_.set_hook([this](const FakeVaultRequest& request) { return answer(request); });
}

void FakeGrafanaCloud::add_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  // Such a token works as a bearer but has no record in tokens_by_id_, so the API neither lists
  // nor deletes it.
  tokens_.insert(token);
}

void FakeGrafanaCloud::add_stack(FakeCloudStack stack) {
  std::lock_guard lock(mutex_);
  stacks_.push_back(std::move(stack));
}

void FakeGrafanaCloud::set_hook(
    std::function<std::optional<FakeVaultResponse>(const FakeVaultRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// Plans one failure. After fail_after("POST", "/api/v1/tokens") the next successful POST there
// takes effect and is answered normally, and the request after it, whatever it is, gets 503. A new
// call replaces the plan and drops a 503 still due.
void FakeGrafanaCloud::fail_after(std::string method, std::string path_prefix) {
  std::lock_guard lock(mutex_);
  fail_after_.emplace(std::move(method), std::move(path_prefix));
  fail_next_ = false;
}

std::map<std::string, json::object> FakeGrafanaCloud::policies() const {
  std::lock_guard lock(mutex_);
  return policies_;
}

std::map<std::string, json::object> FakeGrafanaCloud::cloud_tokens() const {
  std::lock_guard lock(mutex_);
  // These records include the "token" secret, which the listing route leaves out.
  return tokens_by_id_;
}

std::size_t FakeGrafanaCloud::count(std::string_view method, std::string_view path) const {
  std::size_t n = 0;
  for (const auto& r : server_.requests()) {
    const std::string_view p(r.path);
    // The query is cut off and the rest must be equal: "/api/v1/tokens?name=a" counts for
    // "/api/v1/tokens", while "/api/v1/tokens/1" does not.
    if (r.method == method && p.substr(0, p.find('?')) == path) ++n;
  }
  return n;
}

FakeVaultResponse FakeGrafanaCloud::answer_policies_and_tokens(
    const FakeVaultRequest& request, const std::string& path,
    const std::function<std::string(std::string_view)>& param) {
  constexpr std::string_view policies_path = "/api/v1/accesspolicies";
  constexpr std::string_view tokens_path = "/api/v1/tokens";
  const FakeVaultResponse absent{404, R"({"code":"NotFound","message":"not found"})", {}};
  // A body that is not a JSON object reads as an empty one, so its fields become "". A policy is
  // still created from it, but a token is refused, because no policy has the id "".
  auto body = [&]() -> json::object {
    boost::system::error_code ec;
    auto value = json::parse(request.body, ec);
    return !ec && value.is_object() ? value.as_object() : json::object();
  };
  auto text = [](const json::object& o, std::string_view key) -> std::string {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  std::lock_guard lock(mutex_);
  if (path == policies_path && request.method == "GET") {
    json::array items;
    // The name must match exactly. Requests with a realmIdentifier were answered in answer_once()
    // and do not get here.
    for (const auto& [id, policy] : policies_)
      if (text(policy, "name") == param("name")) items.push_back(policy);
    return {200, json::serialize(json::object{{"items", std::move(items)}}), {}};
  }
  if (path == policies_path && request.method == "POST") {
    // The posted fields are kept as they came, except that "id" and "orgId" are overwritten.
    json::object policy = body();
    const std::string id = core::Uuid::v7().to_string();
    policy["id"] = id;
    policy["orgId"] = param("orgId");
    policies_[id] = policy;
    return {200, json::serialize(policy), {}};
  }
  if (path.starts_with(std::string(policies_path) + "/")) {
    const std::string id = path.substr(policies_path.size() + 1);
    auto found = policies_.find(id);
    if (found == policies_.end()) return absent;
    if (request.method == "GET") return {200, json::serialize(found->second), {}};
    if (request.method == "DELETE") {
      // Deleting a policy revokes its tokens as well, so a client still using one gets 401 from
      // the next request on. `id` is a copy taken from the path and stays valid after the erase.
      policies_.erase(found);
      for (auto it = tokens_by_id_.begin(); it != tokens_by_id_.end();) {
        if (text(it->second, "accessPolicyId") == id) {
          // The secret has to be read from the record before the record is erased.
          tokens_.erase(text(it->second, "token"));
          it = tokens_by_id_.erase(it);
        } else {
          ++it;
        }
      }
      return {204, "", {}};
    }
  }
  if (path == tokens_path && request.method == "GET") {
    json::array items;
    for (const auto& [id, token] : tokens_by_id_)
      if (text(token, "accessPolicyId") == param("accessPolicyId") &&
          text(token, "name") == param("name")) {
        // The secret is removed from a copy; the stored record keeps it, since a later delete
        // needs it to revoke the bearer.
        json::object listed = token;
        listed.erase("token");
        items.push_back(std::move(listed));
      }
    return {200, json::serialize(json::object{{"items", std::move(items)}}), {}};
  }
  if (path == tokens_path && request.method == "POST") {
    const json::object asked = body();
    if (!policies_.contains(text(asked, "accessPolicyId")))
      return {400, R"({"code":"BadRequest","message":"no such access policy"})", {}};
    const std::string id = core::Uuid::v7().to_string();
    // The id is part of the name in the token, so two tokens asked for under one name still have
    // different secrets.
    const std::string secret = make_cloud_token(param("orgId"), text(asked, "name") + "-" + id);
    json::object token{{"id", id},
                       {"name", text(asked, "name")},
                       {"accessPolicyId", text(asked, "accessPolicyId")},
                       {"expiresAt", text(asked, "expiresAt")},
                       {"token", secret}};
    tokens_by_id_[id] = token;
    // Makes the secret usable as a bearer. The reply below is the one place where the API hands it
    // out.
    tokens_.insert(secret);
    return {200, json::serialize(token), {}};
  }
  if (path.starts_with(std::string(tokens_path) + "/") && request.method == "DELETE") {
    auto found = tokens_by_id_.find(path.substr(tokens_path.size() + 1));
    if (found == tokens_by_id_.end()) return absent;
    // Both places must forget the token: without this line it would be gone from the listing and
    // still be accepted.
    tokens_.erase(text(found->second, "token"));
    tokens_by_id_.erase(found);
    return {204, "", {}};
  }
  return {404, R"({"code":"NotFound","message":"no such route"})", {}};
}

FakeVaultResponse FakeGrafanaCloud::answer(const FakeVaultRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (fail_next_) {
      // Cleared first, so a single request fails. It does not reach answer_once() and changes
      // nothing.
      fail_next_ = false;
      return {503, R"({"code":"Unavailable","message":"try again"})", {}};
    }
  }
  // Called without the lock, because answer_once() and the routes behind it take it themselves.
  FakeVaultResponse response = answer_once(request);
  std::lock_guard lock(mutex_);
  // Only a 2xx answer triggers the plan, so an earlier refusal such as 401 leaves it waiting. The
  // prefix is compared with the raw path, query included.
  if (fail_after_ && response.status >= 200 && response.status < 300 &&
      request.method == fail_after_->first && request.path.starts_with(fail_after_->second)) {
    // The plan is used up here, and the response that triggered it still goes out unchanged.
    fail_after_.reset();
    fail_next_ = true;
  }
  return response;
}

FakeVaultResponse FakeGrafanaCloud::answer_once(const FakeVaultRequest& request) {
  std::function<std::optional<FakeVaultResponse>(const FakeVaultRequest&)> hook;
  std::set<std::string> tokens;
  std::vector<FakeCloudStack> stacks;
  {
    // Copies what the request needs and lets go of the lock, so the hook may call this object's
    // own methods, such as add_token, without blocking on it.
    std::lock_guard lock(mutex_);
    hook = hook_;
    tokens = tokens_;
    stacks = stacks_;
  }
  // The hook comes before the bearer check and can answer a request without a valid token; an
  // empty result lets the request go on.
  if (hook)
    if (auto given = hook(request)) return std::move(*given);
  const std::string authorization = request.header("authorization");
  if (!authorization.starts_with("Bearer ") || !tokens.contains(authorization.substr(7)))
    return {401, R"({"code":"InvalidCredentials","message":"Invalid credentials"})", {}};

  auto parsed = boost::urls::parse_origin_form(request.path);
  if (!parsed) return {400, R"({"message":"bad request"})", {}};
  const std::string path(parsed->path());
  // Gives the first value of a query parameter, or "" when it is absent, so the routes cannot tell
  // an absent parameter from an empty one.
  auto param = [&](std::string_view name) -> std::string {
    for (auto p : parsed->params())
      if (p.key == name) return std::string(p.value);
    return {};
  };

  constexpr std::string_view orgs = "/api/orgs/";
  constexpr std::string_view instances = "/instances";
  if (request.method == "GET" && path.starts_with(orgs) && path.ends_with(instances)) {
    // What stands between prefix and suffix: "/api/orgs/acme/instances" has 24 characters, less 10
    // and 10 leaves the 4 of "acme".
    const std::string org = path.substr(orgs.size(), path.size() - orgs.size() - instances.size());
    json::array items;
    bool known = false;
    for (const auto& stack : stacks) {
      // The organisation may be given by its id or by its slug.
      if (stack.org_id != org && stack.org != org) continue;
      // An organisation exists here only through its stacks; one without a stack gets 404, not an
      // empty list.
      known = true;
      items.push_back(json::object{
          {"id", std::stoll(stack.id)},
          {"orgId", std::stoll(stack.org_id)},
          {"orgSlug", stack.org},
          {"regionSlug", stack.region},
          {"slug", stack.slug},
          {"url", "https://" + stack.slug + ".grafana.net"},
          {"hmInstancePromUrl", "https://prometheus-" + stack.slug + ".grafana.net"},
          {"hmInstancePromId", std::stoll(stack.prom_id)},
          {"hlInstanceUrl", "https://logs-" + stack.slug + ".grafana.net"},
          {"hlInstanceId", std::stoll(stack.logs_id)}});
    }
    if (!known) return {404, R"({"code":"NotFound","message":"org not found"})", {}};
    return {200, json::serialize(json::object{{"items", std::move(items)}}), {}};
  }
  if (request.method == "GET" && path == "/api/v1/accesspolicies" &&
      !param("realmIdentifier").empty()) {
    const std::string stack_id = param("realmIdentifier");
    for (const auto& stack : stacks) {
      // Stack, organisation, region and realm type must agree; a wrong region gets the same 404 as
      // an unknown stack.
      if (stack.id != stack_id || param("orgId") != stack.org_id ||
          param("region") != stack.region || param("realmType") != "stack")
        continue;
      // `access` decides between 403 and 200. The 200 list is empty whatever policies_ holds, so
      // this route shows whether a stack's policies may be read, not which there are.
      if (!stack.access)
        return {403, R"({"code":"Forbidden","message":"missing required scope [accesspolicies:read]"})",
                {}};
      return {200, R"({"items":[]})", {}};
    }
    return {404, R"({"code":"NotFound","message":"stack not found"})", {}};
  }
  return answer_policies_and_tokens(request, path, param);
}

}  // namespace td::testing
