/*
 * Binds a listener to a free loopback port, runs its accept loop on background threads and takes
 * both down in the destructor. The constructor registers the routes under the port, starts the
 * loop on a strand and then starts the threads. Destruction cancels the loop through that strand
 * and waits for its completion before the threads are stopped.
 */
#pragma once
// A router served in-process on a loopback port, for tests and benchmarks.
// While it is served, the answers the test client gets from it are held
// against its routes' descriptions (testing/described_answers.hpp).

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "td-api/http/router.hpp"
#include "td-api/server/listener.hpp"
#include "td-api/server/shutdown.hpp"
#include "testing/described_answers.hpp"

namespace td::testing {

// A router served on 127.0.0.1 by `threads` threads until destroyed.
class InProcessServer {
 public:
  // `threads` must be at least 1: with none, nothing runs the accept loop and the destructor waits
  // forever.
  explicit InProcessServer(td::api::http::Router router,
                           td::api::server::BodyPolicy body_policy = {}, int threads = 2)
      : work_(io_.get_executor()), strand_(boost::asio::make_strand(io_)) {
    namespace asio = boost::asio;
    // Port 0 lets the system choose a free port, so servers can run side by side; the real number
    // is read back before the listener is moved away.
    auto listener = td::api::server::Listener::bind(io_.get_executor(), "127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().message);
    port_ = listener->port();
    td::api::server::ListenerOptions options;
    options.router = std::make_shared<const td::api::http::Router>(std::move(router));
    // Registered before the loop starts, so no answer can arrive while the port's routes are still
    // unknown.
    DescribedAnswers::instance().serve(port_, options.router);
    options.shutdown = td::api::server::ShutdownHandle::create();
    options.body_policy = std::move(body_policy);
    asio::co_spawn(strand_,
                   td::api::server::run_accept_loop(std::move(*listener), std::move(options)),
                   asio::bind_cancellation_slot(stop_.slot(),
                                                [this](std::exception_ptr) { done_.set_value(); }));
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;
  ~InProcessServer() {
    DescribedAnswers::instance().stop(port_);
    // A cancellation signal is not thread-safe, so it is emitted on the strand the accept loop
    // runs on.
    boost::asio::post(strand_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
    // The threads must still be running here, since one of them has to run the completion handler
    // that fulfils done_; stopping io_ first could block this wait forever.
    done_.get_future().wait();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::cancellation_signal stop_;
  std::promise<void> done_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace td::testing
