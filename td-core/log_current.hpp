#pragma once
// The span that events without a span of their own are in. Spans are
// values (td-core/log.hpp); work that runs on behalf of something with a
// span, a request for one, makes that span current on its thread for each
// stretch it runs there and puts the previous one back when it stops, so
// that the events it logs, from Logger and from plain spdlog loggers
// alike, are written inside it. Coroutines move between threads: whatever
// resumes one (its executor) sets the span for that run; never leave a
// span current across a suspension.

#include "td-core/log.hpp"

namespace td::log {

// Null when none is current on this thread.
const Span* current_span() noexcept;
void set_current_span(const Span* span) noexcept;

// Makes `span` current for its lifetime, then restores the one before.
class CurrentSpan {
 public:
  explicit CurrentSpan(const Span* span) noexcept : previous_(current_span()) {
    set_current_span(span);
  }
  ~CurrentSpan() { set_current_span(previous_); }
  CurrentSpan(const CurrentSpan&) = delete;
  CurrentSpan& operator=(const CurrentSpan&) = delete;

 private:
  const Span* previous_;
};

}  // namespace td::log
