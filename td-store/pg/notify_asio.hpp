#pragma once
// Waiting for a notification from an Asio coroutine:
//
//   auto sub = subscribe_notifications(hub, "agent_actions");
//   ...
//   Received r = co_await async_receive_for(sub, std::chrono::seconds(30));
//
// The coroutine is suspended (no thread is held) until a payload arrives on
// the subscription or the time is up. Only this header pulls in Asio.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "td-store/pg/notify.hpp"

namespace td::store {
namespace detail {

// One wait: completes its handler once, on the first of the subscription's
// waker and the deadline timer. The waker holds it weakly, so an abandoned
// wait is freed with its timer.
template <class Handler>
struct NotifyWait {
  template <class Executor>
  NotifyWait(Handler h, const Executor& ex, std::chrono::steady_clock::time_point deadline)
      : handler(std::move(h)), timer(ex, deadline) {}

  void finish() {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mutex);
      if (!handler) return;
      h.emplace(std::move(*handler));
      handler.reset();
    }
    auto ex = boost::asio::get_associated_executor(*h, timer.get_executor());
    boost::asio::post(ex, std::move(*h));
  }

  std::mutex mutex;
  std::optional<Handler> handler;
  boost::asio::steady_timer timer;
};

template <class Executor, class Token>
auto async_wait_payload(const Executor& ex, Subscription& sub,
                        std::chrono::steady_clock::time_point deadline, Token&& token) {
  return boost::asio::async_initiate<Token, void()>(
      [ex, s = &sub, deadline](auto handler) {
        using Wait = NotifyWait<decltype(handler)>;
        auto wait = std::make_shared<Wait>(std::move(handler), ex, deadline);
        wait->timer.async_wait([wait](const boost::system::error_code&) { wait->finish(); });
        // The timer is touched only on its executor once its wait is started.
        auto wake = [weak = std::weak_ptr<Wait>(wait)] {
          if (auto w = weak.lock()) {
            w->finish();
            boost::asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
          }
        };
        if (!s->arm_waker(wake)) wake();
      },
      token);
}

}  // namespace detail

// The next receipt of `sub`: a payload, a lag report, or empty once the
// deadline has passed. One coroutine at a time per subscription.
inline boost::asio::awaitable<Received> async_receive_until(
    Subscription& sub, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto r = sub.try_receive();
    if (r.status != RecvStatus::empty || std::chrono::steady_clock::now() >= deadline) co_return r;
    auto ex = co_await boost::asio::this_coro::executor;
    co_await detail::async_wait_payload(ex, sub, deadline, boost::asio::use_awaitable);
    sub.disarm_waker();
  }
}

inline boost::asio::awaitable<Received> async_receive_for(
    Subscription& sub, std::chrono::steady_clock::duration timeout) {
  return async_receive_until(sub, std::chrono::steady_clock::now() + timeout);
}

}  // namespace td::store
