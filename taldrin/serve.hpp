#pragma once
// `taldrin serve`: one replica against its database, serving the
// management, agent and metrics listeners until SIGTERM or Ctrl-C, then
// draining. The pieces of it that tests reach directly.

#include <optional>
#include <string>
#include <string_view>

#include "td-api/server/events.hpp"
#include "td-core/log.hpp"

namespace td::taldrin {

// The replica's name: the host (HOSTNAME, or "replica" when it is unset or
// not valid UTF-8), a hyphen and 8 random lower-case hexadecimal digits,
// new at every start.
std::string make_instance_id(std::optional<std::string_view> hostname);

// An event sink for the serving code that logs through `logger`.
td::api::server::EventSink log_event_sink(const td::log::Logger& logger);

}  // namespace td::taldrin
