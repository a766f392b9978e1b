#pragma once
// POST /agent/v1/telegraf/heartbeat: the heartbeat output of a managed
// Telegraf configuration reports version, status, error counts, log lines
// and the artifact it runs; all of it is recorded in one tenant
// transaction and answered 202. Under a class token the heartbeat's host
// name names the instance, which its first heartbeat creates with its host.
// A malformed heartbeat is refused before its credentials are looked at.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "td-api/agent/telegraf/records.hpp"
#include "td-api/http/router.hpp"
#include "td-core/encoding.hpp"
#include "td-core/types/agent_status.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::telegraf {

// The heartbeat read from its (inflated) body by the Telegraf module's
// reader: no member given twice at the level of the heartbeat, its
// statistics or a log line; on failure the reader's text, with the line and
// column where it stopped.
td::Result<TelegrafHeartbeat, std::string> parse_telegraf_heartbeat(std::string_view text);

// The output sent an unexpanded variable, or nothing at all.
bool heartbeat_id_is_unset(std::string_view id);

std::pair<core::Health, std::optional<std::string>> heartbeat_health(
    const TelegrafHeartbeat& heartbeat);

// "plugin.name::alias" sources name an instance: the first part of the
// plugin name when the alias holds a dot, else the plugin name, then "."
// and the alias; none without "::".
std::optional<std::string> log_source_instance_key(std::string_view source);

// The bytes of the first value of the header when it is printable ASCII
// (tab allowed) and hexadecimal.
std::optional<core::Bytes> header_hex_bytes(const http::Headers& headers, std::string_view name);

http::Handler telegraf_heartbeat_handler(const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::agent::telegraf
