/*
 * Encrypts and decrypts byte strings with a key held in Vault's transit engine, over its HTTP API.
 * The encrypt, decrypt and latest_version calls go through request, which gets a token from
 * token() and tries once more after a 403. token() answers from a cache guarded by token_mutex_;
 * when that is empty or expired it reads a credential file and either uses its text as the token
 * or trades it for one through log_in. Credentials are carried in SecretText, and the JSON strings
 * holding a token or plaintext are overwritten once copied out.
 */
#include "td-secrets/transit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/encoding.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"
#include "td-secrets/decimal.hpp"

namespace td::secrets {
namespace {

// A token read from a file is used for five minutes before the file is read again, so a replaced
// file is picked up without a restart.
constexpr std::chrono::seconds TOKEN_FILE_LIFETIME{300};
// Used when a login answer has no usable lease_duration; it equals three quarters of a 300 second
// lease, the share log_in applies to real ones.
constexpr std::chrono::seconds DEFAULT_LEASE_LIFETIME{225};
// Bounds a huge lease so that the expiry instant stays representable.
constexpr std::int64_t MAX_LEASE_SECONDS = 10LL * 366 * 24 * 3600;

// Gives the errors made here one prefix, for example "vault transit: login: no client_token".
std::unexpected<SecretsError> transit_fail(std::string_view what) {
  return secrets_fail(SecretsError::other(fmt::format("vault transit: {}", what)));
}

// Reads a whole file into a buffer that is wiped when released.
SecretsResult<SecretText> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return transit_fail(fmt::format("{}: {}", path, std::strerror(errno)));
  SecretText text;
  struct stat st {};
  // The size is only a hint: reserving it keeps the text from being reallocated while it grows,
  // and the loop still reads to the end of the file if fstat fails or the file has changed size.
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    text.str().reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it before the message is built.
      const int err = errno;
      ::close(fd);
      secure_wipe(buf, sizeof buf);
      return transit_fail(fmt::format("{}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    text.append(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  // The stack buffer still holds the last piece of the file, and unlike SecretText it does not
  // wipe itself.
  secure_wipe(buf, sizeof buf);
  return text;
}

// A credential file: UTF-8 text without surrounding white space.
SecretsResult<SecretText> read_secret_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return text;
  if (!td::core::is_valid_utf8(text->view()))
    return transit_fail(fmt::format("{}: stream did not contain valid UTF-8", path));
  // Trimming drops the newline that editors leave at the end of a file, which would otherwise
  // become part of the credential. The result is a copy; the untrimmed text is wiped as it goes
  // out of scope.
  return SecretText(td::core::trim_white_space(text->view()));
}

// Appends "key":"escaped value" with room reserved up front, so the buffer
// holding a secret is never reallocated behind our back.
void append_member(SecretText& out, std::string_view key, std::string_view value) {
  std::string piece;
  piece.reserve(key.size() + 6 * value.size() + 8);
  // The buffer holds just the opening brace before the first member, so a size above 1 means that
  // a comma is needed.
  if (out.size() > 1) piece.push_back(',');
  td::core::append_json_string(piece, key);
  piece.push_back(':');
  td::core::append_json_string(piece, value);
  // The extra 2 leave room for the closing brace, so json_object's last append does not move the
  // buffer either.
  out.str().reserve(out.size() + piece.size() + 2);
  out.append(piece);
  secure_wipe(piece);
}

// Builds a flat object of string members in the given order, such as {"role":"r","jwt":"j"}. It is
// written by hand so that the whole body sits in a buffer that wipes itself.
SecretText json_object(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  SecretText out;
  out.append("{");
  for (const auto& [k, v] : members) append_member(out, k, v);
  out.append("}");
  return out;
}

// Walks down nested objects, one key per level, and gives null as soon as a level is not an object
// or lacks the key. The pointer leads into doc and is valid only while doc lives unchanged.
boost::json::value* find_path(boost::json::value& doc,
                              std::initializer_list<std::string_view> keys) {
  boost::json::value* at = &doc;
  for (std::string_view k : keys) {
    auto* obj = at->if_object();
    if (obj == nullptr) return nullptr;
    at = obj->if_contains(k);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Accepts null and values that are not strings, so callers can pass a find_path result without
// checking it. The string keeps its length and holds zeros afterwards, so it must be copied out
// first.
void wipe_json_string(boost::json::value* v) {
  if (v != nullptr && v->is_string()) {
    auto& s = v->get_string();
    secure_wipe(s.data(), s.size());
  }
}

}  // namespace

SecretsResult<void> check_transit_address(std::string_view address) {
  if (address.substr(0, 8) != "https://")
    return secrets_fail(SecretsError::other("secrets.transit.address must be an https:// URL"));
  return {};
}

TransitClient::TransitClient(TransitConfig config, core::HttpClient http, TransitClock clock)
    : config_(std::move(config)), http_(std::move(http)), clock_(std::move(clock)) {
  // Callers may pass an empty clock to get the steady one, which does not jump when the system
  // time is set; a test can pass its own to move past an expiry.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

TransitClient::~TransitClient() = default;

// Trailing slashes of the address are dropped, so that it can be configured with or without them
// and the result still has a single slash before "v1".
std::string TransitClient::url(std::string_view path) const {
  std::string_view base = config_.address;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/v1/{}", base, path);
}

void TransitClient::store_token(const SecretText& token, std::chrono::seconds lifetime) {
  // The clock is read before the lock is taken, so the mutex covers only the change of the cached
  // token.
  const auto expiry = clock_() + lifetime;
  std::lock_guard lock(token_mutex_);
  // Assigning wipes the token it replaces.
  cached_token_ = CachedToken{token, expiry};
}

void TransitClient::clear_token() {
  std::lock_guard lock(token_mutex_);
  cached_token_.reset();
}

// Posts the credential to the login endpoint of the given mount, caches the token from the answer
// and returns it. body is a view, so the caller's buffer must live until this returns.
SecretsResult<SecretText> TransitClient::log_in(std::string_view mount, std::string_view body) {
  const std::string login_url = url(fmt::format("auth/{}/login", mount));
  core::HttpRequest req;
  req.method = "POST";
  req.url = login_url;
  req.body = body;
  req.headers.push_back({"Content-Type", "application/json"});
  if (config_.namespace_) req.headers.push_back({"X-Vault-Namespace", *config_.namespace_});
  auto answer = http_.send(req);
  if (!answer) return transit_fail(answer.error().message);
  if (answer->status < 200 || answer->status > 299)
    return transit_fail(fmt::format("login: HTTP {}", core::http_status_text(answer->status)));
  auto doc = td::core::read_json(answer->body.view());
  if (!doc) return transit_fail(doc.error().message());
  boost::json::value* token_value = find_path(*doc, {"auth", "client_token"});
  if (token_value == nullptr || !token_value->is_string()) {
    // Wipes a token_value only if it is a string, so here it does nothing; the call simply keeps
    // this exit like the one below.
    wipe_json_string(token_value);
    return transit_fail("login: no client_token");
  }
  SecretText token(std::string_view(token_value->get_string()));
  wipe_json_string(token_value);

  std::chrono::seconds lifetime = DEFAULT_LEASE_LIFETIME;
  if (boost::json::value* lease = find_path(*doc, {"auth", "lease_duration"})) {
    if (lease->is_int64() && lease->get_int64() >= 0) {
      // Renewing after three quarters of the lease leaves a margin before Vault ends it: 3600
      // seconds give 2700. The cap comes before the multiplication, so 3 * n cannot overflow. A
      // lease of 0 gives a token that is expired at once, and the next call logs in again.
      const std::int64_t n = std::min(lease->get_int64(), MAX_LEASE_SECONDS);
      lifetime = std::chrono::seconds(3 * n / 4);
    } else if (lease->is_uint64()) {
      // Boost.JSON uses the unsigned kind for numbers too large for int64, so such a lease is far
      // above the cap and gets the capped lifetime.
      lifetime = std::chrono::seconds(3 * MAX_LEASE_SECONDS / 4);
    }
  }
  store_token(token, lifetime);
  return token;
}

SecretsResult<SecretText> TransitClient::token() {
  {
    // Hands out a copy made under the lock, so another thread may clear or replace the cached
    // token meanwhile. The block ends before any file is read or login sent: store_token takes the
    // same mutex, and a slow login must not hold up others. Two threads that find the token
    // expired may therefore both log in, and the later store stays.
    std::lock_guard lock(token_mutex_);
    if (cached_token_ && clock_() < cached_token_->expiry) return cached_token_->token;
  }
  // The compiler picks one branch for each authentication method: a token file is used directly,
  // while a role's secret id or a JWT goes through log_in. The credential file is read anew each
  // time, so a rotated one takes effect at the next login.
  return std::visit(
      [&](const auto& auth) -> SecretsResult<SecretText> {
        using A = std::decay_t<decltype(auth)>;
        if constexpr (std::is_same_v<A, TransitAuth::Token>) {
          auto text = read_secret_file(auth.token_file.string());
          if (!text) return text;
          store_token(*text, TOKEN_FILE_LIFETIME);
          return text;
        } else if constexpr (std::is_same_v<A, TransitAuth::AppRole>) {
          auto secret_id = read_secret_file(auth.secret_id_file.string());
          if (!secret_id) return secrets_fail(std::move(secret_id.error()));
          SecretText body =
              json_object({{"role_id", auth.role_id}, {"secret_id", secret_id->view()}});
          // The request body now has its own copy, so the original need not stay in memory during
          // the login round trip.
          secret_id->wipe();
          return log_in(auth.mount, body.view());
        } else {
          auto jwt = read_secret_file(auth.jwt_file.string());
          if (!jwt) return secrets_fail(std::move(jwt.error()));
          SecretText body = json_object({{"role", auth.role}, {"jwt", jwt->view()}});
          jwt->wipe();
          return log_in(auth.mount, body.view());
        }
      },
      config_.auth.method);
}

// Sends one call with the current token and returns the parsed answer of a 2xx status; other
// statuses become an error naming the path and status. The path is relative to "/v1/", and body
// may be absent, in which case no Content-Type is sent.
SecretsResult<boost::json::value> TransitClient::request(std::string_view method,
                                                         std::string_view path,
                                                         std::optional<std::string_view> body) {
  const std::string request_url = url(path);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto tok = token();
    if (!tok) return secrets_fail(std::move(tok.error()));
    core::HttpRequest req;
    req.method = method;
    req.url = request_url;
    req.headers.push_back({"X-Vault-Token", tok->view()});
    if (config_.namespace_) req.headers.push_back({"X-Vault-Namespace", *config_.namespace_});
    if (body) {
      req.headers.push_back({"Content-Type", "application/json"});
      req.body = *body;
    }
    auto answer = http_.send(req);
    if (!answer) return transit_fail(answer.error().message);
    // Only the first 403 leads to a retry. A second one, now with a new token, falls through to
    // the error below, so a real lack of permission ends after two requests.
    if (answer->status == 403 && attempt == 0) {
      // The token may have been revoked or expired early: forget it and
      // try once more with a new one.
      clear_token();
      continue;
    }
    if (answer->status >= 200 && answer->status <= 299) {
      auto doc = td::core::read_json(answer->body.view());
      if (!doc) return transit_fail(doc.error().message());
      return std::move(*doc);
    }
    return transit_fail(fmt::format("{}: HTTP {}", path, core::http_status_text(answer->status)));
  }
  return transit_fail("unreachable");  // the loop always returns
}

// Both inputs travel as base64 inside JSON. The ciphertext comes back as Vault's own text, whose
// "vault:v" prefix vault_transit_key_version reads; decrypt needs it unchanged, together with the
// same associated data.
SecretsResult<std::string> TransitClient::encrypt(std::span<const std::uint8_t> plaintext,
                                                  std::span<const std::uint8_t> associated_data) {
  std::string plain64 = td::core::base64_encode(plaintext);
  const std::string aad64 = td::core::base64_encode(associated_data);
  SecretText body = json_object({{"plaintext", plain64}, {"associated_data", aad64}});
  // json_object has copied the encoded plaintext into a buffer that wipes itself, so this ordinary
  // string can be cleared before the request goes out.
  secure_wipe(plain64);
  auto doc = request("POST", fmt::format("{}/encrypt/{}", config_.mount, config_.key), body.view());
  if (!doc) return secrets_fail(std::move(doc.error()));
  boost::json::value* ciphertext = find_path(*doc, {"data", "ciphertext"});
  if (ciphertext == nullptr || !ciphertext->is_string())
    return transit_fail("encrypt: no ciphertext");
  return std::string(ciphertext->get_string());
}

SecretsResult<SecretBytes> TransitClient::decrypt(std::string_view ciphertext,
                                                  std::span<const std::uint8_t> associated_data) {
  const std::string aad64 = td::core::base64_encode(associated_data);
  SecretText body = json_object({{"ciphertext", ciphertext}, {"associated_data", aad64}});
  auto doc = request("POST", fmt::format("{}/decrypt/{}", config_.mount, config_.key), body.view());
  if (!doc) return secrets_fail(std::move(doc.error()));
  boost::json::value* plain64 = find_path(*doc, {"data", "plaintext"});
  if (plain64 == nullptr || !plain64->is_string()) {
    wipe_json_string(plain64);
    // A successful answer without usable plaintext counts as a failed decryption, while network
    // errors and refusing statuses keep the transit error that request made.
    return secrets_fail(SecretsError::decrypt());
  }
  auto decoded = td::core::base64_decode(std::string_view(plain64->get_string()));
  wipe_json_string(plain64);
  if (!decoded) return secrets_fail(SecretsError::decrypt());
  SecretBytes plaintext(decoded->begin(), decoded->end());
  // base64_decode returns an ordinary buffer, so it is cleared by hand after the copy into
  // SecretBytes.
  secure_wipe(decoded->data(), decoded->size());
  return plaintext;
}

SecretsResult<std::int32_t> TransitClient::latest_version() {
  auto doc = request("GET", fmt::format("{}/keys/{}", config_.mount, config_.key), std::nullopt);
  if (!doc) return secrets_fail(std::move(doc.error()));
  boost::json::value* latest = find_path(*doc, {"data", "latest_version"});
  if (latest == nullptr || !latest->is_int64()) return transit_fail("no latest_version");
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(latest->get_int64()));
}

// Fails at once if a configured CA file cannot be read or the HTTP client cannot be created. Vault
// itself is not contacted here; the first login happens with the first request.
SecretsResult<std::shared_ptr<TransitClient>> new_transit_client(TransitConfig config,
                                                                 TransitClock clock) {
  core::HttpClientOptions options;
  options.timeout = std::chrono::seconds(10);
  // Vault is reached through the environment's proxy when it names one
  // (a proxy tunnels https, so it sees no token; plain http it would).
  options.proxy = core::HttpProxy::environment;
  if (config.ca_file) {
    auto pem = read_file(config.ca_file->string());
    if (!pem) return secrets_fail(std::move(pem.error()));
    options.extra_ca_pem = std::string(pem->view());
    // A bundle without certificates adds nothing.
    options.ca_pem_may_hold_no_certificate = true;
  }
  auto http = core::HttpClient::create(std::move(options));
  if (!http) return transit_fail(http.error().message);
  return std::make_shared<TransitClient>(std::move(config), std::move(*http), std::move(clock));
}

SecretsResult<std::string> vault_transit_encrypt(TransitClient& client,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<const std::uint8_t> associated_data) {
  return client.encrypt(plaintext, associated_data);
}

SecretsResult<SecretBytes> vault_transit_decrypt(TransitClient& client, std::string_view ciphertext,
                                                 std::span<const std::uint8_t> associated_data) {
  return client.decrypt(ciphertext, associated_data);
}

SecretsResult<std::int32_t> vault_transit_latest_version(TransitClient& client) {
  return client.latest_version();
}

// Reads the key version from the text alone, without asking Vault: "vault:v12:abc" leaves "12:abc"
// after the prefix, is cut at the colon to "12" and gives 12. Text with another prefix gives
// nullopt.
std::optional<std::int32_t> vault_transit_key_version(std::string_view ciphertext) {
  constexpr std::string_view prefix = "vault:v";
  if (!ciphertext.starts_with(prefix)) return std::nullopt;
  std::string_view rest = ciphertext.substr(prefix.size());
  // Without a second colon find returns npos, and substr then keeps the whole rest for the number
  // parser to judge.
  rest = rest.substr(0, rest.find(':'));
  return parse_decimal_i32(rest);
}

}  // namespace td::secrets
