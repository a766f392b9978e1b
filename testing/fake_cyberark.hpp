#pragma once
// A small stand-in for CyberArk in tests, on the fake Vault's loopback
// HTTPS frame: Conjur (API key and JWT logins answering a base64 access
// token, variable resources with their versions, variable values) and the
// Central Credential Provider (accounts by application id, safe and
// object, answered only to a client certificate signed by the test CA).
// Records every request.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "testing/fake_vault.hpp"

namespace td::testing {

class FakeCyberArk {
 public:
  FakeCyberArk();

  std::string address() const { return server_.address(); }
  const std::string& ca_pem() const { return server_.ca_pem(); }
  // The client certificate and key the provider accepts, as one PEM text.
  std::string client_identity_pem() const {
    return server_.pki().client_cert_pem + server_.pki().client_key_pem;
  }

  void set_api_key(std::string account, std::string login, std::string api_key);
  void set_jwt_service(std::string service, std::string account, std::string jwt);
  // A new version of the variable; returns its number.
  std::int64_t put_variable(const std::string& account, const std::string& id, std::string value);
  void put_account(std::string app_id, std::string safe, std::string object, std::string content);

  std::vector<FakeVaultRequest> requests() const { return server_.requests(); }
  void clear_requests() { server_.clear_requests(); }

 private:
  FakeVaultResponse answer(const FakeVaultRequest& request);

  FakeVault server_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> api_keys_;  // (account, login)
  std::map<std::pair<std::string, std::string>, std::string> jwts_;      // (service, account)
  std::set<std::string> tokens_;  // issued, as sent back (base64)
  int issued_ = 0;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> variables_;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> accounts_;
};

}  // namespace td::testing
