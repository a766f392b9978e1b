#pragma once
// A small stand-in for a Vault server in tests: HTTPS on 127.0.0.1 with a
// certificate from a throwaway CA, the transit engine (encrypt, decrypt,
// key information, key rotation), the key/value engine version 2
// (metadata and data reads, versions per path), token, AppRole, JWT and
// Kubernetes logins, and hooks to answer any request differently.
// Records every request. Served by the test server (fake_http.hpp); other
// stand-ins reuse it through the hook (see fake_cyberark.hpp).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "td-secrets/transit.hpp"
#include "testing/fake_http.hpp"

namespace td::testing {

// A CA and a server certificate for 127.0.0.1 / localhost signed by it.
struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  // A client certificate ("taldrin-client") and its key, signed by the CA.
  std::string client_cert_pem;
  std::string client_key_pem;

  static TestPki create();
};

struct FakeVaultRequest {
  std::string method;
  std::string path;                            // as sent, e.g. "/v1/transit/encrypt/k"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The common name of the client certificate the peer presented, empty
  // without one.
  std::string client_name;

  std::string header(const std::string& lower_name) const;
};

struct FakeVaultResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra ones
};

class FakeVault {
 public:
  FakeVault();
  ~FakeVault();
  FakeVault(const FakeVault&) = delete;
  FakeVault& operator=(const FakeVault&) = delete;

  std::string address() const;  // "https://127.0.0.1:{port}"
  const std::string& ca_pem() const { return pki_.ca_pem; }

  // A client configuration for this server: the CA and a valid token
  // written to files under `dir`, transit key "tenant-keys".
  secrets::TransitConfig token_config(const std::string& dir, const std::string& token = "tok");
  std::shared_ptr<secrets::TransitClient> token_client(const std::string& dir,
                                                       const std::string& token = "tok");

  // --- state of the fake Vault ---
  void add_token(const std::string& token);
  void revoke_all_tokens();
  void set_approle(std::string role_id, std::string secret_id);
  void set_kubernetes(std::string role, std::string jwt);
  // The login at auth/{mount}/login with `role` and `jwt` (JWT,
  // Kubernetes).
  void set_role_login(std::string mount, std::string role, std::string jwt);
  // A new version of the key/value secret at `path` of the engine at
  // `mount`; returns its number (1 for the first).
  std::int64_t put_kv(const std::string& mount, const std::string& path,
                      std::map<std::string, std::string> data);
  // Asks every peer for a client certificate signed by the test CA; a
  // peer without one still connects (requests show no client_name).
  void request_client_certificates();
  const TestPki& pki() const { return pki_; }
  // The raw JSON text of `auth.lease_duration` in login answers; none
  // leaves the field out.
  void set_lease_duration_json(std::optional<std::string> json);
  // New transit key versions; decryption accepts every version up to the
  // latest.
  void rotate_transit_key();
  std::int32_t latest_version() const;
  // Answer decrypt requests with this plaintext (base64 text) instead.
  void set_decrypt_override(std::optional<std::string> plaintext_json);

  // Consulted before the normal handling; an answer given here is sent.
  void set_hook(std::function<std::optional<FakeVaultResponse>(const FakeVaultRequest&)> hook);

  std::vector<FakeVaultRequest> requests() const;
  // Requests whose path ends with `suffix`.
  std::size_t count(const std::string& suffix) const;
  void clear_requests();

 private:
  FakeVaultResponse answer(const FakeVaultRequest& request);
  std::optional<FakeVaultResponse> answer_kv(const std::string& path, const std::string& method);

  TestPki pki_;
  mutable std::mutex mutex_;
  std::vector<FakeVaultRequest> requests_;
  std::set<std::string> tokens_;
  int issued_ = 0;
  std::optional<std::pair<std::string, std::string>> approle_;
  std::map<std::string, std::pair<std::string, std::string>> role_logins_;  // by mount
  // mount -> path -> versions (data of version n at n - 1)
  std::map<std::string, std::map<std::string, std::vector<std::map<std::string, std::string>>>>
      kv_;
  std::optional<std::string> lease_json_ = "3600";
  std::vector<std::string> key_versions_;  // raw 32-byte keys, version = index + 1
  std::optional<std::string> decrypt_override_;
  std::function<std::optional<FakeVaultResponse>(const FakeVaultRequest&)> hook_;
  // Last, so that it stops before the state it answers from goes.
  FakeHttpServer server_;
};

}  // namespace td::testing
