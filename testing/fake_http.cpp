/*
 * Runs a small HTTP/1.1 server for tests on a loopback port, with or without TLS. One thread
 * accepts; each accepted socket gets a thread that does the handshake, reads a single request,
 * records it, calls the current handler and writes the answer, after which the socket is closed.
 * mutex_ guards the handler, the recorded requests, the list of threads and the count of
 * client-closed connections; the handler itself runs outside that lock. Shutdown depends on order:
 * the accept loop ends first, then the connection threads are joined.
 */
#include "testing/fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include <boost/beast/http/status.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "testing/test_pki.hpp"

namespace td::testing {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One accepted connection, plain or TLS.
class Connection {
 public:
  // Takes ownership of both; `ssl` is null for plain HTTP and has otherwise finished its
  // handshake.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // SSL_free leaves the socket open, since SSL_set_fd does not hand over the descriptor, so the
  // close at the end serves both kinds of connection.
  ~Connection() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    } else {
      ::shutdown(fd_, SHUT_RDWR);
    }
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits while the client keeps the connection open and sends nothing
  // (what it does send is dropped); true once it has closed it, false when
  // `stop` is set first.
  bool until_closed(const std::atomic<bool>& stop) {
    while (!stop) {
      pollfd readable{fd_, POLLIN, 0};
      // The 100 ms limit bounds how late a set `stop` is noticed; a timeout or an interrupted poll
      // goes round again.
      if (::poll(&readable, 1, 100) != 1) continue;
      char buf[4096];
      const long n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

  // Appends what arrives to `into`; false at the end of the stream.
  bool read_more(std::string& into) {
    char buf[16384];
    const long n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool write(std::string_view data) {
    // A send may take only part of the data, so the sent prefix is dropped and the rest goes
    // again. MSG_NOSIGNAL covers plain sockets only; TLS writes rely on the SIGPIPE setting made
    // in the server's constructor.
    while (!data.empty()) {
      const long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                     : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads one request; nullopt when the client leaves first.
std::optional<SeenRequest> read_request(Connection& conn) {
  std::string data;
  std::size_t header_end;
  // Bytes past the blank line can arrive in the same read; they stay in `data` and become the
  // start of the body.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos)
    if (!conn.read_more(data)) return std::nullopt;
  SeenRequest req;
  const std::string_view head(data.data(), header_end);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  // For "GET /a?b=1 HTTP/1.1" sp1 is 3 and sp2 is 10, so the target is the 6 characters from index
  // 4.
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  // A request without headers has no line end inside `head`; starting at its end skips the loop.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Lower-case names let the lookups below ignore the client's spelling. A repeated header keeps
    // its last value.
    req.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
  }
  req.body = data.substr(header_end + 4);
  // A client that sends this header may hold its body back until it sees the interim answer, so
  // that must go out before the body is read.
  if (auto expect = req.headers.find("expect");
      expect != req.headers.end() && lower(expect->second) == "100-continue")
    conn.write("HTTP/1.1 100 Continue\r\n\r\n");
  if (auto te = req.headers.find("transfer-encoding");
      te != req.headers.end() && lower(te->second) == "chunked") {
    // Walks the chunks with `at` on a size line. For "5\r\nhello\r\n0\r\n\r\n" eol is 1 and size
    // 5, the data starts at 3, and the next size line is at 10.
    std::string raw = std::move(req.body);
    std::string decoded;
    std::size_t at = 0;
    for (;;) {
      auto eol = raw.find("\r\n", at);
      while (eol == std::string::npos) {
        if (!conn.read_more(raw)) return std::nullopt;
        eol = raw.find("\r\n", at);
      }
      const std::size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
      // Waits for the line end after the data as well; for the chunk of size 0 that is the closing
      // blank line.
      while (raw.size() < eol + 2 + size + 2)
        if (!conn.read_more(raw)) return std::nullopt;
      if (size == 0) break;
      decoded.append(raw, eol + 2, size);
      at = eol + 2 + size + 2;
    }
    req.body = std::move(decoded);
  } else {
    // Only what the first reads did not already bring is fetched; without a Content-Length nothing
    // more is read.
    std::size_t length = 0;
    if (auto cl = req.headers.find("content-length"); cl != req.headers.end())
      length = std::stoul(cl->second);
    while (req.body.size() < length)
      if (!conn.read_more(req.body)) return std::nullopt;
  }
  return req;
}

// Either form announces "Connection: close", because handle serves one request per connection. A
// failed write ends the answer early without an error.
void write_answer(Connection& conn, const Answer& answer, const std::string& default_type) {
  const auto status = static_cast<boost::beast::http::status>(answer.status);
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                     std::string(boost::beast::http::obsolete_reason(status)) + "\r\n";
  bool typed = false;
  for (const auto& [name, value] : answer.headers) {
    head += name + ": " + value + "\r\n";
    if (lower(name) == "content-type") typed = true;
  }
  if (!typed && !default_type.empty()) head += "Content-Type: " + default_type + "\r\n";
  if (!answer.chunks) {
    head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
    conn.write(head + answer.body);
    return;
  }
  head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  if (!conn.write(head)) return;
  for (const auto& chunk : *answer.chunks) {
    // A chunk of size zero would mark the end of the body, so empty ones are left out.
    if (chunk.empty()) continue;
    char size[32];
    // Chunk sizes are hexadecimal: 26 bytes are announced as 1a.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    if (!conn.write(size + chunk + "\r\n")) return;
  }
  // Without the closing chunk the client can tell that the body is incomplete.
  if (!answer.cut_off && !answer.held_open) conn.write("0\r\n\r\n");
}

}  // namespace

TestServerTls issue_server_tls(const std::string& ca_name, const std::string& server_name) {
  TestCa ca(ca_name.c_str());
  Pem leaf = ca.issue(LeafOptions{.name = server_name});
  return TestServerTls{ca.cert_pem(), ServerIdentity{std::move(leaf.cert), std::move(leaf.key)}};
}

// Needs two characters after the '%': "a%2Fb" becomes "a/b", while the short tail in "a%2" is
// copied as it stands. A plus sign is not turned into a space, and std::stoi throws when the two
// characters do not start a hex number.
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

// Keeps the OpenSSL type out of the header. As impl_ owns the context, it is freed even when the
// server's constructor throws; SSL_CTX_free accepts null, the plain HTTP case.
struct FakeHttpServer::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(ServerOptions{}) {}

FakeHttpServer::FakeHttpServer(ServerOptions options, Handler handler)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()), handler_(std::move(handler)) {
  // A client that gave up must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  if (options_.tls) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (impl_->ctx == nullptr) throw std::runtime_error("SSL_CTX_new");
    const auto& id = *options_.tls;
    BIO* cert_bio = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    const bool ok = cert != nullptr && key != nullptr &&
                    SSL_CTX_use_certificate(impl_->ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(impl_->ctx, key) == 1;
    // The context took its own references in the calls above, so ours are released whether or not
    // those succeeded.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("server certificate");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one; getsockname below reads it back for
  // url().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since serve uses the members set up above.
  acceptor_ = std::thread([this] { serve(); });
}

// Sets stopping_ before waking the accept loop, so that the failed accept is taken as the end.
// Once the acceptor is joined no thread can be added, and the list is swapped out so that joining
// happens without mutex_, which the connection threads may still need to finish.
FakeHttpServer::~FakeHttpServer() {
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
}

std::string FakeHttpServer::url(std::string_view path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// handle copies the handler for each request, so the position sits in a shared object; a counter
// inside the lambda would start afresh in each copy. With two answers the requests get indexes 0,
// 1, 1 and so on. `answers` must hold at least one.
void FakeHttpServer::set_answers(std::vector<Answer> answers) {
  struct Turns {
    std::mutex mutex;
    std::size_t next = 0;
  };
  auto turns = std::make_shared<Turns>();
  set_handler([answers = std::move(answers), turns](const SeenRequest&) {
    std::lock_guard lock(turns->mutex);
    const std::size_t at = std::min(turns->next, answers.size() - 1);
    ++turns->next;
    return answers.at(at);
  });
}

std::vector<SeenRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Call this before clients connect: each SSL object copies the verify mode from the context when
// it is created.
void FakeHttpServer::request_client_certificates(const std::string& ca_pem) {
  if (impl_->ctx == nullptr) throw std::logic_error("client certificates need TLS");
  X509_STORE* store = SSL_CTX_get_cert_store(impl_->ctx);
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  const bool ok = ca != nullptr && X509_STORE_add_cert(store, ca) == 1;
  X509_free(ca);
  if (!ok) throw std::runtime_error("client CA");
  // Ask, verify, and serve those without one too.
  SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  // Clients resume sessions; a server that asks for certificates needs a
  // context for them.
  static const unsigned char context[] = "td-test-server";
  SSL_CTX_set_session_id_context(impl_->ctx, context, sizeof context - 1);
}

// Runs on the acceptor thread until the listening socket is shut down. A failed accept also ends
// it, unless a signal interrupted the call.
void FakeHttpServer::serve() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR) continue;
      return;
    }
    // The kernel has already completed the connection, so the client sees it open and then end.
    if (refusing_) {
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void FakeHttpServer::handle(int fd) {
  SSL* ssl = nullptr;
  std::string client_name;
  if (impl_->ctx != nullptr) {
    ssl = SSL_new(impl_->ctx);
    SSL_set_fd(ssl, fd);
    // Nothing owns the socket and the SSL object until the Connection below exists, so this exit
    // releases them by hand.
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
      return;
    }
    // The certificate is looked for first because the verify result is also X509_V_OK when none
    // was sent. One that does not verify leaves the name empty.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      if (SSL_get_verify_result(ssl) == X509_V_OK) {
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
        client_name = name;
      }
      X509_free(peer);
    }
  }
  Connection conn(fd, ssl);
  std::optional<SeenRequest> req = read_request(conn);
  if (!req) return;
  req->client_name = std::move(client_name);
  Handler handler;
  {
    // Recording comes first, so a handler finds its own request in requests(). Calling a copy
    // outside the lock lets it use the server's methods and keeps a slow handler from holding up
    // other connections.
    std::lock_guard lock(mutex_);
    requests_.push_back(*req);
    handler = handler_;
  }
  const Answer answer = handler ? handler(*req) : Answer{};
  write_answer(conn, answer, options_.default_content_type);
  // until_closed gives false when the server is stopping, so only closes by the client are
  // counted.
  if (answer.held_open && answer.chunks && conn.until_closed(stopping_)) {
    std::lock_guard lock(mutex_);
    ++closed_by_clients_;
    closed_.notify_all();
  }
}

std::size_t FakeHttpServer::closed_by_clients() const {
  std::lock_guard lock(mutex_);
  return closed_by_clients_;
}

// There is no time limit: this blocks for as long as fewer connections have been closed.
void FakeHttpServer::wait_for_closed_by_clients(std::size_t count) const {
  std::unique_lock lock(mutex_);
  closed_.wait(lock, [&] { return closed_by_clients_ >= count; });
}

}  // namespace td::testing
