#pragma once
// The Vault transit key provider: wraps and unwraps tenant data keys with a
// named key of a Vault server's transit engine, over Vault's HTTP API. It
// logs in (token file, AppRole or Kubernetes), keeps the token it got for a
// while, and retries a request once after a 403 with a fresh token.
//
// Calls block (one HTTP exchange, two when a login is due, each bounded by
// a 10 s time-out); they run where the store's work runs, on the database
// threads. One client is shared by all threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "td-core/http_client.hpp"
#include "td-core/transit_config.hpp"
#include "td-secrets/error.hpp"
#include "td-secrets/secure_memory.hpp"

namespace boost::json {
class value;
}

namespace td::secrets {

// The settings come as the configuration reads them.
using core::TransitAuth;
using core::TransitConfig;

// The key-provider selection takes only "https://" addresses; otherwise
// Other "secrets.transit.address must be an https:// URL".
SecretsResult<void> check_transit_address(std::string_view address);

// The monotonic clock the token lifetimes are measured on.
using TransitClock = std::function<std::chrono::steady_clock::time_point()>;

class TransitClient {
 public:
  TransitClient(TransitConfig config, core::HttpClient http, TransitClock clock);
  ~TransitClient();
  TransitClient(const TransitClient&) = delete;
  TransitClient& operator=(const TransitClient&) = delete;

  const TransitConfig& config() const { return config_; }

  // The ciphertext text Vault returned ("vault:v{n}:...").
  SecretsResult<std::string> encrypt(std::span<const std::uint8_t> plaintext,
                                     std::span<const std::uint8_t> associated_data);
  // Decrypt when the answer holds no valid base64 plaintext; error statuses
  // are Other.
  SecretsResult<SecretBytes> decrypt(std::string_view ciphertext,
                                     std::span<const std::uint8_t> associated_data);
  // The newest version of the transit key.
  SecretsResult<std::int32_t> latest_version();

  // `address` without trailing "/", then "/v1/", then the path.
  std::string url(std::string_view path) const;

 private:
  SecretsResult<boost::json::value> request(std::string_view method, std::string_view path,
                                            std::optional<std::string_view> body);
  SecretsResult<SecretText> token();
  SecretsResult<SecretText> log_in(std::string_view mount, std::string_view body);
  void store_token(const SecretText& token, std::chrono::seconds lifetime);
  void clear_token();

  struct CachedToken {
    SecretText token;
    std::chrono::steady_clock::time_point expiry;
  };

  TransitConfig config_;
  core::HttpClient http_;
  TransitClock clock_;
  std::mutex token_mutex_;
  std::optional<CachedToken> cached_token_;
};

// Builds the client: HTTP client with a 10 s time-out and the `ca_file`
// roots. Failures: "vault transit: {path}: {error}" for an unreadable
// `ca_file`, "vault transit: {error}" for a bundle that is not PEM.
// `clock` defaults to std::chrono::steady_clock.
SecretsResult<std::shared_ptr<TransitClient>> new_transit_client(TransitConfig config,
                                                                 TransitClock clock = {});

SecretsResult<std::string> vault_transit_encrypt(TransitClient& client,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<const std::uint8_t> associated_data);
SecretsResult<SecretBytes> vault_transit_decrypt(TransitClient& client, std::string_view ciphertext,
                                                 std::span<const std::uint8_t> associated_data);
SecretsResult<std::int32_t> vault_transit_latest_version(TransitClient& client);

// The version a ciphertext text names ("vault:v3:..." gives 3), or none.
std::optional<std::int32_t> vault_transit_key_version(std::string_view ciphertext);

}  // namespace td::secrets
