/*
 * Builds the server side of TLS: it loads a certificate chain and key from PEM files, swaps them
 * when the files change, and sets up OpenSSL contexts that use them. CertStore holds the current
 * CertifiedKey behind a shared mutex; run_certificate_reload replaces it periodically, and
 * select_certificate takes a snapshot of it in a handshake. Both configurations come from
 * make_config, which differs by client-certificate rule and session context. For resumed sessions,
 * keep_client_chain writes the client's further certificates into the ticket and
 * client_certificate_chain reads them back, so the two must agree on the byte layout.
 */
#include "td-api/tls.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/tls_context.hpp"

namespace td::api {

namespace {

// Reports the oldest queued error of this thread and clears the rest, so that a later failure is
// not described by a leftover one.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Result<Bio> open_file(const std::string& path) {
  // Reset first so that an old errno is not reported; if it is still 0 after a failure, the
  // general text is used.
  errno = 0;
  Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    // Saved before the next call, which might change errno.
    int err = errno;
    ERR_clear_error();
    return fail(fmt::format("{}: {}", path, err != 0 ? std::strerror(err) : "cannot be opened"));
  }
  return bio;
}

// One decoded block: `name` is the label of its BEGIN line, `der` the bytes after base64 decoding.
struct PemSection {
  std::string name;
  std::string der;
};

// Every PEM section of the file, in order.
Result<std::vector<PemSection>> read_pem_sections(const std::string& path) {
  auto bio = open_file(path);
  if (!bio) return std::unexpected(bio.error());
  std::vector<PemSection> out;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // On success OpenSSL allocates all three buffers, and the loop must free them after copying
    // the data.
    if (PEM_read_bio(bio->get(), &name, &header, &data, &len) != 1) {
      // The newest error tells the end of the file from a damaged block. The queue is cleared in
      // both cases, since the end of the file leaves an entry too. An empty file thus gives an
      // empty list, which load_certified_key turns into its own error.
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // The end of the file reads as "no start line".
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      return fail(fmt::format("{}: invalid PEM section", path));
    }
    out.push_back(
        {name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

bool mtime(const std::string& path, timespec& out) {
  struct stat st {};
  // stat follows symbolic links, so pointing a link at a file with another modification time
  // counts as a change.
  if (::stat(path.c_str(), &st) != 0) return false;
  out = st.st_mtim;
  return true;
}

// Encodes in two passes: the first call, without a buffer, returns the length, and the second
// writes. The second also advances `p`, which is why it is a separate pointer.
std::string der_of(X509* cert) {
  const int len = i2d_X509(cert, nullptr);
  std::string out(static_cast<std::size_t>(std::max(len, 0)), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

}  // namespace

std::optional<CertFilesFingerprint> cert_files_fingerprint(const std::string& cert_path,
                                                           const std::string& key_path) {
  CertFilesFingerprint f;
  if (!mtime(cert_path, f.cert) || !mtime(key_path, f.key)) return std::nullopt;
  return f;
}

// The OpenSSL free functions accept null, so an object that load_certified_key abandoned half
// filled is released here as well. pop_free releases the certificates along with their stack.
CertifiedKey::~CertifiedKey() {
  X509_free(static_cast<X509*>(leaf_));
  sk_X509_pop_free(static_cast<STACK_OF(X509)*>(intermediates_), X509_free);
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

Result<std::shared_ptr<const CertifiedKey>> load_certified_key(const std::string& cert_path,
                                                               const std::string& key_path) {
  auto cert_sections = read_pem_sections(cert_path);
  if (!cert_sections) return std::unexpected(cert_sections.error());
  // The constructor is private, which rules out make_shared. Holding the object from the start
  // lets each early return below release what was already parsed.
  std::shared_ptr<CertifiedKey> ck(new CertifiedKey());
  ck->intermediates_ = sk_X509_new_null();
  for (const auto& s : *cert_sections) {
    // Other blocks are skipped, so one file holding both certificate and key can be given for both
    // paths.
    if (s.name != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(s.der.data());
    // The parser advances `p`, so it gets a copy of the pointer and not the section's own data.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(s.der.size()));
    if (x == nullptr) return fail(fmt::format("{}: {}", cert_path, openssl_error_text()));
    // The first certificate becomes the leaf and later ones the intermediates: a file with A, B, C
    // gives leaf A, intermediates B and C, and three entries in chain_der_.
    if (ck->leaf_ == nullptr)
      ck->leaf_ = x;
    else
      sk_X509_push(static_cast<STACK_OF(X509)*>(ck->intermediates_), x);
    ck->chain_der_.push_back(s.der);
  }
  if (ck->leaf_ == nullptr) return fail(fmt::format("{}: no certificate", cert_path));

  auto key_sections = read_pem_sections(key_path);
  if (!key_sections) return std::unexpected(key_sections.error());
  for (const auto& s : *key_sections) {
    // An "EC PARAMETERS" block ahead of the key is passed over. An "ENCRYPTED PRIVATE KEY" block
    // is not matched either, so a file with nothing else ends in "no private key".
    if (s.name != "PRIVATE KEY" && s.name != "RSA PRIVATE KEY" && s.name != "EC PRIVATE KEY")
      continue;
    const auto* p = reinterpret_cast<const unsigned char*>(s.der.data());
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(s.der.size()));
    if (k == nullptr) return fail(fmt::format("{}: {}", key_path, openssl_error_text()));
    ck->key_ = k;
    break;
  }
  if (ck->key_ == nullptr) return fail(fmt::format("{}: no private key", key_path));
  // Also catches a pair of which just one file has been replaced so far; during a reload the old
  // pair then stays in use.
  if (X509_check_private_key(static_cast<X509*>(ck->leaf_), static_cast<EVP_PKEY*>(ck->key_)) !=
      1) {
    ERR_clear_error();
    return fail(
        fmt::format("{}: the private key does not match the certificate {}", key_path, cert_path));
  }
  return std::shared_ptr<const CertifiedKey>(std::move(ck));
}

Result<std::shared_ptr<CertStore>> CertStore::load(std::string cert_path, std::string key_path) {
  // Taken before the files are read: if one changes in between, the stored times are the older
  // ones and the next reload reads again. The other order could pair new times with old contents
  // and miss the change.
  auto fingerprint = cert_files_fingerprint(cert_path, key_path);
  auto key = load_certified_key(cert_path, key_path);
  if (!key) return std::unexpected(key.error());
  std::shared_ptr<CertStore> store(new CertStore(std::move(cert_path), std::move(key_path)));
  store->fingerprint_ = fingerprint;
  store->current_ = std::move(*key);
  return store;
}

std::shared_ptr<const CertifiedKey> CertStore::current() const {
  // The lock covers just the copy of the pointer. The caller's share keeps the key alive even if a
  // reload replaces it meanwhile.
  std::shared_lock lock(mutex_);
  return current_;
}

CertStore::ReloadOutcome CertStore::reload(const server::EventSink& events) {
  auto fingerprint = cert_files_fingerprint(cert_, key_);
  // Unreadable metadata, as when a file is briefly absent during replacement, keeps the current
  // key and emits no event.
  if (!fingerprint) return ReloadOutcome::unchanged;
  {
    // Released before the files are read, so handshakes calling current() do not wait for the
    // disk.
    std::shared_lock lock(mutex_);
    if (fingerprint_ && *fingerprint_ == *fingerprint) return ReloadOutcome::unchanged;
  }
  auto key = load_certified_key(cert_, key_);
  if (!key) {
    server::emit(events, server::EventLevel::warn, "server certificate not reloaded",
                 {{"error", key.error().message}});
    // fingerprint_ keeps its old value here, which is what makes the next call try again.
    return ReloadOutcome::failed;
  }
  {
    // Key and fingerprint change under one lock, so they describe the same load.
    std::unique_lock lock(mutex_);
    fingerprint_ = fingerprint;
    current_ = std::move(*key);
  }
  server::emit(events, server::EventLevel::info, "server certificate reloaded", {{"cert", cert_}});
  return ReloadOutcome::reloaded;
}

boost::asio::awaitable<void> run_certificate_reload(std::shared_ptr<CertStore> store,
                                                    std::chrono::steady_clock::duration period,
                                                    server::EventSink events) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    store->reload(events);
    // Counting from the previous deadline and not from the current time avoids drift: with a
    // period of 60 s and a reload of 2 s, the wait is 58 s. reload() is synchronous and occupies
    // the executor's thread while it runs.
    next += period;
    timer.expires_at(next);
    // Cancelling this wait throws out of the coroutine, which is how the loop ends.
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Owns the SSL_CTX through the Asio context and keeps a share of the store, because the
// certificate callback holds just a raw pointer to it.
class TlsConfig {
 public:
  TlsConfig(SSL_CTX* ctx, std::shared_ptr<CertStore> store)
      : context(ctx), store(std::move(store)) {}
  boost::asio::ssl::context context;
  std::shared_ptr<CertStore> store;
};

boost::asio::ssl::context& tls_context(const TlsConfig& config) {
  // The cast is well defined because make_config creates the object as non-const and adds const
  // when returning it.
  return const_cast<boost::asio::ssl::context&>(config.context);
}

// Returns the client's certificates as DER, leaf first, or an empty list when there is no client
// certificate. The others come from the handshake or, for a resumed session, from the ticket data.
std::vector<std::string> client_certificate_chain(SSL* ssl) {
  std::vector<std::string> out;
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return out;
  out.push_back(der_of(leaf));
  STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl);
  if (rest != nullptr && sk_X509_num(rest) > 0) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      std::string der = der_of(sk_X509_value(rest, i));
      // Skips a repeated leaf, so it appears once, at the front.
      if (der != out.front()) out.push_back(std::move(der));
    }
    return out;
  }
  void* data = nullptr;
  size_t size = 0;
  SSL_SESSION* session = SSL_get_session(ssl);
  if (!SSL_session_reused(ssl) || session == nullptr ||
      SSL_SESSION_get0_ticket_appdata(session, &data, &size) != 1 || data == nullptr)
    return out;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Reads 4-byte big-endian lengths, each followed by that many bytes: 00 00 01 2c means 300, so
  // the next entry starts 304 bytes on. Since `at` never exceeds `size`, the subtraction below
  // cannot wrap, and a length beyond the remaining data ends the loop with what was read so far.
  for (std::size_t at = 0; at + 4 <= size;) {
    const std::size_t n = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                          (std::size_t{bytes[at + 2]} << 8) | std::size_t{bytes[at + 3]};
    at += 4;
    if (n > size - at) break;
    out.emplace_back(reinterpret_cast<const char*>(bytes + at), n);
    at += n;
  }
  return out;
}

namespace {

// Runs during the handshake; returning 0 makes it fail. OpenSSL takes its own references to the
// three objects, so the snapshot may go when this returns. The final 1 lets them replace a
// certificate already set.
int select_certificate(SSL* ssl, void* arg) {
  auto key = static_cast<CertStore*>(arg)->current();
  if (!key) return 0;
  return SSL_use_cert_and_key(ssl, static_cast<X509*>(key->leaf()),
                              static_cast<EVP_PKEY*>(key->private_key()),
                              static_cast<STACK_OF(X509)*>(key->intermediates()), 1);
}

// The offer is a row of names, each behind a length byte. The outer loop follows the server's
// order, so a client listing http/1.1 before h2 gets h2: the scan goes from index 0 to 9, matches
// there, and `out` points at index 10.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned inlen, void*) {
  static constexpr std::string_view preferred[] = {"h2", "http/1.1"};
  for (std::string_view want : preferred) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // Without a common protocol the handshake goes on with no ALPN answer.
  return SSL_TLSEXT_ERR_NOACK;
}

// A session ticket holds the client's certificate but not the ones sent
// with it; the ticket's own data keeps them, each as a 4-byte big-endian
// length and the DER. The ticket is encrypted and authenticated by this
// server, so a client cannot change what it brings back.
int keep_client_chain(SSL* ssl, void*) {
  SSL_SESSION* session = SSL_get_session(ssl);
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  // A resumed session's new ticket carries on the data of the old one.
  if (session == nullptr || SSL_session_reused(ssl) || chain == nullptr) return 1;
  std::string data;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    const std::string der = der_of(sk_X509_value(chain, i));
    const auto n = static_cast<std::uint32_t>(der.size());
    // Highest byte first, as client_certificate_chain expects: 300 is written as 00 00 01 2c.
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<char>((n >> shift) & 0xff));
    data += der;
  }
  if (data.empty()) return 1;
  return SSL_SESSION_set1_ticket_appdata(session, data.data(), data.size());
}

SSL_TICKET_RETURN take_ticket(SSL*, SSL_SESSION*, const unsigned char*, size_t,
                              SSL_TICKET_STATUS status, void*) {
  // A ticket that cannot be decrypted, such as one from before a restart, leads to a full
  // handshake and a new ticket, not to a failed connection.
  switch (status) {
    case SSL_TICKET_SUCCESS: return SSL_TICKET_RETURN_USE;
    case SSL_TICKET_SUCCESS_RENEW: return SSL_TICKET_RETURN_USE_RENEW;
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT: return SSL_TICKET_RETURN_IGNORE_RENEW;
    default: return SSL_TICKET_RETURN_ABORT;
  }
}

// Possession only: the chain is accepted as it is; the handshake still
// checks the client's signature with the certificate's key.
int accept_any_client_certificate(int, X509_STORE_CTX*) { return 1; }

// Names the listener and its client-certificate rule in every session it
// makes, so that a session resumes only where it was made, under the same
// rule (and with the client certificate its first handshake gave).
std::string_view session_context(bool agent, AgentClientAuth client_certs) {
  if (!agent) return "taldrin management";
  switch (client_certs) {
    case AgentClientAuth::none: return "taldrin agents none";
    case AgentClientAuth::request: return "taldrin agents request";
    case AgentClientAuth::require: return "taldrin agents require";
  }
  return "taldrin agents";
}

Result<std::shared_ptr<const TlsConfig>> make_config(std::shared_ptr<CertStore> store, bool agent,
                                                     AgentClientAuth client_certs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return fail(openssl_error_text());
  auto config = std::make_shared<TlsConfig>(ctx, std::move(store));  // owns ctx from here on
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_ciphersuites(
          ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
      SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1)
    return fail(openssl_error_text());
  const std::string_view context = session_context(agent, client_certs);
  // The longest context string has 22 characters; OpenSSL refuses one over its limit, so a longer
  // name needs this bound raised.
  static_assert(SSL_MAX_SID_CTX_LENGTH >= 24);
  if (SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(context.data()),
                                     static_cast<unsigned>(context.size())) != 1)
    return fail(openssl_error_text());
  if (SSL_CTX_set_session_ticket_cb(ctx, keep_client_chain, take_ticket, nullptr) != 1)
    return fail(openssl_error_text());
  // Asking the store during the handshake, instead of fixing a certificate in the context, lets a
  // reload take effect without rebuilding the configuration.
  SSL_CTX_set_cert_cb(ctx, select_certificate, config->store.get());
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  // SSL_VERIFY_PEER alone asks for a certificate but lets the client send none; the extra flag
  // under `require` makes that a handshake failure.
  switch (client_certs) {
    case AgentClientAuth::none: SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr); break;
    case AgentClientAuth::request:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any_client_certificate);
      break;
    case AgentClientAuth::require:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         accept_any_client_certificate);
      break;
  }
  return std::shared_ptr<const TlsConfig>(std::move(config));
}

}  // namespace

Result<std::shared_ptr<const TlsConfig>> management_tls_config(std::shared_ptr<CertStore> store) {
  // With `agent` false the session context ignores the client rule, so `none` here just selects
  // the verify mode.
  return make_config(std::move(store), false, AgentClientAuth::none);
}

Result<std::shared_ptr<const TlsConfig>> agent_tls_config(std::shared_ptr<CertStore> store,
                                                          AgentClientAuth client_auth) {
  return make_config(std::move(store), true, client_auth);
}

}  // namespace td::api
