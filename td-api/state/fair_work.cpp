#include "td-api/state/fair_work.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/server/request_task.hpp"
#include "td-api/wait/waiter.hpp"

namespace td::api::state {

namespace asio = boost::asio;

asio::awaitable<std::optional<core::WorkRefusal>> run_fair(
    core::FairWorkPool& pool, const core::WorkFlow& flow,
    core::FairWorkPool::Clock::time_point deadline,
    const std::function<void(std::size_t thread)>& work) {
  // What the work logs is in the caller's span, as on the blocking pool;
  // the caller is suspended until the work is done, so the span outlives it.
  const server::RequestRunState caller = server::current_request_run();
  std::optional<core::WorkRefusal> refusal;
  std::exception_ptr failure;
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        // Exactly one of the two callbacks runs, once; each resumes the
        // caller on its own executor.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume_executor = asio::get_associated_executor(*resume, executor);
        const auto wake = [resume, resume_executor] {
          asio::post(resume_executor, [resume] { std::move (*resume)(); });
        };
        pool.submit(
            flow, deadline,
            [&work, &failure, caller, wake](std::size_t thread) {
              const server::RequestRunAs run_as(caller);
              try {
                work(thread);
              } catch (...) {
                failure = std::current_exception();
              }
              wake();
            },
            [&refusal, wake](core::WorkRefusal why) {
              refusal = why;
              wake();
            });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  co_return refusal;
}

core::FairBoundSettings held_session_settings(std::size_t pool_size) {
  const std::size_t total = std::max<std::size_t>(1, pool_size / 2);
  const std::size_t per_tenant = std::max<std::size_t>(1, total / 2);
  return {.total = total,
          .per_tenant = per_tenant,
          .per_caller = std::max<std::size_t>(1, (per_tenant + 1) / 2)};
}

asio::awaitable<std::optional<BoundHold>> hold_in_turn(
    const std::shared_ptr<core::FairBound>& bound, const core::WorkFlow& flow,
    core::FairWorkPool::Clock::time_point until) {
  // The grant may come on any thread, before the wait has begun: the
  // waiter keeps a wake that came after arming.
  auto woken = std::make_shared<wait::Waiter>();
  const wait::Waiter::Armed armed = woken->arm();
  const auto ticket = bound->take(flow, [woken] { woken->wake(); });
  if (!ticket) co_return BoundHold(bound, flow);
  std::exception_ptr cancelled;
  try {
    co_await woken->sleep(armed, until);
  } catch (...) {
    cancelled = std::current_exception();
  }
  // Still waiting: none came. Otherwise it is held, whatever ended the
  // sleep.
  const bool came = !bound->withdraw(*ticket);
  BoundHold hold = came ? BoundHold(bound, flow) : BoundHold();
  if (cancelled) {
    hold.release();
    std::rethrow_exception(cancelled);
  }
  if (!hold) co_return std::nullopt;
  co_return std::move(hold);
}

}  // namespace td::api::state
