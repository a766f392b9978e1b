#pragma once
// Server TLS: the certificate and key that listeners present, re-read when
// their files change, without a restart. A handshake takes the current
// certified key at its start; established connections keep theirs.

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td-api/config/server.hpp"
#include "td-api/server/events.hpp"
#include "td-core/result.hpp"

namespace td::api {

// Modification times of the certificate and the key file.
struct CertFilesFingerprint {
  timespec cert{};
  timespec key{};
  friend bool operator==(const CertFilesFingerprint& a, const CertFilesFingerprint& b) {
    return a.cert.tv_sec == b.cert.tv_sec && a.cert.tv_nsec == b.cert.tv_nsec &&
           a.key.tv_sec == b.key.tv_sec && a.key.tv_nsec == b.key.tv_nsec;
  }
};

// Nothing when either file's metadata cannot be read.
std::optional<CertFilesFingerprint> cert_files_fingerprint(const std::string& cert_path,
                                                           const std::string& key_path);

// The chain (end-entity first) and the private key that signs for it.
class CertifiedKey {
 public:
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  const std::vector<std::string>& chain_der() const { return chain_der_; }
  // OpenSSL objects: X509*, STACK_OF(X509)* (the intermediates), EVP_PKEY*.
  void* leaf() const { return leaf_; }
  void* intermediates() const { return intermediates_; }
  void* private_key() const { return key_; }

 private:
  friend Result<std::shared_ptr<const CertifiedKey>> load_certified_key(const std::string&,
                                                                        const std::string&);
  CertifiedKey() = default;
  std::vector<std::string> chain_der_;
  void* leaf_ = nullptr;
  void* intermediates_ = nullptr;
  void* key_ = nullptr;
};

// Every PEM certificate of the first file, in order; the first private key
// (PKCS#1, SEC1 or PKCS#8) of the second, which must belong to the first
// certificate.
Result<std::shared_ptr<const CertifiedKey>> load_certified_key(const std::string& cert_path,
                                                               const std::string& key_path);

// The reloadable certificate store shared by the TLS configurations.
class CertStore {
 public:
  enum class ReloadOutcome { unchanged, reloaded, failed };

  static Result<std::shared_ptr<CertStore>> load(std::string cert_path, std::string key_path);

  std::shared_ptr<const CertifiedKey> current() const;
  const std::string& cert_path() const { return cert_; }

  // Re-reads the files when their modification times changed; on failure
  // the previous key stays (the next call tries again). Events: INFO
  // "server certificate reloaded", WARN "server certificate not reloaded".
  ReloadOutcome reload(const server::EventSink& events = {});

 private:
  CertStore(std::string cert, std::string key) : cert_(std::move(cert)), key_(std::move(key)) {}
  std::string cert_;
  std::string key_;
  mutable std::shared_mutex mutex_;
  std::optional<CertFilesFingerprint> fingerprint_;
  std::shared_ptr<const CertifiedKey> current_;
};

// Reloads every `period`, the first time at once; runs until cancelled.
boost::asio::awaitable<void> run_certificate_reload(std::shared_ptr<CertStore> store,
                                                    std::chrono::steady_clock::duration period,
                                                    server::EventSink events);

// A listener's TLS settings (opaque here; the serving code reads it).
class TlsConfig;

// TLS 1.3 and 1.2, groups X25519, P-256, P-384, ALPN h2 then http/1.1; the
// certificate comes from the store at every handshake. No client
// certificate is asked for.
Result<std::shared_ptr<const TlsConfig>> management_tls_config(std::shared_ptr<CertStore> store);

// As above; client certificates per `client_auth`: none asks for none,
// require needs one, request asks for an optional one. A client
// certificate only has to prove possession of its key: its chain is not
// verified here.
Result<std::shared_ptr<const TlsConfig>> agent_tls_config(std::shared_ptr<CertStore> store,
                                                          AgentClientAuth client_auth);

}  // namespace td::api
