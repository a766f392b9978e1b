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

ApiError outside_call_refused(core::WorkRefusal) { return make_overloaded_error(); }

}  // namespace td::api::state
