#include "td-api/server/request_task.hpp"

namespace td::api::server {
namespace {

thread_local RequestSlot* current_slot = nullptr;

}  // namespace

RequestSlot* current_request_slot() noexcept { return current_slot; }

void name_request_caller(RequestSpans& spans, std::string tenant, std::string principal) {
  if (spans.with_caller) return;
  std::vector<log::Field> fields = spans.fields;
  fields.emplace_back("tenant", std::move(tenant));
  fields.emplace_back("principal", std::move(principal));
  const log::Span& named = spans.with_caller.emplace("request", std::move(fields));
  if (RequestSlot* slot = current_slot) {
    const log::Span* opened = &spans.opened;
    slot->span.compare_exchange_strong(opened, &named, std::memory_order_acq_rel);
  }
  if (log::current_span() == &spans.opened) log::set_current_span(&named);
}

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
