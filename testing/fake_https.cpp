#include "testing/fake_https.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "td-core/http_client.hpp"
#include "testing/test_pki.hpp"

namespace td::testing {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

FakeHttpsServer::FakeHttpsServer(Handler handler) : handler_(std::move(handler)) {
  ::signal(SIGPIPE, SIG_IGN);
  TestCa ca("stand-in CA");
  const Pem leaf = ca.issue(LeafOptions{.name = "127.0.0.1"});
  ca_pem_ = ca.cert_pem();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new");
  ssl_ctx_ = ctx;
  BIO* cert_bio = BIO_new_mem_buf(leaf.cert.data(), static_cast<int>(leaf.cert.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(leaf.key.data(), static_cast<int>(leaf.key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("server certificate");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

FakeHttpsServer::~FakeHttpsServer() {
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

std::string FakeHttpsServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

std::vector<SeenRequest> FakeHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpsServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeHttpsServer::serve() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void FakeHttpsServer::handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    return;
  }
  auto finish = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
  // One request per connection; the answer says Connection: close.
  std::string data;
  char buf[16384];
  std::size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return finish();
    data.append(buf, static_cast<std::size_t>(n));
  }
  SeenRequest req;
  const std::string_view head(data.data(), header_end);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
  }
  req.body = data.substr(header_end + 4);
  if (auto expect = req.headers.find("expect");
      expect != req.headers.end() && lower(expect->second) == "100-continue") {
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    SSL_write(ssl, go_on.data(), static_cast<int>(go_on.size()));
  }
  if (auto te = req.headers.find("transfer-encoding");
      te != req.headers.end() && lower(te->second) == "chunked") {
    // Read until the last chunk, then decode.
    std::string raw = std::move(req.body);
    std::string decoded;
    std::size_t at = 0;
    for (;;) {
      auto eol = raw.find("\r\n", at);
      while (eol == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return finish();
        raw.append(buf, static_cast<std::size_t>(n));
        eol = raw.find("\r\n", at);
      }
      const std::size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
      while (raw.size() < eol + 2 + size + 2) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return finish();
        raw.append(buf, static_cast<std::size_t>(n));
      }
      if (size == 0) break;
      decoded.append(raw, eol + 2, size);
      at = eol + 2 + size + 2;
    }
    req.body = std::move(decoded);
  } else {
    std::size_t length = 0;
    if (auto cl = req.headers.find("content-length"); cl != req.headers.end())
      length = std::stoul(cl->second);
    while (req.body.size() < length) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return finish();
      req.body.append(buf, static_cast<std::size_t>(n));
    }
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  }
  const Answer answer = handler_(req);
  std::string extra;
  bool typed = false;
  for (const auto& [name, value] : answer.headers) {
    extra += fmt::format("{}: {}\r\n", name, value);
    if (lower(name) == "content-type") typed = true;
  }
  if (!typed) extra += "Content-Type: application/json\r\n";
  const std::string out =
      fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                  core::http_status_text(answer.status), answer.body.size(), extra) +
      answer.body;
  std::size_t written = 0;
  while (written < out.size()) {
    const int n = SSL_write(ssl, out.data() + written, static_cast<int>(out.size() - written));
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  finish();
}

}  // namespace td::testing
