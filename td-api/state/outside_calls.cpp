/*
 * Builds the pool that calls to outside parties run on, and turns its refusals into the 503 answer
 * that run_outside returns.
 */
#include "td-api/state/outside_calls.hpp"

#include "td-api/state/run_outside.hpp"

namespace td::api::state {

std::shared_ptr<core::FairWorkPool> make_outside_calls(OutsideCallSettings settings) {
  return std::make_shared<core::FairWorkPool>(core::FairWorkPoolSettings{
      .name = "outside-calls",
      .threads = settings.threads,
      .queue_per_caller = settings.waiting_per_caller,
      .queue_per_tenant = settings.waiting_per_tenant,
      .running_per_tenant = settings.running_per_tenant,
      .running_per_caller = settings.running_per_caller,
  });
}

// Each refusal that has its own text returns inside the switch; `stopped` breaks out to the return
// at the end, which also keeps a value outside the enumeration from running off the function.
std::string_view outside_call_refusal_text(core::WorkRefusal refusal) {
  switch (refusal) {
    case core::WorkRefusal::queue_full:
      return "too many outside calls of this caller are waiting to run";
    case core::WorkRefusal::tenant_queue_full:
      return "too many outside calls of this caller's tenant are waiting to run";
    case core::WorkRefusal::timed_out:
      return "no thread for outside calls came free in time for this caller's call";
    case core::WorkRefusal::stopped: break;
  }
  return "the server is stopping its outside calls";
}

ApiError outside_call_refused(core::WorkRefusal refusal) {
  ApiError e = make_api_error(503, "overloaded", outside_call_refusal_text(refusal));
  // Taken from the general overloaded error, so both kinds of 503 give clients the same retry
  // delay.
  e.retry_after = make_overloaded_error().retry_after;
  return e;
}

}  // namespace td::api::state
