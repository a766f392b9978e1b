#pragma once
// The side of td-core/log.hpp that output set-up sees: how Logger events
// reach spdlog sinks. Only the program's logging set-up and its tests
// include this.

#include <spdlog/common.h>

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "td-core/log.hpp"

namespace spdlog::sinks {
class sink;
}

namespace td::log {

spdlog::level::level_enum to_spdlog(Level level);
Level from_spdlog(spdlog::level::level_enum level);

// Fields and span of the event that Logger::log is handing to spdlog on
// this thread; null for events from plain spdlog loggers. Sinks read it
// while spdlog calls them synchronously.
struct EventContext {
  std::span<const Field> fields;
  const Span* span = nullptr;
};
const EventContext* current_event();

// Sends every registered spdlog logger, and every Logger made from now on,
// to `sink` only, each at the level `level_for` gives its source.
void route_all(std::shared_ptr<spdlog::sinks::sink> sink,
               std::function<Level(std::string_view source)> level_for);

}  // namespace td::log
