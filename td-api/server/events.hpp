#pragma once
// How the serving code reports what happened (accept failures, refused
// PROXY headers, handshakes, certificate reloads) without depending on the
// program's logging: the program passes a sink that logs.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace td::api::server {

enum class EventLevel { debug, info, warn, error };

struct EventField {
  std::string_view name;
  std::string value;
};

using EventSink = std::function<void(EventLevel, std::string_view message,
                                     std::initializer_list<EventField> fields)>;

inline void emit(const EventSink& sink, EventLevel level, std::string_view message,
                 std::initializer_list<EventField> fields = {}) {
  if (sink) sink(level, message, fields);
}

}  // namespace td::api::server
