/*
 * Runs blocking tool calls on a fixed set of threads and turns their end into the resumption of a
 * coroutine. ToolCallPool::run ties the caller's cancellation to the transport's deadline, lists
 * the transport as running and posts the work; the worker then unlists it, frees the slot and
 * posts the caller's handler back to its own executor. The list is guarded by a mutex, since the
 * destructor walks it to end the calls before it joins the threads.
 */
#include "td-api/mcp/inproc_calls.hpp"

#include <chrono>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace td::api::mcp {

namespace asio = boost::asio;

struct ToolCallPool::Impl {
  explicit Impl(std::size_t threads) : threads(threads) {}

  void end_running() {
    std::lock_guard lock(mutex);
    for (const auto& transport : running) transport->set_deadline(std::chrono::steady_clock::now());
  }

  asio::thread_pool threads;
  std::mutex mutex;
  // A multiset, so that the same transport may be listed once for each call that uses it.
  std::multiset<std::shared_ptr<McpInprocTransport>> running;
};

// A limit of 0 is raised to 1. The thread count is read from slots_, which must therefore stay
// declared before impl_.
ToolCallPool::ToolCallPool(std::size_t limit)
    : slots_(limit == 0 ? 1 : limit), impl_(std::make_unique<Impl>(slots_.total())) {}

ToolCallPool::~ToolCallPool() {
  // Must come before join, which would otherwise wait out whatever a call is still waiting for.
  impl_->end_running();
  impl_->threads.join();
}

asio::awaitable<void> ToolCallPool::run(Permits::Permit slot,
                                        std::shared_ptr<McpInprocTransport> transport,
                                        std::function<void()> work) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [impl = impl_.get()](auto handler, Permits::Permit slot,
                           std::shared_ptr<McpInprocTransport> transport,
                           std::function<void()> work) {
        auto cancelled = asio::get_associated_cancellation_slot(handler);
        if (cancelled.is_connected())
          cancelled.assign([transport](asio::cancellation_type) {
            transport->set_deadline(std::chrono::steady_clock::now());
          });
        // Read before the handler is moved into the posted function.
        auto executor = asio::get_associated_executor(handler);
        {
          // Listed before the work is posted, so a call still in the queue is ended by the
          // destructor too.
          std::lock_guard lock(impl->mutex);
          impl->running.insert(transport);
        }
        asio::post(impl->threads,
                   [impl, handler = std::move(handler), executor, slot = std::move(slot),
                    transport = std::move(transport), work = std::move(work)]() mutable {
                     work();
                     {
                       std::lock_guard lock(impl->mutex);
                       // Erasing by iterator takes out one entry; erasing by value would drop the
                       // other calls of the same transport as well.
                       impl->running.erase(impl->running.find(transport));
                     }
                     // Given back before the caller resumes, so that a caller who reserves again
                     // at once finds the place free.
                     slot = {};
                     asio::post(executor, [handler = std::move(handler)]() mutable {
                       // Drops the cancellation handler, and with it its hold on the transport,
                       // before the coroutine goes on and may install another.
                       asio::get_associated_cancellation_slot(handler).clear();
                       std::move(handler)();
                     });
                   });
      },
      asio::use_awaitable, std::move(slot), std::move(transport), std::move(work));
}

}  // namespace td::api::mcp
