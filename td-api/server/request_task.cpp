#include "td-api/server/request_task.hpp"

namespace td::api::server {
namespace {

thread_local RequestSlot* current_slot = nullptr;

}  // namespace

RequestSlot* current_request_slot() noexcept { return current_slot; }

RequestRunState current_request_run() noexcept { return {current_slot, log::current_span()}; }

void restore_request_run(RequestRunState state) noexcept {
  current_slot = state.slot;
  log::set_current_span(state.span);
}

RequestSlotRun::RequestSlotRun(RequestSlot* slot) noexcept
    : previous_slot_(current_slot), previous_span_(log::current_span()) {
  current_slot = slot;
  log::set_current_span(slot->span.load(std::memory_order_acquire));
}

RequestSlotRun::~RequestSlotRun() {
  current_slot = previous_slot_;
  log::set_current_span(previous_span_);
}

}  // namespace td::api::server
