/*
 * Tracks which request slot is current on each thread and moves that pointer together with the log
 * span as a task's runs begin and end. A slot's flow comes from a scope or from authentication,
 * and the latter also goes into a process-wide hint table that first_request_flow reads for later
 * requests. Several threads may use one slot at once, so its span is atomic and its flow sits
 * behind a mutex.
 */
#include "td-api/server/request_task.hpp"

#include <cstddef>
#include <functional>
#include <unordered_map>

namespace td::api::server {
namespace {

thread_local RequestSlot* current_slot = nullptr;

// The flow each credential was last found to be, by a hash of its text (a
// guess that orders work, never a proof of anything: authentication still
// decides). Bounded: when full it starts again empty.
class FlowHints {
 public:
  static constexpr std::size_t kMax = 8192;

  std::optional<core::WorkFlow> find(std::string_view credential) const {
    const std::size_t key = std::hash<std::string_view>{}(credential);
    std::lock_guard lock(mutex_);
    auto found = hints_.find(key);
    if (found == hints_.end()) return std::nullopt;
    return found->second;
  }

  void note(std::string_view credential, const core::WorkFlow& flow) {
    const std::size_t key = std::hash<std::string_view>{}(credential);
    std::lock_guard lock(mutex_);
    auto found = hints_.find(key);
    if (found != hints_.end()) {
      if (found->second != flow) found->second = flow;
      return;
    }
    // Only a new key can empty the table: with 8192 entries held, the next unknown credential
    // leaves one entry, while an update keeps them all.
    if (hints_.size() >= kMax) hints_.clear();
    hints_.emplace(key, flow);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::size_t, core::WorkFlow> hints_;
};

FlowHints& flow_hints() {
  static FlowHints hints;
  return hints;
}

}  // namespace

RequestSlot* current_request_slot() noexcept { return current_slot; }

std::optional<core::WorkFlow> RequestSlot::flow() const {
  std::lock_guard lock(flow_mutex_);
  return flow_;
}

void RequestSlot::set_flow(std::optional<core::WorkFlow> flow) {
  std::lock_guard lock(flow_mutex_);
  flow_ = std::move(flow);
}

std::optional<core::WorkFlow> current_request_flow() {
  if (RequestSlot* slot = current_slot) return slot->flow();
  return std::nullopt;
}

void name_request_flow(std::string_view credential, core::WorkFlow flow) {
  if (!credential.empty()) flow_hints().note(credential, flow);
  if (RequestSlot* slot = current_slot) slot->set_flow(std::move(flow));
}

core::WorkFlow first_request_flow(std::string_view credential, std::string_view peer) {
  if (!credential.empty())
    if (auto known = flow_hints().find(credential)) return std::move(*known);
  return {"(unidentified)", std::string(peer)};
}

// The slot is kept, not looked up again at the end, because the scope may close on another thread.
RequestFlowScope::RequestFlowScope(core::WorkFlow flow) : slot_(current_slot) {
  if (slot_ == nullptr) return;
  previous_ = slot_->flow();
  slot_->set_flow(std::move(flow));
}

RequestFlowScope::~RequestFlowScope() {
  if (slot_ != nullptr) slot_->set_flow(std::move(previous_));
}

void name_request_caller(RequestSpans& spans, std::string tenant, std::string principal) {
  if (spans.with_caller) return;
  std::vector<log::Field> fields = spans.fields;
  fields.emplace_back("tenant", std::move(tenant));
  fields.emplace_back("principal", std::move(principal));
  const log::Span& named = spans.with_caller.emplace("request", std::move(fields));
  if (RequestSlot* slot = current_slot) {
    const log::Span* opened = &spans.opened;
    // Swaps only while the slot still holds the opened span, so a slot that has moved on to
    // another span, or to null, stays as it is.
    slot->span.compare_exchange_strong(opened, &named, std::memory_order_acq_rel);
  }
  // A run reads the slot's span only as it starts, so the run in progress needs its thread's span
  // changed as well.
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
  // The slot must not be null here. Acquire makes the fields of a span published by
  // name_request_caller visible on this thread.
  log::set_current_span(slot->span.load(std::memory_order_acquire));
}

RequestSlotRun::~RequestSlotRun() {
  current_slot = previous_slot_;
  log::set_current_span(previous_span_);
}

}  // namespace td::api::server
