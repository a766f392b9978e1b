/*
 * Makes a list of script checks on the shared pool for one suspended coroutine. make_script_checks
 * fills a Batch, whose pump() queues requests up to the in-flight limit and whose done() stores
 * each answer and pumps again. The mutex guards the counters and answers, as answers may come on
 * several threads. The last answer calls finish, which resumes the coroutine on its own executor
 * to hand the answers over.
 */
#include "td-api/state/script_checks.hpp"

#include <memory>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/server/request_task.hpp"

namespace td::api::state {

namespace asio = boost::asio;

namespace {

// The checks of one call: queued a window at a time, each next one as one
// ends, until all are answered or one is refused.
struct Batch : std::enable_shared_from_this<Batch> {
  runner::ScriptCheckPool* pool = nullptr;
  core::WorkFlow flow;
  std::vector<runner::ScriptCheckRequest> requests;
  server::RequestRunState caller{};
  std::function<void()> finish;

  std::mutex mutex;
  std::vector<std::optional<runner::ScriptCheckPool::Answer>> answers;
  std::size_t next = 0;
  std::size_t outstanding = 0;
  bool refused = false;
  bool finished = false;

  void pump() {
    for (;;) {
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex);
        if (refused || next == requests.size() ||
            outstanding >= runner::SCRIPT_CHECKS_IN_FLIGHT)
          return;
        index = next++;
        ++outstanding;
      }
      // The lock is released before submit: done() takes the same mutex, which is not recursive,
      // so an answer given during submit would deadlock. The callback's shared pointer keeps the
      // batch alive until it is answered.
      auto self = shared_from_this();
      pool->submit(
          flow, runner::ScriptCheckPool::Clock::now() + SCRIPT_CHECK_WAIT, requests[index],
          [self, index](runner::ScriptCheckPool::Answer answer) {
            self->done(index, std::move(answer));
          },
          [caller = caller](const std::function<void()>& check) {
            // What the check logs is in the caller's span.
            const server::RequestRunAs run_as(caller);
            check();
          });
    }
  }

  void done(std::size_t index, runner::ScriptCheckPool::Answer answer) {
    bool end = false;
    {
      std::lock_guard lock(mutex);
      if (!answer) refused = true;
      answers[index] = std::move(answer);
      --outstanding;
      // After a refusal nothing new is queued, but those in flight still have to end, so the batch
      // finishes at outstanding 0 even with requests left over. `finished` keeps finish, and with
      // it the moved-from handler, to a single call.
      if (outstanding == 0 && (refused || next == requests.size()) && !finished) {
        finished = true;
        end = true;
      }
    }
    if (end) {
      finish();
    } else {
      pump();
    }
  }
};

}  // namespace

asio::awaitable<std::optional<core::WorkRefusal>> make_script_checks(
    runner::ScriptCheckPool& pool, const core::WorkFlow& flow,
    std::vector<runner::ScriptCheckRequest> requests, runner::ScriptCheckAnswers& answers) {
  // With no request, pump() would queue nothing, done() would not run, and the coroutine would
  // stay suspended.
  if (requests.empty()) co_return std::nullopt;
  auto batch = std::make_shared<Batch>();
  batch->pool = &pool;
  batch->flow = flow;
  batch->requests = std::move(requests);
  batch->answers.resize(batch->requests.size());
  batch->caller = server::current_request_run();
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume_executor = asio::get_associated_executor(*resume, executor);
        batch->finish = [resume, resume_executor] {
          asio::post(resume_executor, [resume] { std::move (*resume)(); });
        };
        // Only after finish is set, since the last answer may come before pump() returns.
        batch->pump();
      },
      asio::use_awaitable);
  std::optional<core::WorkRefusal> refusal;
  for (std::size_t i = 0; i < batch->requests.size(); ++i) {
    auto& answer = batch->answers[i];
    if (!answer) continue;  // never queued: an earlier one was refused
    if (*answer) {
      // Answers that were made are recorded even when another check was refused; the refusal
      // returned is the first in request order, not in time.
      answers.answer(batch->requests[i], std::move(**answer));
    } else if (!refusal) {
      refusal = answer->error();
    }
  }
  co_return refusal;
}

}  // namespace td::api::state
