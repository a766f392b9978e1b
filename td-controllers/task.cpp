/*
 * Starts a coroutine on its own strand and lets another cancel it and wait for its end. The signal
 * is connected and emitted on that strand, since it is not thread-safe by itself.
 */
#include "td-controllers/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace td::controllers {

namespace asio = boost::asio;

BackgroundTask BackgroundTask::start(const asio::any_io_executor& executor,
                                     std::function<asio::awaitable<void>()> body) {
  // Room for one message, so the end can be reported before stop() is waiting for it.
  BackgroundTask task(asio::make_strand(executor), std::make_shared<asio::cancellation_signal>(),
                      std::make_shared<Ended>(executor, 1));
  // Started from the strand, so that the body's first steps run there.
  asio::post(task.strand_, [strand = task.strand_, signal = task.signal_, ended = task.ended_,
                            body = std::move(body)] {
    // However the body ends, the end is reported; an exception is dropped.
    asio::co_spawn(strand, body(),
                   asio::bind_cancellation_slot(signal->slot(), [ended](std::exception_ptr) {
                     ended->try_send(boost::system::error_code{});
                   }));
  });
  return task;
}

asio::awaitable<void> BackgroundTask::stop() {
  asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  // This takes the only message, so stop() can be awaited once per task.
  co_await ended_->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace td::controllers
