#include "testing/fake_vault.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/json.hpp>

#include "td-core/encoding.hpp"
#include "td-core/http_client.hpp"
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

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) die(fmt::format("extension {}", value));
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               bool client = false) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), issuer, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
    if (!client) add_ext(cert.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) die("sign");
  return cert;
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

FakeVaultResponse json_answer(int status, const boost::json::value& v) {
  return {status, boost::json::serialize(v)};
}

FakeVaultResponse error_answer(int status, const std::string& message) {
  return json_answer(status, boost::json::object{{"errors", boost::json::array{message.c_str()}}});
}

std::string json_string(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

TestPki TestPki::create() {
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) die("key generation");
  Cert ca = make_cert(ca_key.get(), "taldrin test CA", nullptr, ca_key.get(), 1);
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
  Pkey client_key(EVP_EC_gen("P-256"));
  if (!client_key) die("key generation");
  Cert client = make_cert(client_key.get(), "taldrin-client", ca.get(), ca_key.get(), 3, true);
  return TestPki{cert_pem(ca.get()),        cert_pem(server.get()), key_pem(server_key.get()),
                 cert_pem(client.get()), key_pem(client_key.get())};
}

std::string FakeVaultRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

FakeVault::FakeVault() : pki_(TestPki::create()) {
  // A client that gave up (time-out) must not kill the test with SIGPIPE
  // when the answer is written.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) die("SSL_CTX_new");
  ssl_ctx_ = ctx;
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pki_.server_cert_pem.data(), static_cast<int>(pki_.server_cert_pem.size())),
        &BIO_free);
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<BIO, decltype(&BIO_free)> kbio(
        BIO_new_mem_buf(pki_.server_key_pem.data(), static_cast<int>(pki_.server_key_pem.size())),
        &BIO_free);
    Pkey key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
      die("server certificate");
  }
  key_versions_.emplace_back(32, '\0');
  secrets::random_bytes({reinterpret_cast<std::uint8_t*>(key_versions_.back().data()), 32});

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(listen_fd_, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

FakeVault::~FakeVault() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string FakeVault::address() const { return fmt::format("https://127.0.0.1:{}", port_); }

secrets::TransitConfig FakeVault::token_config(const std::string& dir, const std::string& token) {
  add_token(token);
  const std::string stem = fmt::format("{}/vault-{}-{}", dir, port_, token);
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
void FakeVault::revoke_all_tokens() {
  std::lock_guard lock(mutex_);
  tokens_.clear();
}
void FakeVault::set_approle(std::string role_id, std::string secret_id) {
  std::lock_guard lock(mutex_);
  approle_.emplace(std::move(role_id), std::move(secret_id));
}
void FakeVault::set_kubernetes(std::string role, std::string jwt) {
  std::lock_guard lock(mutex_);
  role_logins_[""] = {std::move(role), std::move(jwt)};
}
void FakeVault::set_role_login(std::string mount, std::string role, std::string jwt) {
  std::lock_guard lock(mutex_);
  role_logins_[std::move(mount)] = {std::move(role), std::move(jwt)};
}
std::int64_t FakeVault::put_kv(const std::string& mount, const std::string& path,
                               std::map<std::string, std::string> data) {
  std::lock_guard lock(mutex_);
  auto& versions = kv_[mount][path];
  versions.push_back(std::move(data));
  return static_cast<std::int64_t>(versions.size());
}
void FakeVault::request_client_certificates() {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx_);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pki_.ca_pem.data(), static_cast<int>(pki_.ca_pem.size())), &BIO_free);
  Cert ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!ca || X509_STORE_add_cert(store, ca.get()) != 1) die("client CA");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  // Clients resume sessions; a server that asks for certificates needs a
  // context for them.
  static const unsigned char context[] = "fake-vault";
  SSL_CTX_set_session_id_context(ctx, context, sizeof context - 1);
}
void FakeVault::set_lease_duration_json(std::optional<std::string> json) {
  std::lock_guard lock(mutex_);
  lease_json_ = std::move(json);
}
void FakeVault::rotate_transit_key() {
  std::lock_guard lock(mutex_);
  key_versions_.emplace_back(32, '\0');
  secrets::random_bytes({reinterpret_cast<std::uint8_t*>(key_versions_.back().data()), 32});
}
std::int32_t FakeVault::latest_version() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int32_t>(key_versions_.size());
}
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

void FakeVault::serve() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { handle_connection(fd); });
  }
}

void FakeVault::handle_connection(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  auto finish = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    return;
  }
  std::string data;
  char buf[4096];
  std::size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return finish();
    data.append(buf, static_cast<std::size_t>(n));
  }
  FakeVaultRequest req;
  if (X509* peer = SSL_get1_peer_certificate(ssl)) {
    if (SSL_get_verify_result(ssl) == X509_V_OK) {
      char name[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
      req.client_name = name;
    }
    X509_free(peer);
  }
  std::string_view head(data.data(), header_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  req.method = std::string(request_line.substr(0, sp1));
  req.path = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
  }
  std::size_t length = 0;
  if (auto cl = req.headers.find("content-length"); cl != req.headers.end())
    length = std::stoul(cl->second);
  req.body = data.substr(header_end + 4);
  while (req.body.size() < length) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return finish();
    req.body.append(buf, static_cast<std::size_t>(n));
  }

  FakeVaultResponse res = answer(req);
  std::string extra;
  for (const auto& [name, value] : res.headers) extra += fmt::format("{}: {}\r\n", name, value);
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}"
      "Connection: close\r\n\r\n{}",
      core::http_status_text(res.status), res.body.size(), extra, res.body);
  SSL_write(ssl, out.data(), static_cast<int>(out.size()));
  finish();
}

// Called with the lock held; `path` follows "/v1/".
std::optional<FakeVaultResponse> FakeVault::answer_kv(const std::string& target,
                                                      const std::string& method) {
  if (method != "GET") return std::nullopt;
  std::string path = target, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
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
    requests_.push_back(req);
    hook = hook_;
  }
  if (hook)
    if (auto r = hook(req)) return *r;

  auto at = req.path.find("/v1/");
  if (at == std::string::npos) return error_answer(404, "no handler");
  const std::string path = req.path.substr(at + 4);
  boost::json::object body;
  if (!req.body.empty()) {
    boost::system::error_code ec;
    auto v = boost::json::parse(req.body, ec);
    if (ec || !v.is_object()) return error_answer(400, "invalid JSON body");
    body = v.as_object();
  }

  std::lock_guard lock(mutex_);
  if (path.starts_with("auth/") && path.ends_with("/login") && req.method == "POST") {
    bool ok = false;
    if (body.contains("role_id"))
      ok = approle_ && json_string(body, "role_id") == approle_->first &&
           json_string(body, "secret_id") == approle_->second;
    else if (body.contains("role")) {
      const std::string mount = path.substr(5, path.size() - 5 - 6);
      auto login = role_logins_.find(mount);
      if (login == role_logins_.end()) login = role_logins_.find("");
      ok = login != role_logins_.end() && json_string(body, "role") == login->second.first &&
           json_string(body, "jwt") == login->second.second;
    }
    if (!ok) return error_answer(400, "invalid credentials");
    const std::string token = fmt::format("hvs.issued-{}", ++issued_);
    tokens_.insert(token);
    std::string auth = fmt::format("{{\"client_token\":\"{}\",\"policies\":[\"transit\"]", token);
    if (lease_json_) auth += fmt::format(",\"lease_duration\":{}", *lease_json_);
    auth += "}";
    return {200, fmt::format("{{\"request_id\":\"x\",\"auth\":{}}}", auth)};
  }

  if (!tokens_.contains(req.header("x-vault-token"))) return error_answer(403, "permission denied");

  if (auto kv = answer_kv(path, req.method)) return *kv;

  auto slash = path.find('/');
  auto slash2 = path.find('/', slash + 1);
  if (slash == std::string::npos || slash2 == std::string::npos)
    return error_answer(404, "no handler");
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
    secrets::KeyBytes key(std::span<const std::uint8_t, 32>(
        reinterpret_cast<const std::uint8_t*>(key_versions_.back().data()), 32));
    auto sealed = secrets::seal_aead(key, *aad, *plain);
    secrets::Bytes joined = sealed.nonce;
    joined.insert(joined.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    const std::string ciphertext =
        fmt::format("vault:v{}:{}", key_versions_.size(), td::core::base64_encode(joined));
    return json_answer(
        200, {{"data", {{"ciphertext", ciphertext}, {"key_version", key_versions_.size()}}}});
  }
  if (op == "decrypt" && req.method == "POST") {
    if (decrypt_override_)
      return {200, fmt::format("{{\"data\":{{\"plaintext\":{}}}}}", *decrypt_override_)};
    const std::string ciphertext = json_string(body, "ciphertext");
    auto aad = td::core::base64_decode(json_string(body, "associated_data"));
    if (!ciphertext.starts_with("vault:v") || !aad) return error_answer(400, "invalid ciphertext");
    auto colon = ciphertext.find(':', 7);
    if (colon == std::string::npos) return error_answer(400, "invalid ciphertext");
    const int version = std::atoi(ciphertext.substr(7, colon - 7).c_str());
    if (version < 1 || version > static_cast<int>(key_versions_.size()))
      return error_answer(400, "invalid key version");
    auto joined = td::core::base64_decode(std::string_view(ciphertext).substr(colon + 1));
    if (!joined || joined->size() < secrets::NONCE_SIZE)
      return error_answer(400, "invalid ciphertext");
    secrets::KeyBytes key(std::span<const std::uint8_t, 32>(
        reinterpret_cast<const std::uint8_t*>(key_versions_[version - 1].data()), 32));
    auto plain = secrets::open_aead(
        key, *aad, std::span(joined->data(), secrets::NONCE_SIZE),
        std::span(joined->data() + secrets::NONCE_SIZE, joined->size() - secrets::NONCE_SIZE));
    if (!plain) return error_answer(400, "cipher: message authentication failed");
    return json_answer(200, {{"data",
                              {{"plaintext", td::core::base64_encode(std::span<const std::uint8_t>(
                                                 plain->data(), plain->size()))}}}});
  }
  return error_answer(404, "no handler");
}

}  // namespace td::testing
