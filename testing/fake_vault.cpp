/*
 * Plays the parts of a Vault server that a secrets client talks to: logins, versioned KV reads,
 * and the transit operations keys, encrypt and decrypt, behind TLS certificates made at
 * construction. Each request goes to answer(), which records it, lets the hook reply first,
 * handles logins, and then demands a known token before KV and transit. Tests shape the replies
 * through setters that share mutex_ with answer(). Logins add to the same token set that
 * add_token() fills and revoke_all_tokens() empties.
 */
#include "testing/fake_vault.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/json.hpp>

#include "td-core/encoding.hpp"
#include "td-secrets/aead.hpp"

namespace td::testing {
namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error("fake vault: " + what); }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The context carries the issuer and subject certificates because values such as "hash" and
// "keyid:always" are computed from them.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) die(fmt::format("extension {}", value));
  // X509_add_ext stores a copy, so the original is freed here; -1 appends it after the extensions
  // already there.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer this makes a self-signed CA, and issuer_key must then be the certificate's own
// key. With one it makes an end certificate, for a TLS client or a server depending on `client`.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               bool client = false) {
  Cert cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates small clock differences, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  // Must come before the extensions, since the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The end certificates need this: their "keyid:always" copies the identifier from the issuer
    // and fails if it has none.
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
    // TLS peers check this usage against the role, so the client and server certificates cannot
    // stand in for each other.
    add_ext(cert.get(), issuer, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
    // Clients match the host against these names, and a numeric address needs an IP entry.
    if (!client) add_ext(cert.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  }
  // Comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) die("sign");
  return cert;
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating NUL, so it is copied by length before the
  // BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher and no password callback: the key is written unencrypted, so loading it asks for no
  // passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

FakeVaultResponse json_answer(int status, const boost::json::value& v) {
  return {status, boost::json::serialize(v)};
}

FakeVaultResponse error_answer(int status, const std::string& message) {
  return json_answer(status, boost::json::object{{"errors", boost::json::array{message.c_str()}}});
}

// A missing member and one that is not a string both read as empty, so callers need no separate
// type check.
std::string json_string(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}


}  // namespace

TestPki TestPki::create() {
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) die("key generation");
  // The CA comes first, as its certificate and key sign the other two. The serials 1, 2 and 3
  // differ because an issuer must not use one twice.
  Cert ca = make_cert(ca_key.get(), "taldrin test CA", nullptr, ca_key.get(), 1);
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
  Pkey client_key(EVP_EC_gen("P-256"));
  if (!client_key) die("key generation");
  Cert client = make_cert(client_key.get(), "taldrin-client", ca.get(), ca_key.get(), 3, true);
  // Filled by position with values of one type, so the compiler would not notice two swapped; keep
  // the order in step with the struct.
  return TestPki{cert_pem(ca.get()),        cert_pem(server.get()), key_pem(server_key.get()),
                 cert_pem(client.get()), key_pem(client_key.get())};
}

// The name is looked up as given, so it must be in lower case like the keys; an absent header
// reads as empty.
std::string FakeVaultRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// The server's identity is taken from pki_, so pki_ must be declared before server_ for the
// certificates to exist by then.
FakeVault::FakeVault()
    : pki_(TestPki::create()),
      server_(ServerOptions{.tls = ServerIdentity{pki_.server_cert_pem, pki_.server_key_pem},
                            .default_content_type = "application/json"},
              [this](const SeenRequest& seen) {
                FakeVaultResponse res = answer(FakeVaultRequest{
                    seen.method, seen.target, seen.headers, seen.body, seen.client_name});
                return Answer{res.status, std::move(res.body), std::move(res.headers)};
              }) {
  // This is key version 1. Version n sits at index n - 1, and each key is 32 bytes, the length
  // encrypt and decrypt read.
  key_versions_.emplace_back(32, '\0');
  secrets::random_bytes({reinterpret_cast<std::uint8_t*>(key_versions_.back().data()), 32});

}

FakeVault::~FakeVault() = default;

std::string FakeVault::address() const { return server_.url(); }

// Registers the token and writes the CA and token files the configuration points to. The directory
// must exist already, as ofstream does not create it.
secrets::TransitConfig FakeVault::token_config(const std::string& dir, const std::string& token) {
  add_token(token);
  // Port and token are part of the file names, so several vaults or tokens can share one
  // directory.
  const std::string stem = fmt::format("{}/vault-{}-{}", dir, server_.port(), token);
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // client opens it.
  std::ofstream(stem + ".ca.pem") << pki_.ca_pem;
  std::ofstream(stem + ".token") << token << "\n";
  secrets::TransitConfig c;
  c.address = address();
  c.key = "tenant-keys";
  c.ca_file = stem + ".ca.pem";
  c.auth.method = secrets::TransitAuth::Token{stem + ".token"};
  return c;
}

std::shared_ptr<secrets::TransitClient> FakeVault::token_client(const std::string& dir,
                                                                const std::string& token) {
  auto made = secrets::new_transit_client(token_config(dir, token));
  if (!made) die(made.error().text());
  return *made;
}

void FakeVault::add_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(token);
}
// Drops tokens issued by logins as well, but keeps the login credentials, so a client can log in
// again.
void FakeVault::revoke_all_tokens() {
  std::lock_guard lock(mutex_);
  tokens_.clear();
}
// A second call replaces the earlier pair.
void FakeVault::set_approle(std::string role_id, std::string secret_id) {
  std::lock_guard lock(mutex_);
  approle_.emplace(std::move(role_id), std::move(secret_id));
}
// Stored under the empty mount, which answer() falls back to for a mount with no login of its own.
void FakeVault::set_kubernetes(std::string role, std::string jwt) {
  std::lock_guard lock(mutex_);
  role_logins_[""] = {std::move(role), std::move(jwt)};
}
void FakeVault::set_role_login(std::string mount, std::string role, std::string jwt) {
  std::lock_guard lock(mutex_);
  role_logins_[std::move(mount)] = {std::move(role), std::move(jwt)};
}
// Returns the new version number, counted from 1: the first put to a path gives 1, the second 2.
// Older versions stay readable.
std::int64_t FakeVault::put_kv(const std::string& mount, const std::string& path,
                               std::map<std::string, std::string> data) {
  std::lock_guard lock(mutex_);
  auto& versions = kv_[mount][path];
  versions.push_back(std::move(data));
  return static_cast<std::int64_t>(versions.size());
}
// Hands over the CA that also signed the client certificate in pki_, so that certificate chains to
// it.
void FakeVault::request_client_certificates() { server_.request_client_certificates(pki_.ca_pem); }
// Takes raw JSON text, placed unquoted in the login answer, so a test can send a number, a string
// or null. Without a value the member is left out.
void FakeVault::set_lease_duration_json(std::optional<std::string> json) {
  std::lock_guard lock(mutex_);
  lease_json_ = std::move(json);
}
// Appends and keeps the old keys, so ciphertext made under version 1 still decrypts after new data
// is sealed under version 2.
void FakeVault::rotate_transit_key() {
  std::lock_guard lock(mutex_);
  key_versions_.emplace_back(32, '\0');
  secrets::random_bytes({reinterpret_cast<std::uint8_t*>(key_versions_.back().data()), 32});
}
std::int32_t FakeVault::latest_version() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int32_t>(key_versions_.size());
}
// Also raw JSON text: a string must bring its own quotes, while 5 makes the answer
// {"data":{"plaintext":5}}.
void FakeVault::set_decrypt_override(std::optional<std::string> plaintext_json) {
  std::lock_guard lock(mutex_);
  decrypt_override_ = std::move(plaintext_json);
}
void FakeVault::set_hook(
    std::function<std::optional<FakeVaultResponse>(const FakeVaultRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}
std::vector<FakeVaultRequest> FakeVault::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
// The recorded path is the whole request target with its query, so a request ending in
// "?version=2" is not counted for the suffix "/data/app".
std::size_t FakeVault::count(const std::string& suffix) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_)
    if (r.path.size() >= suffix.size() &&
        r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
      ++n;
  return n;
}
void FakeVault::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Called with the lock held; `path` follows "/v1/".
std::optional<FakeVaultResponse> FakeVault::answer_kv(const std::string& target,
                                                      const std::string& method) {
  // An empty result means this is not a KV read, and answer() goes on to the transit operations.
  if (method != "GET") return std::nullopt;
  std::string path = target, query;
  // The query is cut off before the secret's name is decoded, so an encoded '?' in the name stays
  // part of it.
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  // The text before the area is the mount and the text after it the secret: "kv/data/app/db" means
  // secret "app/db" in mount "kv".
  for (const char* area : {"/metadata/", "/data/"}) {
    const auto at = path.find(area);
    if (at == std::string::npos) continue;
    const auto mount_it = kv_.find(path.substr(0, at));
    if (mount_it == kv_.end()) return std::nullopt;
    const std::string secret = percent_decode(path.substr(at + std::strlen(area)));
    const auto found = mount_it->second.find(secret);
    if (found == mount_it->second.end()) return error_answer(404, "");
    const auto& versions = found->second;
    const auto current = static_cast<std::int64_t>(versions.size());
    if (std::string_view(area) == "/metadata/")
      return json_answer(200, {{"data", {{"current_version", current}, {"oldest_version", 1}}}});
    // Without a version parameter the latest is read. With two versions stored, version=1 reads
    // index 0 and version=3 gets a 404.
    std::int64_t wanted = current;
    if (query.starts_with("version=")) wanted = std::stoll(query.substr(8));
    if (wanted < 1 || wanted > current) return error_answer(404, "");
    boost::json::object data;
    for (const auto& [k, v] : versions[static_cast<std::size_t>(wanted - 1)]) data[k] = v;
    return json_answer(200, {{"data", {{"data", data}, {"metadata", {{"version", wanted}}}}}});
  }
  return std::nullopt;
}

FakeVaultResponse FakeVault::answer(const FakeVaultRequest& req) {
  std::function<std::optional<FakeVaultResponse>(const FakeVaultRequest&)> hook;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the hook runs, so requests the hook answers are counted too.
    requests_.push_back(req);
    // Copied so that it runs without the lock and may call the vault's own methods.
    hook = hook_;
  }
  if (hook)
    if (auto r = hook(req)) return *r;

  auto at = req.path.find("/v1/");
  if (at == std::string::npos) return error_answer(404, "no handler");
  // Skips the four characters of "/v1/", so "/v1/transit/encrypt/k" leaves "transit/encrypt/k".
  const std::string path = req.path.substr(at + 4);
  boost::json::object body;
  // An empty body, as a GET has, counts as an empty object; anything else must parse to a JSON
  // object.
  if (!req.body.empty()) {
    boost::system::error_code ec;
    auto v = boost::json::parse(req.body, ec);
    if (ec || !v.is_object()) return error_answer(400, "invalid JSON body");
    body = v.as_object();
  }

  std::lock_guard lock(mutex_);
  // Handled before the token check, because a client that logs in has no token yet. The body
  // decides the kind: role_id means AppRole, role means a login with a JWT.
  if (path.starts_with("auth/") && path.ends_with("/login") && req.method == "POST") {
    bool ok = false;
    if (body.contains("role_id"))
      ok = approle_ && json_string(body, "role_id") == approle_->first &&
           json_string(body, "secret_id") == approle_->second;
    else if (body.contains("role")) {
      // Takes off "auth/" (5 characters) and "/login" (6): "auth/kubernetes/login" leaves
      // "kubernetes".
      const std::string mount = path.substr(5, path.size() - 5 - 6);
      auto login = role_logins_.find(mount);
      if (login == role_logins_.end()) login = role_logins_.find("");
      ok = login != role_logins_.end() && json_string(body, "role") == login->second.first &&
           json_string(body, "jwt") == login->second.second;
    }
    if (!ok) return error_answer(400, "invalid credentials");
    // Numbered, so each login gets a token of its own and a test can tell a renewed login from the
    // first.
    const std::string token = fmt::format("hvs.issued-{}", ++issued_);
    tokens_.insert(token);
    // Put together as text because lease_json_ may hold any JSON fragment.
    std::string auth = fmt::format("{{\"client_token\":\"{}\",\"policies\":[\"transit\"]", token);
    if (lease_json_) auth += fmt::format(",\"lease_duration\":{}", *lease_json_);
    auth += "}";
    return {200, fmt::format("{{\"request_id\":\"x\",\"auth\":{}}}", auth)};
  }

  if (!tokens_.contains(req.header("x-vault-token"))) return error_answer(403, "permission denied");

  if (auto kv = answer_kv(path, req.method)) return *kv;

  // If no slash is found, slash + 1 wraps round to 0 and the second search fails as well; both
  // results are checked before substr uses them.
  auto slash = path.find('/');
  auto slash2 = path.find('/', slash + 1);
  if (slash == std::string::npos || slash2 == std::string::npos)
    return error_answer(404, "no handler");
  // Only the middle segment counts: "transit/encrypt/k" gives "encrypt". The mount and key name
  // are not compared, so all names share key_versions_.
  const std::string op = path.substr(slash + 1, slash2 - slash - 1);

  if (op == "keys" && req.method == "GET") {
    return json_answer(200, {{"data",
                              {{"latest_version", static_cast<std::int64_t>(key_versions_.size())},
                               {"type", "aes256-gcm96"}}}});
  }
  if (op == "encrypt" && req.method == "POST") {
    auto plain = td::core::base64_decode(json_string(body, "plaintext"));
    auto aad = td::core::base64_decode(json_string(body, "associated_data"));
    if (!plain || !aad) return error_answer(400, "invalid base64");
    // New data is sealed under the newest key, and the version in the ciphertext prefix tells
    // decrypt which one that was.
    secrets::KeyBytes key(std::span<const std::uint8_t, 32>(
        reinterpret_cast<const std::uint8_t*>(key_versions_.back().data()), 32));
    auto sealed = secrets::seal_aead(key, *aad, *plain);
    // The nonce goes in front of the ciphertext, and decrypt splits the two again at NONCE_SIZE.
    secrets::Bytes joined = sealed.nonce;
    joined.insert(joined.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    const std::string ciphertext =
        fmt::format("vault:v{}:{}", key_versions_.size(), td::core::base64_encode(joined));
    return json_answer(
        200, {{"data", {{"ciphertext", ciphertext}, {"key_version", key_versions_.size()}}}});
  }
  if (op == "decrypt" && req.method == "POST") {
    // The override answers before the ciphertext is looked at, so even a malformed one gets it.
    if (decrypt_override_)
      return {200, fmt::format("{{\"data\":{{\"plaintext\":{}}}}}", *decrypt_override_)};
    const std::string ciphertext = json_string(body, "ciphertext");
    auto aad = td::core::base64_decode(json_string(body, "associated_data"));
    if (!ciphertext.starts_with("vault:v") || !aad) return error_answer(400, "invalid ciphertext");
    // The version starts at 7, the length of "vault:v": in "vault:v12:..." the colon is at 9 and
    // the two characters between give 12.
    auto colon = ciphertext.find(':', 7);
    if (colon == std::string::npos) return error_answer(400, "invalid ciphertext");
    const int version = std::atoi(ciphertext.substr(7, colon - 7).c_str());
    // Keeps the index version - 1 inside key_versions_; text that is not a number reads as 0 and
    // is refused here.
    if (version < 1 || version > static_cast<int>(key_versions_.size()))
      return error_answer(400, "invalid key version");
    auto joined = td::core::base64_decode(std::string_view(ciphertext).substr(colon + 1));
    // Shorter input has no full nonce, and the subtraction of NONCE_SIZE below would wrap round.
    if (!joined || joined->size() < secrets::NONCE_SIZE)
      return error_answer(400, "invalid ciphertext");
    secrets::KeyBytes key(std::span<const std::uint8_t, 32>(
        reinterpret_cast<const std::uint8_t*>(key_versions_[version - 1].data()), 32));
    auto plain = secrets::open_aead(
        key, *aad, std::span(joined->data(), secrets::NONCE_SIZE),
        std::span(joined->data() + secrets::NONCE_SIZE, joined->size() - secrets::NONCE_SIZE));
    // Opening fails when the key, the associated data or the bytes differ from those used for
    // sealing.
    if (!plain) return error_answer(400, "cipher: message authentication failed");
    return json_answer(200, {{"data",
                              {{"plaintext", td::core::base64_encode(std::span<const std::uint8_t>(
                                                 plain->data(), plain->size()))}}}});
  }
  return error_answer(404, "no handler");
}

}  // namespace td::testing
