#include "testing/fake_grafana_cloud.hpp"

#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "td-core/encoding.hpp"

namespace td::testing {

namespace json = boost::json;

std::string make_cloud_token(const std::string& org_id, const std::string& name) {
  const std::string payload = json::serialize(json::object{{"o", org_id}, {"n", name}});
  return "glc_" + core::base64_encode(payload);
}

FakeGrafanaCloud::FakeGrafanaCloud() {
  server_.set_hook([this](const FakeVaultRequest& request) { return answer(request); });
}

void FakeGrafanaCloud::add_token(const std::string& token) {
  std::lock_guard lock(mutex_);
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

FakeVaultResponse FakeGrafanaCloud::answer(const FakeVaultRequest& request) {
  std::function<std::optional<FakeVaultResponse>(const FakeVaultRequest&)> hook;
  std::set<std::string> tokens;
  std::vector<FakeCloudStack> stacks;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
    tokens = tokens_;
    stacks = stacks_;
  }
  if (hook)
    if (auto given = hook(request)) return std::move(*given);
  const std::string authorization = request.header("authorization");
  if (!authorization.starts_with("Bearer ") || !tokens.contains(authorization.substr(7)))
    return {401, R"({"code":"InvalidCredentials","message":"Invalid credentials"})", {}};

  auto parsed = boost::urls::parse_origin_form(request.path);
  if (!parsed) return {400, R"({"message":"bad request"})", {}};
  const std::string path(parsed->path());
  auto param = [&](std::string_view name) -> std::string {
    for (auto p : parsed->params())
      if (p.key == name) return std::string(p.value);
    return {};
  };

  constexpr std::string_view orgs = "/api/orgs/";
  constexpr std::string_view instances = "/instances";
  if (request.method == "GET" && path.starts_with(orgs) && path.ends_with(instances)) {
    const std::string org = path.substr(orgs.size(), path.size() - orgs.size() - instances.size());
    json::array items;
    bool known = false;
    for (const auto& stack : stacks) {
      if (stack.org_id != org && stack.org != org) continue;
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
  if (request.method == "GET" && path == "/api/v1/accesspolicies") {
    const std::string stack_id = param("realmIdentifier");
    for (const auto& stack : stacks) {
      if (stack.id != stack_id || param("orgId") != stack.org_id ||
          param("region") != stack.region || param("realmType") != "stack")
        continue;
      if (!stack.access)
        return {403, R"({"code":"Forbidden","message":"missing required scope [accesspolicies:read]"})",
                {}};
      return {200, R"({"items":[]})", {}};
    }
    return {404, R"({"code":"NotFound","message":"stack not found"})", {}};
  }
  return {404, R"({"code":"NotFound","message":"no such route"})", {}};
}

}  // namespace td::testing
