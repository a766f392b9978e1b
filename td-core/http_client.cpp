/*
 * Sends HTTP requests through pooled libcurl handles and turns each outcome into an HttpResponse
 * or an error. HttpClient::create() parses certificates and keys once into a State, and send()
 * then borrows a handle, configures it from scratch, runs the transfer and returns the handle.
 * While the transfer runs, libcurl calls back into the header, body and progress functions. These
 * can only continue or stop it, so they leave the reason as a flag in structs on send()'s stack,
 * which send() reads before libcurl's own result code. Helpers choose a proxy from the environment
 * and limit a pinned client to its listed addresses.
 */
#include "td-core/http_client.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "td-core/text.hpp"
#include "td-core/url.hpp"
#include "td-core/web_url.hpp"

namespace td::core {

// Uses OPENSSL_cleanse because a compiler may drop a plain memset on memory that is about to be
// freed.
void wipe_memory(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

namespace {

std::once_flag curl_init_once;

// Takes the oldest queued error and discards the rest, so that a later call on this thread does
// not report them as its own. The fallback serves when OpenSSL queued nothing.
std::string openssl_error_text(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Why the certificate after `read` others of a bundle does not read, from
// the errors the PEM reader left: its text is damaged (not base64), it has
// no end line, or its bytes are not a whole certificate. The library's own
// reason follows in brackets.
std::string unreadable_certificate_text(std::size_t read) {
  // OpenSSL queues errors from the innermost call outwards. The first one therefore holds the
  // detailed reason shown in brackets, while the last one is the PEM reader's own verdict, which
  // picks the sentence below.
  const unsigned long first = ERR_get_error();
  unsigned long last = first;
  for (unsigned long e; (e = ERR_get_error()) != 0;) last = e;
  ERR_clear_error();
  // Counted from 1 for people: after 2 certificates that read well, the message speaks of
  // certificate 3.
  const std::size_t number = read + 1;
  const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
  const char* library = first != 0 ? ERR_lib_error_string(first) : nullptr;
  const std::string cause =
      reason == nullptr ? std::string()
                        : fmt::format(" ({}{})", library == nullptr ? "" : fmt::format("{}: ", library),
                                      reason);
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_BAD_END_LINE)
    return fmt::format("certificate {} is cut short: it has no matching END line{}", number,
                       cause);
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_BAD_BASE64_DECODE)
    return fmt::format("certificate {} is damaged: its lines are not base64{}", number, cause);
  return fmt::format(
      "certificate {} does not read: its bytes are not a whole certificate, cut short or "
      "damaged{}",
      number, cause);
}

// Folds only ASCII letters, so the result does not depend on the locale. The sizes must be
// compared first, because this form of std::equal reads as many characters from b as a has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Owns a curl_slist and overwrites its strings before freeing them, as request headers can carry
// credentials. The wipe has to come first, since curl_slist_free_all releases the nodes it walks
// over. An empty list is a null pointer, which both steps accept.
struct SlistGuard {
  curl_slist* list = nullptr;
  ~SlistGuard() {
    for (curl_slist* n = list; n != nullptr; n = n->next)
      if (n->data != nullptr) wipe_memory(n->data, std::strlen(n->data));
    curl_slist_free_all(list);
  }
};

}  // namespace

// What all requests of one client share. The certificates and the key are filled in by create()
// and only read afterwards, which is why set_up_tls() uses them without the lock.
struct HttpClient::State {
  HttpClientOptions options;
  std::vector<std::unique_ptr<X509, X509Free>> extra_roots;
  // The client identity: leaf first, then the rest of its chain.
  std::vector<std::unique_ptr<X509, X509Free>> identity_chain;
  std::unique_ptr<EVP_PKEY, PkeyFree> identity_key;
  // Guards the idle list alone. A handle that was taken belongs to one request until it is given
  // back, because libcurl does not allow two threads to use an easy handle at once.
  std::mutex mutex;
  std::vector<CURL*> idle;  // easy handles keep their connections between requests

  ~State() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
  }

  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // The handle returned last is reused first, as its connection is the most likely to be
        // still open.
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    // Created outside the lock, so other requests need not wait for it. The result can be null,
    // which send() checks. The pool thus grows to the largest number of requests that ran at the
    // same time.
    return curl_easy_init();
  }
  void give_back(CURL* handle) {
    std::lock_guard lock(mutex);
    idle.push_back(handle);
  }
};

namespace {

// Where on_body() puts the body: into the response, or piece by piece into the caller's stream
// function when one is set.
struct BodySink {
  HttpResponse* response;
  std::optional<std::size_t> max_body;
  bool too_large = false;
  const std::function<bool(int, std::string_view)>* stream = nullptr;
  CURL* handle = nullptr;
};

// Returning any number other than the size received makes libcurl end the transfer with a write
// error; 0 is used for that here. The size cap applies only to collected bodies, not to streamed
// ones.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->stream != nullptr && *sink->stream) {
    long status = 0;
    // The stream function gets the status with each piece, so it can tell an error page from the
    // content it asked for.
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    return (*sink->stream)(static_cast<int>(status), std::string_view(data, size * count))
               ? size * count
               : 0;
  }
  sink->response->body.append(std::string_view(data, size * count));
  // Checked after appending, and a body of exactly the limit passes. With a limit of 10, pieces of
  // 6 and 6 bytes stop at the second, when the body holds 12.
  if (sink->max_body && sink->response->body.size() > *sink->max_body) {
    sink->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  return size * count;
}

// What on_header() needs to collect the head and to decide, once it is complete, whether the body
// is wanted.
struct HeadSink {
  HttpResponse* response;
  const std::function<bool(int)>* on_head = nullptr;
  CURL* handle = nullptr;
  bool called = false;   // trailers end with an empty line too
  bool stopped = false;  // on_head ended the transfer
  std::optional<std::size_t> max_declared_body;
  bool declared_too_large = false;
};

// The longest wait for the next bytes: any byte of the answer (head or
// body) or of the request's body sent starts the wait again.
// And the caller's question whether it still wants the answer.
struct IdleWatch {
  CURL* handle = nullptr;
  std::chrono::milliseconds limit{0};  // none when 0
  std::chrono::steady_clock::time_point last;
  curl_off_t moved = -1;
  bool tripped = false;
  const std::function<bool()>* cancelled = nullptr;
  bool was_cancelled = false;
};

// Called by libcurl over and over during a transfer, also while no data moves, which is what makes
// a silent connection noticeable. Cancellation is asked first and works without an idle limit.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* watch = static_cast<IdleWatch*>(user);
  if (watch->cancelled != nullptr && (*watch->cancelled)()) {
    watch->was_cancelled = true;
    return 1;  // ends the transfer
  }
  if (watch->limit.count() == 0) return 0;
  curl_off_t head = 0;
  long head_bytes = 0;
  // The downloaded count covers the body only, so header bytes are added. Otherwise a server that
  // sends its head slowly would seem silent.
  if (curl_easy_getinfo(watch->handle, CURLINFO_HEADER_SIZE, &head_bytes) == CURLE_OK)
    head = head_bytes;
  const curl_off_t moved = down + up + head;
  const auto now = std::chrono::steady_clock::now();
  // Compares totals, not time stamps of single reads. With 200 header bytes and 1000 body bytes
  // the total is 1200; as long as it stays 1200 the wait runs on. The initial -1 differs from
  // every real total, so the first call starts the clock.
  if (moved != watch->moved) {
    watch->moved = moved;
    watch->last = now;
    return 0;
  }
  if (now - watch->last < watch->limit) return 0;
  watch->tripped = true;
  return 1;  // ends the transfer
}

// Whether the head's Content-Length declares more than `limit` bytes.
bool declares_more_than(const HttpResponse& head, std::size_t limit) {
  const auto length = head.header("content-length");
  if (!length) return false;
  std::uint64_t declared = 0;
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
  // A length past every integer is more than any limit.
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == length->data() + length->size() && declared > limit;
}

// Gets one header line per call, with its line ending, and an empty line at the end of each head.
// Returning the full size continues the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<HeadSink*>(user);
  auto* response = sink->response;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of a head: the final one's status is known now.
    const bool hook = sink->on_head != nullptr && *sink->on_head;
    // Without a hook or a declared limit there is nothing to decide here. The called flag keeps
    // the decision to one per request.
    if ((!hook && !sink->max_declared_body) || sink->called) return size * count;
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    // An interim answer such as 103 also ends with an empty line, but the final head is still to
    // come, so the flag must stay unset.
    if (status < 200) return size * count;
    sink->called = true;
    // The declared size is tested before the caller's hook, so on_head does not see an answer that
    // is refused for its length.
    if (sink->max_declared_body && declares_more_than(*response, *sink->max_declared_body)) {
      sink->declared_too_large = true;
      return 0;  // ends the transfer with a write error
    }
    if (!hook || (*sink->on_head)(static_cast<int>(status))) return size * count;
    sink->stopped = true;
    return 0;  // ends the transfer with a write error
  }
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim 1xx before the final one): start over.
    response->headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  // A line without a colon is no header field and is passed over without failing the transfer.
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * count;
}

// libcurl calls this for a new TLS connection, before the handshake. The OpenSSL calls take their
// own references to the certificates and the key, so State keeps its ownership and can serve
// further connections. Returning anything but CURLE_OK fails the request.
CURLcode set_up_tls(CURL*, void* ssl_ctx, void* user) {
  auto* state = static_cast<HttpClient::State*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& cert : state->extra_roots) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();  // a certificate already in the store is no failure
  if (!state->identity_chain.empty()) {
    if (SSL_CTX_use_certificate(ctx, state->identity_chain.front().get()) != 1)
      return CURLE_SSL_CERTPROBLEM;
    // Starts at 1 because the leaf at index 0 was set above; the others are sent along so that the
    // server can build the chain.
    for (std::size_t i = 1; i < state->identity_chain.size(); ++i)
      if (SSL_CTX_add1_chain_cert(ctx, state->identity_chain[i].get()) != 1)
        return CURLE_SSL_CERTPROBLEM;
    if (SSL_CTX_use_PrivateKey(ctx, state->identity_key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// The destination of one request of a pinned client: the addresses its
// sockets may connect to.
struct PinnedRequest {
  std::vector<sockaddr_storage> allowed;
};

// Compares the family and the address bytes only. The port takes no part: parse_socket_address()
// leaves it 0, and send() has matched it against the destination already.
bool same_address(const sockaddr* a, const sockaddr_storage& b) {
  if (a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return std::memcmp(&x->sin_addr, &y->sin_addr, sizeof x->sin_addr) == 0;
  }
  if (a->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

// Refuses every socket to an address the destination was not pinned to,
// whatever led curl there.
curl_socket_t open_pinned_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  const auto* pinned = static_cast<const PinnedRequest*>(user);
  // Only sockets for making an IP connection are allowed; any other purpose is refused without
  // looking at the address.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const bool allowed =
      std::any_of(pinned->allowed.begin(), pinned->allowed.end(),
                  [&](const sockaddr_storage& a) { return same_address(&address->addr, a); });
  if (!allowed) return CURL_SOCKET_BAD;
  // SOCK_CLOEXEC keeps the connection from being inherited by programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A colon occurs in every IPv6 text and in no IPv4 text, so it picks the family. The text must be
// a bare address: a name, a port or brackets make inet_pton fail, and the result is empty.
std::optional<sockaddr_storage> parse_socket_address(const std::string& text) {
  sockaddr_storage out{};
  if (text.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) != 1) return std::nullopt;
    in->sin_family = AF_INET;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
    in6->sin6_family = AF_INET6;
  }
  return out;
}

}  // namespace

// Returns the first field with that name, whatever its case; later duplicates are reached only
// through the headers list. The view points into this response and must not outlive it.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

namespace {

// The bytes of an IP address text, or none.
std::optional<std::vector<unsigned char>> ip_bytes(const std::string& text) {
  unsigned char raw[16];
  if (::inet_pton(AF_INET, text.c_str(), raw) == 1) return std::vector<unsigned char>(raw, raw + 4);
  if (::inet_pton(AF_INET6, text.c_str(), raw) == 1)
    return std::vector<unsigned char>(raw, raw + 16);
  return std::nullopt;
}

// Whether an address lies in a network (`bits` leading bits of `net`).
bool in_network(const std::vector<unsigned char>& address, const std::vector<unsigned char>& net,
                unsigned bits) {
  // Addresses of different families never match. The bound on bits also keeps the loop inside both
  // vectors, and 0 bits match every address of the same family.
  if (address.size() != net.size() || bits > address.size() * 8) return false;
  for (unsigned i = 0; i < bits; ++i) {
    // Walks the bits from the highest of each byte. For 12 bits, a net starting with bytes 172, 16
    // needs the whole first byte and the top four bits of the second: 20 (00010100) matches 16
    // (00010000), but 32 (00100000) does not.
    const unsigned mask = 0x80u >> (i % 8);
    if ((address[i / 8] & mask) != (net[i / 8] & mask)) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether a `no_proxy` list exempts a host, as libcurl reads it: "*"
// alone exempts every host; otherwise entries separated by commas or
// blanks, a name covering itself and its subdomains (a leading "." is
// dropped), an address itself, a network by its prefix length.
bool exempted(std::string_view list, const std::string& host) {
  const auto trimmed = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  if (trimmed(list) == "*") return true;
  const auto address = ip_bytes(host);
  std::string name = lower(host);
  // A name with a trailing dot means the same host, so the dot is dropped here and from each entry
  // below.
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::size_t from = 0;
  while (from < list.size()) {
    // Without a further separator find_first_of gives npos, which min turns into the end of the
    // list. A comma followed by a blank yields an empty entry, skipped below.
    const auto end = std::min(list.find_first_of(", \t", from), list.size());
    std::string_view entry = list.substr(from, end - from);
    from = end + 1;
    if (entry.empty()) continue;
    // An address is compared by its bytes and only with entries that are addresses or networks.
    // Different spellings of one IPv6 address therefore match, and names in the list are passed
    // over.
    if (address) {
      std::string_view net = entry;
      // An entry without a slash must match in full: 32 bits for IPv4, 128 for IPv6. An entry
      // whose prefix length is not a number is skipped.
      unsigned bits = static_cast<unsigned>(address->size() * 8);
      if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
        net = entry.substr(0, slash);
        const auto digits = entry.substr(slash + 1);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), bits).ec != std::errc())
          continue;
      }
      if (net.size() > 2 && net.front() == '[' && net.back() == ']')
        net = net.substr(1, net.size() - 2);
      const auto network = ip_bytes(std::string(net));
      if (network && in_network(*address, *network, bits)) return true;
      continue;
    }
    if (entry.front() == '.') entry.remove_prefix(1);
    std::string want = lower(entry);
    if (!want.empty() && want.back() == '.') want.pop_back();
    if (want.empty()) continue;
    if (name == want) return true;
    // The character before the suffix must be a dot. For the entry "example.com" (11 characters),
    // "api.example.com" (15) has a dot at index 3 and matches, while "badexample.com" (14) has a
    // "d" at index 2 and does not.
    if (name.size() > want.size() && name.ends_with(want) &&
        name[name.size() - want.size() - 1] == '.')
      return true;
  }
  return false;
}

// The first of the variables that is set, and its name.
std::optional<std::pair<std::string, std::string>> first_set(
    std::initializer_list<const char*> names) {
  // A variable that is set but empty counts as set and hides the names after it. The callers
  // depend on that to let an empty value switch something off.
  for (const char* name : names)
    if (const char* value = std::getenv(name)) return std::pair{std::string(value), std::string(name)};
  return std::nullopt;
}

}  // namespace

// Accepts an IPv6 address with or without brackets: "::1" is read as "[::1]", the form a URL uses.
// Text that does not read as a host is not loopback.
bool is_loopback_host(std::string_view host) {
  std::string text(host);
  if (text.find(':') != std::string::npos && !text.starts_with("[")) text = "[" + text + "]";
  auto read = parse_web_url_host(text);
  return read && read->loopback();
}

// The proxy's URL as error messages show it. When it parses and holds a user name or password,
// these are cut from a copy; url itself stays whole, because libcurl needs them to log in.
std::string EnvironmentProxy::shown() const {
  auto parsed = td::core::parse_uri(url);
  if (!parsed || !parsed->has_userinfo()) return url;
  boost::urls::url copy(*parsed);
  copy.remove_userinfo();
  return std::string(copy.buffer());
}

// Picks the proxy for one URL: the variable of its scheme first, then the general one, and last
// the exemption list. An empty result means a direct connection, and so do a URL that does not
// parse and a loopback host.
std::optional<EnvironmentProxy> environment_proxy_for(std::string_view url) {
  // Read as the URL reader reads it: 2130706433 and [::ffff:127.0.0.1]
  // are loopback hosts too.
  auto parsed = parse_web_url(url);
  if (!parsed || !parsed->host) return std::nullopt;
  if (WebUrlHost{*parsed->host, parsed->host_kind}.loopback()) return std::nullopt;
  const std::string host = parsed->hostname();
  const std::string& scheme = parsed->scheme;
  std::optional<std::pair<std::string, std::string>> named;
  if (scheme == "http") {
    // Only the lower-case name is read for http, as libcurl does: under CGI, HTTP_PROXY holds the
    // Proxy header of an incoming request.
    named = first_set({"http_proxy"});
  } else {
    // For https this asks for https_proxy, then HTTPS_PROXY.
    const std::string own = scheme + "_proxy";
    std::string upper = own;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    named = first_set({own.c_str(), upper.c_str()});
  }
  // Reached only when the scheme's own variable is unset. An empty https_proxy therefore means no
  // proxy for https, even if all_proxy names one.
  if (!named) named = first_set({"all_proxy", "ALL_PROXY"});
  if (!named || named->first.empty()) return std::nullopt;
  if (const auto exempt = first_set({"no_proxy", "NO_PROXY"}); exempt && exempted(exempt->first, host))
    return std::nullopt;
  return EnvironmentProxy{std::move(named->first), std::move(named->second)};
}

// Does all parsing and checking of keys and certificates up front, so that a bad PEM text fails
// here and not at the first request.
Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  // libcurl's global setup has to come before the first easy handle. Handles are made only by a
  // State, and a State only below, so this order holds.
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (options.pinned && options.proxy != HttpProxy::none)
    return fail("http.proxy", "a pinned client uses no proxy");
  auto state = std::make_shared<State>();
  if (options.extra_ca_pem) {
    const std::string& pem = *options.extra_ca_pem;
    // Errors left on this thread by earlier OpenSSL calls would otherwise be taken for the reason
    // why reading stopped.
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return fail("http.ca_pem", openssl_error_text("cannot read the CA certificates"));
    while (true) {
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) {
        unsigned long err = ERR_peek_last_error();
        // The reader reports the missing start line both at the end of a bundle and for text that
        // holds no certificate. The count of certificates read so far tells the two apart. Blank
        // text passes as a bundle without roots.
        if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
          // End of the bundle. Text without any certificate at all is not
          // a bundle, unless the caller takes it as one of no roots.
          ERR_clear_error();
          if (state->extra_roots.empty() && !options.ca_pem_may_hold_no_certificate &&
              pem.find_first_not_of(" \t\r\n") != std::string::npos)
            return fail("http.ca_pem", "no PEM certificate found in the CA bundle");
          break;
        }
        return fail("http.ca_pem", unreadable_certificate_text(state->extra_roots.size()));
      }
      state->extra_roots.emplace_back(cert);
    }
  }
  if (options.client_identity_pem) {
    // The view and the BIOs over it read the caller's bytes in place, so options must stay
    // untouched until both passes are done.
    const auto pem = options.client_identity_pem->view();
    ERR_clear_error();
    auto read_bio = [&] {
      return std::unique_ptr<BIO, decltype(&BIO_free)>(
          BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    };
    auto certs = read_bio();
    if (!certs) return fail("http.client_identity", openssl_error_text("cannot read the PEM data"));
    // The reader skips PEM blocks of other kinds, so the key may stand before, between or after
    // the certificates. Their own order matters, though: the first must be the leaf.
    while (X509* cert = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr))
      state->identity_chain.emplace_back(cert);
    ERR_clear_error();
    if (state->identity_chain.empty())
      return fail("http.client_identity", "no PEM certificate found");
    // The first BIO has been read to its end, so the search for the key starts again on a fresh
    // one.
    auto keys = read_bio();
    if (!keys) return fail("http.client_identity", openssl_error_text("cannot read the PEM data"));
    state->identity_key.reset(PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr));
    if (!state->identity_key) {
      ERR_clear_error();
      return fail("http.client_identity", "no PEM private key found");
    }
    // Tests the key against the first certificate. A bundle that lists an issuer before the leaf
    // is refused here.
    if (X509_check_private_key(state->identity_chain.front().get(), state->identity_key.get()) != 1)
      return fail("http.client_identity",
                  openssl_error_text("the private key does not match the certificate"));
  }
  // Moved only now, since the code above still reads the PEM texts out of options.
  state->options = std::move(options);
  return HttpClient(std::move(state));
}

HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

// Runs one request from start to end on the calling thread. An HTTP error status such as 404 is a
// normal response here; failures are requests that were refused, stopped or broken off.
Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  CURL* handle = state_->take();
  if (handle == nullptr) return fail("cannot create an HTTP handle");
  // Gives the handle back on every way out. It is declared before the buffers, lists and sinks
  // that libcurl is pointed at, so it is destroyed after them, and no other request can take the
  // handle while they are being torn down.
  struct Return {
    State* state;
    CURL* handle;
    ~Return() { state->give_back(handle); }
  } give_back{state_.get(), handle};
  // Drops every option of the previous request, including pointers into its finished stack frame,
  // but keeps open connections for reuse.
  curl_easy_reset(handle);

  HttpResponse response;
  BodySink sink{&response, request.max_body, false, &request.on_body, handle};
  char error_text[CURL_ERROR_SIZE] = {0};
  const std::string url(request.url);

  PinnedRequest pinned;
  SlistGuard resolve;
  if (state_->options.pinned) {
    auto parsed = td::core::parse_uri(request.url);
    if (!parsed) return fail("http.unpinned", fmt::format("url: {}", parsed.error().message()));
    const auto scheme = parsed->scheme_id();
    // Destinations are matched with an explicit port, so the scheme's default fills in a missing
    // one: 443 for https, 80 for http.
    std::uint16_t port = parsed->has_port()                     ? parsed->port_number()
                         : scheme == boost::urls::scheme::http  ? 80
                         : scheme == boost::urls::scheme::https ? 443
                                                                : 0;
    std::string host = parsed->host_address();  // IPv6 literals come without brackets
    const PinnedDestination* destination = nullptr;
    // There is no early exit, so among destinations with the same host and port the last one
    // listed applies.
    for (const auto& d : *state_->options.pinned)
      if (d.port == port && iequals(d.host, host)) destination = &d;
    if (destination == nullptr)
      return fail("http.unpinned",
                  fmt::format("{}:{} is not a destination of this client", host, port));
    // Builds libcurl's form for a fixed name lookup: host, port, then the addresses separated by
    // commas. IPv6 addresses get brackets because the colon is a separator there.
    std::string entry = fmt::format("{}:{}:", host, port);
    for (std::size_t i = 0; i < destination->addresses.size(); ++i) {
      const auto& a = destination->addresses[i];
      auto address = parse_socket_address(a);
      // One unreadable address fails the whole request instead of being left out.
      if (!address) return fail("http.unpinned", fmt::format("{} is not an IP address", a));
      pinned.allowed.push_back(*address);
      if (i > 0) entry += ',';
      entry += a.find(':') == std::string::npos ? a : "[" + a + "]";
    }
    if (pinned.allowed.empty())
      return fail("http.unpinned", fmt::format("{}:{} has no address", host, port));
    // Only a name needs the fixed lookup. A host given as an address is connected to directly, and
    // open_pinned_socket() checks that too.
    if (parsed->host_type() == boost::urls::host_type::name) {
      resolve.list = curl_slist_append(nullptr, entry.c_str());
      if (resolve.list == nullptr) return fail("out of memory");
    }
  }
  const std::string method(request.method);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned as the answer. The destination and proxy chosen here hold for this one
  // URL, so a caller who follows a redirect makes a new request and has them chosen again.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which is needed when several threads send
  // requests.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  // This limit covers the whole transfer, however steadily data flows. The idle limit below covers
  // only the gaps.
  const auto timeout = request.timeout.value_or(state_->options.timeout);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (request.connect_timeout)
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout->count()));
  IdleWatch idle{handle};
  if (request.cancelled) idle.cancelled = &request.cancelled;
  // Both features share the progress callback, which libcurl calls only when NOPROGRESS is off.
  // With cancellation alone the limit stays 0, and on_progress() does not time anything.
  if (request.idle_timeout || request.cancelled) {
    if (request.idle_timeout) idle.limit = *request.idle_timeout;
    idle.last = std::chrono::steady_clock::now();
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &idle);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  HeadSink head{&response, &request.on_head, handle};
  head.max_declared_body = request.max_declared_body;
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &head);
  if (!state_->extra_roots.empty() || !state_->identity_chain.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &set_up_tls);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, state_.get());
    // The roots are added to the context's store; keep curl from sharing
    // that store with handles that should not trust them.
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  // An empty proxy is none at all: libcurl then reads no proxy variable.
  // (A pinned client never has one: a proxy would pick the address itself.)
  if (state_->options.proxy == HttpProxy::none) curl_easy_setopt(handle, CURLOPT_PROXY, "");
  // Chosen here, so that the answer can say where it came from: libcurl
  // then reads no variable itself.
  std::optional<EnvironmentProxy> proxy;
  if (state_->options.proxy == HttpProxy::environment_except_loopback) {
    proxy = environment_proxy_for(request.url);
    // The empty string matters: leaving the option unset would let libcurl look up the variables
    // itself and undo the decision for a direct connection.
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy ? proxy->url.c_str() : "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  }
  // A failure through the proxy names it.
  const auto through = [&](std::string text) {
    if (proxy)
      text += fmt::format(" (through the proxy {} that {} names)", proxy->shown(), proxy->variable);
    return text;
  };
  if (state_->options.pinned) {
    if (resolve.list != nullptr) curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.list);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_pinned_socket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &pinned);
  }

  // These three methods send a body even when it is empty, so that the server sees a length of 0
  // and not a missing body.
  const bool has_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces only the method word in the request; whether a body goes along is decided
    // separately below.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (has_body) {
    // libcurl does not copy this data, so the request must stay alive and unchanged until the
    // transfer ends. With this option libcurl also adds a form Content-Type, unless the request's
    // headers name one.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }

  SlistGuard headers;
  for (const auto& h : request.headers) {
    // A line break or NUL would end the field and start another: the
    // request is not sent.
    auto breaks = [](std::string_view t) {
      return t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
    };
    // The message quotes the name only and leaves out the value, which may be a credential.
    if (breaks(h.name) || breaks(h.value))
      return fail("http.header",
                  fmt::format("header {} holds a line break or NUL", debug_quote(h.name)));
    WipedText line;
    // Reserves the full length, with 2 for the longer separator. Growing the string later would
    // leave a copy of the value behind in freed memory.
    line.str().reserve(h.name.size() + h.value.size() + 2);
    // libcurl reads "Name:" with nothing after it as an order to remove that header. "Name;" is
    // its form for sending the header with an empty value.
    line.append(h.name).append(h.value.empty() ? ";" : ": ").append(h.value);
    // The list copies the text. On failure the result is null and the old list is unchanged, so it
    // is kept in a separate variable until checked; the guard then still frees what was built.
    curl_slist* next = curl_slist_append(headers.list, line.c_str());
    if (next == nullptr) return fail("out of memory");
    headers.list = next;
  }
  // No "Expect: 100-continue" round trip for bodies.
  if (curl_slist* next = curl_slist_append(headers.list, "Expect:")) headers.list = next;
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);

  const CURLcode code = curl_easy_perform(handle);
  // Forget the borrowed pointers before the handle goes back to the pool.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_RESOLVE, nullptr);
  if (request.idle_timeout || request.cancelled) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
  }
  // The flags come before the result code. A stop by one of the callbacks reaches libcurl as a
  // general write or abort error, which would hide the actual reason from the caller.
  if (idle.was_cancelled) return fail("http.cancelled", "the request was cancelled");
  if (idle.tripped)
    return fail("http.idle_timeout",
                fmt::format("no bytes for {} ms", request.idle_timeout->count()));
  if (sink.too_large)
    return fail("http.body_too_large", fmt::format("body larger than {} bytes", *request.max_body));
  if (head.declared_too_large)
    return fail("http.body_too_large",
                fmt::format("body declared larger than {} bytes", *request.max_declared_body));
  // When on_head ended the transfer, libcurl reports an error, but the caller got what it wanted:
  // the response is returned with its status and headers. A stream function that returns false has
  // no such exception and ends as a failure.
  if (code != CURLE_OK && !head.stopped) {
    // The buffer holds details such as the host that could not be reached. If libcurl left it
    // empty, the general text for the code is used.
    std::string text = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
    return fail(through(std::move(text)));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  // Set only on success; on failure, through() has already put the proxy into the message.
  response.proxy = std::move(proxy);
  return response;
}

// Gives the number with its standard phrase, so 404 becomes "404 Not Found". A code that is not in
// the table keeps an empty phrase and comes out as the bare number, as 599 does.
std::string http_status_text(int status) {
  std::string_view phrase;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 425: phrase = "Too Early"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

}  // namespace td::core
