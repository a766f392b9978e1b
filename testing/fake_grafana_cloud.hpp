#pragma once
// A stand-in for Grafana Cloud's management API in tests, over the HTTPS
// stand-in server of fake_vault.hpp: an organisation's stack list
// (/api/orgs/{org}/instances) and the access-policy list of a stack
// (/api/v1/accesspolicies?realmType=stack&realmIdentifier={stack}), for
// the tokens it knows; access policies and their tokens (POST, GET by id or
// by name, DELETE), a created token being accepted from then on; and a
// switch that fails the next call after a given one. Stack URLs stay under
// grafana.net; nothing contacts them. Records every request.

#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_vault.hpp"
#include "testing/files.hpp"

namespace td::testing {

struct FakeCloudStack {
  std::string org = "acme";
  std::string org_id = "1234";
  std::string id;  // the stack id
  std::string region = "prod-eu-west-2";
  std::string slug;  // https://{slug}.grafana.net
  std::string prom_id = "11";
  std::string logs_id = "22";
  // The token may list the stack's access policies.
  bool access = true;

  std::string grafana_url() const { return "https://" + slug + ".grafana.net/"; }
  std::string metrics_url() const {
    return "https://prometheus-" + slug + ".grafana.net/api/prom/push";
  }
  std::string logs_url() const { return "https://logs-" + slug + ".grafana.net/loki/api/v1/push"; }
};

// An access-policy token whose payload names the organisation.
std::string make_cloud_token(const std::string& org_id, const std::string& name = "t");

class FakeGrafanaCloud {
 public:
  FakeGrafanaCloud();

  std::string url() const { return server_.address(); }
  const std::string& ca_pem() const { return server_.ca_pem(); }

  // Points a server's settings at this Cloud: its address, its CA written
  // to `ca_file`, and no egress denial (the fake listens on loopback).
  template <class Config>
  void serve(Config& config, const std::filesystem::path& ca_file) const {
    spit(ca_file, ca_pem());
    config.grafana_cloud.api_url = url();
    config.grafana_cloud.ca_file = ca_file;
    config.egress.deny.clear();
  }

  // Tokens the fake accepts; any other gets "InvalidCredentials".
  void add_token(const std::string& token);
  void add_stack(FakeCloudStack stack);
  // Consulted first; an answer given here is sent.
  void set_hook(std::function<std::optional<FakeVaultResponse>(const FakeVaultRequest&)> hook);

  // After the next request whose method is `method` and whose path begins
  // with `path_prefix` succeeds, the request that follows it answers 503
  // once.
  void fail_after(std::string method, std::string path_prefix);

  // The access policies and tokens that exist, by id.
  std::map<std::string, boost::json::object> policies() const;
  std::map<std::string, boost::json::object> cloud_tokens() const;
  // Requests of the method whose path (without query) equals `path`.
  std::size_t count(std::string_view method, std::string_view path) const;

  std::vector<FakeVaultRequest> requests() const { return server_.requests(); }
  void clear_requests() { server_.clear_requests(); }

 private:
  FakeVaultResponse answer(const FakeVaultRequest& request);
  FakeVaultResponse answer_once(const FakeVaultRequest& request);
  FakeVaultResponse answer_policies_and_tokens(const FakeVaultRequest& request,
                                               const std::string& path,
                                               const std::function<std::string(std::string_view)>& param);

  FakeVault server_;
  mutable std::mutex mutex_;
  std::set<std::string> tokens_;
  std::vector<FakeCloudStack> stacks_;
  std::function<std::optional<FakeVaultResponse>(const FakeVaultRequest&)> hook_;
  std::map<std::string, boost::json::object> policies_;
  std::map<std::string, boost::json::object> tokens_by_id_;
  std::optional<std::pair<std::string, std::string>> fail_after_;
  bool fail_next_ = false;
};

}  // namespace td::testing
