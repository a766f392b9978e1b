#pragma once
// The tasks that handle requests, one per HTTP/1 connection and one per
// HTTP/2 stream, run on an executor that carries the task's request slot.
// Each time the task runs, on whichever thread of the runtime, its slot
// becomes the thread's current slot and the slot's span the current log
// span (td-core/log_current.hpp); when that run ends, both go back to what
// they were. The request layer puts the request's span in the slot while it
// hands the request on and takes it out again when the answer is ready, so
// what is logged on the request's behalf is in its span, even after a hop
// to another thread, and work that runs on after the request is not. Timers,
// strands and tasks made from the executor (co_spawn on
// this_coro::executor) share the slot.
//
// The slot also says whose request it is (its work flow: tenant and
// caller), so that the pools every tenant shares serve it in its turn
// without each call passing it on: a guess at the start, from the
// credential that earlier requests showed, and what authentication found
// once it has run.
//
// A run costs two thread-local swaps and a reference count; nothing is
// allocated per request.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "td-core/log_current.hpp"
#include "td-core/work_flow.hpp"

namespace td::api::server {

// Filled and emptied by the request layer, read by every run of the task
// (and of what the task started, which may run beside it).
struct RequestSlot {
  // The span of the request being handled; null between requests.
  std::atomic<const log::Span*> span{nullptr};

  // The flow of the request being handled; none between requests.
  std::optional<core::WorkFlow> flow() const;
  void set_flow(std::optional<core::WorkFlow> flow);

 private:
  mutable std::mutex flow_mutex_;
  std::optional<core::WorkFlow> flow_;
};

// The slot of the task running on this thread; null outside such tasks.
RequestSlot* current_request_slot() noexcept;

// The flow of the request whose task runs on this thread (or whose run
// was made current here); none outside requests.
std::optional<core::WorkFlow> current_request_flow();

// Authentication names the request's caller: its flow from now on, and
// the flow that the next requests showing the same credential (the text of
// their Authorization header, else of their Cookie header) start with.
void name_request_flow(std::string_view credential, core::WorkFlow flow);

// The flow that a request showing `credential`, from `peer`, starts with:
// the one the credential was last found to be, else one for requests not
// yet identified, by their peer's address.
core::WorkFlow first_request_flow(std::string_view credential, std::string_view peer);

// Gives the running task's slot `flow` for the scope's lifetime (the
// handling of one request), then puts back what it had.
class RequestFlowScope {
 public:
  explicit RequestFlowScope(core::WorkFlow flow);
  ~RequestFlowScope();
  RequestFlowScope(const RequestFlowScope&) = delete;
  RequestFlowScope& operator=(const RequestFlowScope&) = delete;

 private:
  RequestSlot* slot_;
  std::optional<core::WorkFlow> previous_;
};

// The request layer's spans of one request: the one it opens (request_id,
// method, route) and, once authentication knows the caller, the same with
// tenant and principal, made current in its place for the rest of the
// handling. Both live in the layer's frame until the answer is ready.
struct RequestSpans {
  std::vector<log::Field> fields;
  log::Span opened;
  std::optional<log::Span> with_caller;
};
// How the step that knows the caller finds them (in the request's extensions).
struct RequestSpansRef {
  RequestSpans* spans;
};
// Makes the span that names the caller current wherever the opened one is:
// in the running task's slot and on this thread. A request names its
// caller once; a later call changes nothing.
void name_request_caller(RequestSpans& spans, std::string tenant, std::string principal);

// What a run has made current on this thread, to be put back after a
// wait that may have ended inside another task's run (the completion of a
// task spawned and awaited comes back on that task's thread and stack).
struct RequestRunState {
  RequestSlot* slot;
  const log::Span* span;
};
RequestRunState current_request_run() noexcept;
void restore_request_run(RequestRunState state) noexcept;

// Makes a request's run current on this thread for work done for it on
// another thread (what the work logs is in the request's span), and puts
// back what was current when the scope ends.
class RequestRunAs {
 public:
  explicit RequestRunAs(RequestRunState request) noexcept : previous_(current_request_run()) {
    restore_request_run(request);
  }
  ~RequestRunAs() { restore_request_run(previous_); }
  RequestRunAs(const RequestRunAs&) = delete;
  RequestRunAs& operator=(const RequestRunAs&) = delete;

 private:
  RequestRunState previous_;
};

// Makes `slot` and its span current for one run of its task.
class RequestSlotRun {
 public:
  explicit RequestSlotRun(RequestSlot* slot) noexcept;
  ~RequestSlotRun();
  RequestSlotRun(const RequestSlotRun&) = delete;
  RequestSlotRun& operator=(const RequestSlotRun&) = delete;

 private:
  RequestSlot* previous_slot_;
  const log::Span* previous_span_;
};

template <class Inner>
class RequestTaskExecutor {
 public:
  RequestTaskExecutor(Inner inner, std::shared_ptr<RequestSlot> slot) noexcept
      : inner_(std::move(inner)), slot_(std::move(slot)) {}

  template <class Property>
  requires boost::asio::can_query<const Inner&, const Property&>::value decltype(auto) query(
      const Property& property) const {
    return boost::asio::query(inner_, property);
  }

  template <class Property>
  requires boost::asio::can_require<const Inner&, const Property&>::value auto require(
      const Property& property) const {
    using Required = std::decay_t<decltype(boost::asio::require(inner_, property))>;
    return RequestTaskExecutor<Required>(boost::asio::require(inner_, property), slot_);
  }

  template <class Property>
  requires boost::asio::can_prefer<const Inner&, const Property&>::value auto prefer(
      const Property& property) const {
    using Preferred = std::decay_t<decltype(boost::asio::prefer(inner_, property))>;
    return RequestTaskExecutor<Preferred>(boost::asio::prefer(inner_, property), slot_);
  }

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute([slot = slot_, function = std::forward<Function>(function)]() mutable {
      const RequestSlotRun run(slot.get());
      std::move(function)();
    });
  }

  friend bool operator==(const RequestTaskExecutor& a, const RequestTaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.slot_ == b.slot_;
  }
  friend bool operator!=(const RequestTaskExecutor& a, const RequestTaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class>
  friend class RequestTaskExecutor;
  Inner inner_;
  std::shared_ptr<RequestSlot> slot_;
};

// `inner` with a fresh slot of its own, or with `slot`.
template <class Inner>
RequestTaskExecutor<std::decay_t<Inner>> request_task_executor(
    Inner&& inner, std::shared_ptr<RequestSlot> slot = std::make_shared<RequestSlot>()) {
  return RequestTaskExecutor<std::decay_t<Inner>>(std::forward<Inner>(inner), std::move(slot));
}

}  // namespace td::api::server
