#pragma once
// A background loop of the replica (the controller, the operation worker)
// started on a strand of its own, so that it can be stopped where it runs:
// stop() cancels it at its next waiting point and returns once it ended.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

namespace td::controllers {

class BackgroundTask {
 public:
  // Runs `body()` on a new strand of `executor`.
  static BackgroundTask start(const boost::asio::any_io_executor& executor,
                              std::function<boost::asio::awaitable<void>()> body);

  boost::asio::awaitable<void> stop();

 private:
  using Ended = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  BackgroundTask(boost::asio::strand<boost::asio::any_io_executor> strand,
                 std::shared_ptr<boost::asio::cancellation_signal> signal,
                 std::shared_ptr<Ended> ended)
      : strand_(std::move(strand)), signal_(std::move(signal)), ended_(std::move(ended)) {}

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  std::shared_ptr<Ended> ended_;
};

}  // namespace td::controllers
