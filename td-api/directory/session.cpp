/*
 * Opens, binds and searches an LDAP directory through blocking OpenLDAP calls, and turns their
 * failures into DirectoryError values. connect checks the URL and the CA text, sets the handle's
 * options, makes the connection, checks the peer's address, starts TLS where asked and binds last;
 * the steps build on one another, so their order matters. The session then owns the handle, which
 * bind and search share, so a bind changes what later searches may see. search runs page by page,
 * each answer's cookie going into the next request.
 */
#include "td-api/directory/session.hpp"

#include <array>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include <lber.h>
#include <ldap.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "td-api/config/egress.hpp"
#include "td-core/log.hpp"

namespace td::api::directory {

namespace {

std::unexpected<DirectoryError> unreachable(std::string message) {
  return std::unexpected(DirectoryError{true, std::move(message)});
}
std::unexpected<DirectoryError> settings_error(std::string message) {
  return std::unexpected(DirectoryError{false, std::move(message)});
}

// Whole seconds are split off because tv_usec has to stay below one million: 1500 ms gives 1 s and
// 500000 µs, 300 ms gives 0 s and 300000 µs.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// The library writes to sockets with plain write(): a server that closed
// its end would raise SIGPIPE and end the process. The signal is blocked on
// this thread for the duration of a call, and one it raised is taken back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the call is not this guard's to take back, so the state is
    // read before the guarded call can raise one.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  // Guards nest, as when connect calls bind. The inner one restores a mask that still blocks
  // SIGPIPE, and a signal the outer call raised earlier counts as was_pending_ inside, so it is
  // left for the outer guard to take.
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      // The zero time-out takes the signal without waiting. This has to happen before the mask is
      // restored, since unblocking a pending SIGPIPE would deliver it.
      const timespec zero{0, 0};
      sigtimedwait(&pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

// The option hands over an allocated string, or null when there is no message, so it is copied and
// freed here. The text describes the handle's latest operation: read it right after the call that
// failed.
std::string diagnostic(LDAP* ld) {
  char* text = nullptr;
  ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
  std::string out = text != nullptr ? text : "";
  if (text != nullptr) ldap_memfree(text);
  return out;
}

// The library's text for a result code, followed by the server's or the
// library's diagnostic when there is one.
std::string result_text(int code, std::string_view detail) {
  std::string out = ldap_err2string(code);
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

// An operation that found the connection gone (the server closed it, or
// the network failed under it) tells the log as well as its caller.
void note_lost_connection(int code, const std::string& text) {
  if (code != LDAP_SERVER_DOWN && code != LDAP_CONNECT_ERROR) return;
  static const log::Logger logger("td_api::directory");
  logger.warn("LDAP connection error: " + text);
}

// Takes the newest error and then empties the thread's queue, so that a leftover entry is not
// mistaken for the failure of a later OpenSSL call.
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unreadable PEM";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unreadable PEM";
}

// Checks that the PEM text holds certificates and nothing unreadable.
Result<void, DirectoryError> check_ca_pem(const std::string& pem) {
  ERR_clear_error();
  // The BIO reads pem in place without copying it, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  int count = 0;
  while (true) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    X509_free(cert);
    ++count;
  }
  const unsigned long last = ERR_peek_last_error();
  // The read loop ends with an error even on good input: with two certificates, the third read
  // reports "no start line" while count is 2, and that is the normal end. The same error with
  // count 0 means there was no PEM at all, and a damaged block leaves a different error, which
  // fails even after good certificates.
  const bool clean_end =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (last != 0 && !(clean_end && count > 0)) return settings_error("ca_pem: " + openssl_reason());
  ERR_clear_error();
  if (count == 0) return settings_error("ca_pem: no certificate found");
  return {};
}

// The library reads trust roots only from files: the PEM goes to a private
// file that lives until the TLS context has read it.
class TempPemFile {
 public:
  static Result<TempPemFile, DirectoryError> write(const std::string& pem) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string path = (dir / "td-ldap-ca-XXXXXX").string();
    // mkstemp writes the chosen name over the X's in path, hence the mutable string, and creates
    // the file for its owner only.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return settings_error("ca_pem: cannot write the trust roots");
    // Taking ownership before the first write means that a failed write also removes the file.
    TempPemFile file(path);
    std::size_t done = 0;
    // write may take fewer bytes than asked for; done marks where the next round goes on.
    while (done < pem.size()) {
      const ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
      if (n <= 0) {
        ::close(fd);
        return settings_error("ca_pem: cannot write the trust roots");
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return file;
  }
  // The source is emptied explicitly, so that only the last owner unlinks the file. A plain string
  // move does not promise an empty source.
  TempPemFile(TempPemFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempPemFile& operator=(TempPemFile&&) = delete;
  ~TempPemFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempPemFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The scheme and authority of an LDAP URL, which are all a connection
// uses: the base DN, attributes, scope and filter after them are not.
std::string connect_url(const std::string& url) {
  const auto authority = url.find("://");
  if (authority == std::string::npos) return url;
  return url.substr(0, url.find_first_of("/?", authority + 3));
}

// One URL (the library also takes lists separated by blanks or commas),
// of scheme ldap or ldaps, with a host. A comma after the host belongs to
// the URL's base DN.
bool valid_url(const std::string& url) {
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20) return false;
  if (connect_url(url).find(',') != std::string::npos) return false;
  LDAPURLDesc* desc = nullptr;
  if (ldap_url_parse(url.c_str(), &desc) != LDAP_URL_SUCCESS) return false;
  // scheme points into desc, so ok has to be worked out before desc is freed.
  const std::string_view scheme = desc->lud_scheme != nullptr ? desc->lud_scheme : "";
  const bool ok = desc->lud_host != nullptr && desc->lud_host[0] != '\0' &&
                  (scheme == "ldap" || scheme == "ldaps");
  ldap_free_urldesc(desc);
  return ok;
}

bool is_ldaps(const std::string& url) { return url.starts_with("ldaps://"); }

std::string url_host(const std::string& url) {
  LDAPURLDesc* desc = nullptr;
  if (ldap_url_parse(url.c_str(), &desc) != LDAP_URL_SUCCESS) return {};
  std::string host = desc->lud_host != nullptr ? desc->lud_host : "";
  ldap_free_urldesc(desc);
  return host;
}

// The address at the other end of the session's socket.
std::optional<IpAddress> peer_address(LDAP* ld) {
  // Each failure ends in nullopt, which connect treats as a refusal when there is a deny list to
  // check.
  int fd = -1;
  if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) return std::nullopt;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return IpAddress::v4(b);
  }
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return IpAddress::v6(b);
  }
  return std::nullopt;
}

int ldap_scope(SearchScope scope) {
  switch (scope) {
    case SearchScope::base: return LDAP_SCOPE_BASE;
    case SearchScope::one_level: return LDAP_SCOPE_ONELEVEL;
    case SearchScope::subtree: break;
  }
  return LDAP_SCOPE_SUBTREE;
}

SearchEntry read_entry(LDAP* ld, LDAPMessage* message) {
  SearchEntry entry;
  if (char* dn = ldap_get_dn(ld, message)) {
    entry.dn = dn;
    ldap_memfree(dn);
  }
  BerElement* ber = nullptr;
  for (char* attr = ldap_first_attribute(ld, message, &ber); attr != nullptr;
       attr = ldap_next_attribute(ld, message, ber)) {
    std::vector<std::string> values;
    // The length-carrying call keeps binary values whole, NUL bytes included. An attribute without
    // values is still added, with an empty list.
    if (berval** vals = ldap_get_values_len(ld, message, attr)) {
      for (berval** v = vals; *v != nullptr; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
      ldap_value_free_len(vals);
    }
    add_attribute(entry, attr, std::move(values));
    ldap_memfree(attr);
  }
  // The 0 frees the cursor but not the buffer behind it, which belongs to the message.
  if (ber != nullptr) ber_free(ber, 0);
  return entry;
}

}  // namespace

std::string DirectoryError::text() const {
  return unreachable ? "directory unreachable or refused: " + message : message;
}

struct DirectorySession::Handle {
  LDAP* ld = nullptr;
  std::chrono::milliseconds operation_timeout{30'000};
  // Unbinding writes to the socket before closing it, so a server that has hung up could raise
  // SIGPIPE here too. ld is null when ldap_initialize failed.
  ~Handle() {
    if (ld != nullptr) {
      SigpipeGuard guard;
      ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
  }
};

// The special members are defined here because the header only declares Handle, and destroying it
// needs the full type. A moved-from session has a null handle_, which bind and search dereference:
// only assign to it or destroy it.
DirectorySession::DirectorySession(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
DirectorySession::DirectorySession(DirectorySession&&) noexcept = default;
DirectorySession& DirectorySession::operator=(DirectorySession&&) noexcept = default;
DirectorySession::~DirectorySession() = default;

Result<DirectorySession, DirectoryError> DirectorySession::connect(
    const DirectoryTarget& target, const std::optional<core::WipedText>& password) {
  if (!valid_url(target.url))
    return settings_error("url is one ldap:// or ldaps:// URL with a host");
  if (target.ca_pem) {
    if (auto checked = check_ca_pem(*target.ca_pem); !checked)
      return std::unexpected(checked.error());
  }
  SigpipeGuard guard;
  auto handle = std::make_unique<Handle>();
  handle->operation_timeout = target.operation_timeout;
  // This only prepares the handle and does not contact the server, so the options set below are in
  // place when ldap_connect runs.
  if (const int rc = ldap_initialize(&handle->ld, connect_url(target.url).c_str());
      rc != LDAP_SUCCESS) {
    handle->ld = nullptr;
    return unreachable(result_text(rc, {}));
  }
  LDAP* ld = handle->ld;
  const int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  const timeval connect_tv = to_timeval(target.connect_timeout);
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect_tv);
  // This bounds the synchronous calls, StartTLS and bind; search passes its own time-out for each
  // page.
  const timeval op_tv = to_timeval(target.operation_timeout);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &op_tv);

  // The TLS options are only stored on the handle. LDAP_OPT_X_TLS_NEWCTX builds the context from
  // them, so it has to come after the last of them.
  const int demand = LDAP_OPT_X_TLS_DEMAND;
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  const int tls12 = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &tls12);
  std::optional<TempPemFile> roots;
  if (target.ca_pem) {
    auto file = TempPemFile::write(*target.ca_pem);
    if (!file) return std::unexpected(file.error());
    roots.emplace(std::move(*file));
    // Clears a CA directory that the library's own configuration may have set, so that it adds no
    // roots to those of ca_pem.
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTDIR, nullptr);
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, roots->path().c_str());
  }
  const int is_server = 0;
  if (const int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server); rc != LDAP_SUCCESS) {
    const std::string detail = diagnostic(ld);
    if (target.ca_pem) return settings_error("ca_pem: " + result_text(rc, detail));
    return unreachable(result_text(rc, detail));
  }
  roots.reset();

  // Connect first, so that an unreachable server or a refused certificate
  // shows here, and so that the peer is known before anything else is sent.
  if (const int rc = ldap_connect(ld); rc != LDAP_SUCCESS)
    return unreachable(result_text(rc, diagnostic(ld)));
  // Without a deny list the peer is not looked up. With one, an address that cannot be read is
  // refused, because it cannot be compared.
  if (!target.egress_deny.empty()) {
    const auto peer = peer_address(ld);
    if (!peer) return unreachable("the directory's address cannot be read");
    const std::vector<IpAddress> seen{*peer};
    if (auto allowed = check_egress_addresses(url_host(target.url), seen, target.egress_deny);
        !allowed)
      return std::unexpected(DirectoryError{false, allowed.error().message, true});
  }

  if (target.start_tls && !is_ldaps(target.url)) {
    if (const int rc = ldap_start_tls_s(ld, nullptr, nullptr); rc != LDAP_SUCCESS)
      return unreachable(result_text(rc, diagnostic(ld)));
  }

  // From here the session owns the handle, so a failed bind below closes the connection on return.
  DirectorySession session(std::move(handle));
  // This asks whether a password was given, not whether it has text: nullopt leaves the session
  // anonymous, while an empty one goes to bind, comes back false and fails.
  if (password) {
    auto bound = session.bind(target.bind_dn, password->view());
    if (!bound) return std::unexpected(bound.error());
    if (!*bound) return unreachable("the service account's bind was refused");
  }
  return session;
}

Result<bool, DirectoryError> DirectorySession::bind(std::string_view dn,
                                                    std::string_view password) {
  if (password.empty()) return false;
  SigpipeGuard guard;
  LDAP* ld = handle_->ld;
  const std::string who(dn);
  // The library wants a writable pointer, and cred points straight into secret, so secret has to
  // live until the bind returns.
  core::WipedText secret(password);
  berval cred{};
  cred.bv_val = secret.str().data();
  cred.bv_len = secret.size();
  const int rc =
      ldap_sasl_bind_s(ld, who.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  switch (rc) {
    case LDAP_SUCCESS: return true;
    case LDAP_INVALID_CREDENTIALS: return false;
    default:
      // A result code is the directory's answer; a negative one is the
      // library's own (connection lost, time-out).
      if (rc > 0) return unreachable("bind: " + result_text(rc, diagnostic(ld)));
      const std::string text = result_text(rc, diagnostic(ld));
      note_lost_connection(rc, text);
      return unreachable(text);
  }
}

Result<std::vector<SearchEntry>, DirectoryError> DirectorySession::search(
    std::string_view base, SearchScope scope, std::string_view filter,
    const std::vector<std::string>& attrs) {
  SigpipeGuard guard;
  LDAP* ld = handle_->ld;
  const std::string base_text(base);
  const std::string filter_text(filter);
  // The pointers refer to the caller's strings, and a null entry ends the array. With no
  // attributes the library gets a null argument instead of the array.
  std::vector<char*> attr_list;
  for (const auto& a : attrs) attr_list.push_back(const_cast<char*>(a.c_str()));
  attr_list.push_back(nullptr);
  char** attr_arg = attrs.empty() ? nullptr : attr_list.data();
  // The directory's final answer names the base; a failure of the
  // transport, of the protocol or of the library itself is its text alone.
  auto refused = [&](int rc, std::string_view detail) {
    return unreachable("search " + base_text + ": " + result_text(rc, detail));
  };
  auto failed = [&](int rc, std::string_view detail) {
    const std::string text = result_text(rc, detail);
    note_lost_connection(rc, text);
    return unreachable(text);
  };

  std::vector<SearchEntry> entries;
  berval* cookie = nullptr;
  // Holds a reference to cookie, not its value, so whatever cookie points at on return is freed,
  // on the error paths too.
  struct CookieFree {
    berval*& c;
    ~CookieFree() {
      if (c != nullptr) ber_bvfree(c);
    }
  } cookie_free{cookie};

  // One page per round: 1200 matching entries come as 500, 500 and 200, and the empty cookie of
  // the third answer ends the loop. If a later page fails, the entries read so far are dropped
  // with the error.
  while (true) {
    LDAPControl* page = nullptr;
    // The 0 marks the control as not critical, so a server without paging may ignore it and answer
    // in one go. A null cookie asks for the first page.
    if (const int rc = ldap_create_page_control(ld, SEARCH_PAGE_SIZE, cookie, 0, &page);
        rc != LDAP_SUCCESS)
      return failed(rc, {});
    LDAPControl* server_controls[] = {page, nullptr};
    timeval tv = to_timeval(handle_->operation_timeout);
    int msgid = 0;
    int rc = ldap_search_ext(ld, base_text.c_str(), ldap_scope(scope), filter_text.c_str(),
                             attr_arg, 0, server_controls, nullptr, &tv, LDAP_NO_LIMIT, &msgid);
    ldap_control_free(page);
    if (rc != LDAP_SUCCESS) return failed(rc, diagnostic(ld));

    LDAPMessage* answer = nullptr;
    tv = to_timeval(handle_->operation_timeout);
    // LDAP_MSG_ALL waits for the complete page and returns it as one chain, so the time-out covers
    // a page and not the whole search.
    rc = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &answer);
    if (rc == 0) {
      // Tells the server to stop and the library to discard a late answer, which nobody would
      // collect.
      ldap_abandon_ext(ld, msgid, nullptr, nullptr);
      if (answer != nullptr) ldap_msgfree(answer);
      return failed(LDAP_TIMEOUT, {});
    }
    if (rc < 0) {
      int code = LDAP_SERVER_DOWN;
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
      if (answer != nullptr) ldap_msgfree(answer);
      return failed(code, diagnostic(ld));
    }
    std::unique_ptr<LDAPMessage, decltype(&ldap_msgfree)> owned(answer, &ldap_msgfree);

    int code = LDAP_OTHER;
    char* diag = nullptr;
    LDAPControl** controls = nullptr;
    bool have_result = false;
    bool readable = true;
    for (LDAPMessage* m = ldap_first_message(ld, answer); m != nullptr;
         m = ldap_next_message(ld, m)) {
      const int type = ldap_msgtype(m);
      if (type == LDAP_RES_SEARCH_ENTRY) {
        entries.push_back(read_entry(ld, m));
      } else if (type == LDAP_RES_SEARCH_RESULT) {
        // The final 0 leaves m in the chain, which owned frees as a whole; diag and controls are
        // separate allocations, released below.
        if (ldap_parse_result(ld, m, &code, nullptr, &diag, nullptr, &controls, 0) != LDAP_SUCCESS)
          readable = false;
        have_result = true;
      }
    }
    const std::string detail = diag != nullptr ? diag : "";
    if (diag != nullptr) ldap_memfree(diag);
    std::unique_ptr<LDAPControl*, decltype(&ldap_controls_free)> owned_controls(
        controls, &ldap_controls_free);
    // Without a readable final result the page may be incomplete, so its entries are not returned
    // as if they were all.
    if (!have_result || !readable) return failed(LDAP_DECODING_ERROR, {});
    // A base that does not exist reads as an empty directory.
    if (code == LDAP_NO_SUCH_OBJECT) break;
    if (code != LDAP_SUCCESS) return refused(code, detail);

    LDAPControl* response = controls != nullptr
                                ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr)
                                : nullptr;
    if (response == nullptr) break;  // the server does not page
    ber_int_t estimate = 0;
    berval next{};
    if (ldap_parse_pageresponse_control(ld, response, &estimate, &next) != LDAP_SUCCESS)
      return failed(LDAP_DECODING_ERROR, {});
    if (cookie != nullptr) ber_bvfree(cookie);
    // Cleared so that cookie_free does not free it a second time when the break below leaves the
    // loop.
    cookie = nullptr;
    if (next.bv_len == 0) {
      if (next.bv_val != nullptr) ber_memfree(next.bv_val);
      break;
    }
    // next lasts for this round only; the copy carries the server's cookie, unread, into the next
    // request.
    cookie = ber_bvdup(&next);
    ber_memfree(next.bv_val);
  }
  return entries;
}

}  // namespace td::api::directory
