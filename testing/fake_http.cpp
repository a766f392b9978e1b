#include "testing/fake_http.hpp"

#include <cctype>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace td::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct FakeHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  stopping_ = true;
  // Wake the blocking accept with a connection of our own.
  boost::system::error_code ignored;
  tcp::socket poke(impl_->io);
  poke.connect(impl_->acceptor.local_endpoint(), ignored);
  thread_.join();
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) +
         std::string(path);
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeHttpServer::set_answers(std::vector<Answer> answers) {
  auto next = std::make_shared<std::size_t>(0);
  set_handler([answers = std::move(answers), next](const SeenRequest&) {
    const std::size_t at = std::min(*next, answers.size() - 1);
    ++*next;
    return answers.at(at);
  });
}

std::vector<SeenRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpServer::serve() {
  while (true) {
    tcp::socket socket(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(socket, ec);
    if (stopping_) return;
    if (ec) continue;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) continue;
    SeenRequest seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = std::string(field.value());
    }
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
      handler = handler_;
    }
    Answer answer = handler ? handler(seen) : Answer{};
    http::response<http::string_body> res(static_cast<http::status>(answer.status), 11);
    for (const auto& [name, value] : answer.headers) res.insert(name, value);
    res.body() = answer.body;
    res.keep_alive(false);
    res.prepare_payload();
    http::write(socket, res, ec);
  }
}

}  // namespace td::testing
