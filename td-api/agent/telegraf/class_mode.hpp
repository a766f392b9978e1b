#pragma once
// What a class-token caller of the configuration URL gets: the class
// default (one configuration per token and Telegraf version, rendered on
// first demand and kept), unless the caller names a member of the class
// with `host`, or its source address belongs to exactly one recent member
// with a configuration of its own. Several recent members behind one
// address make it ambiguous: the class default is served and the members
// with their own configurations are marked out of sync.

#include <optional>
#include <string>

#include "td-api/agent/telegraf/config.hpp"

namespace td::api::agent::telegraf {

// The Telegraf version of a class caller's User-Agent, in canonical form.
std::optional<std::string> class_caller_version(const http::Headers& headers);

// One tenant transaction, committed only when a resolution is returned.
// Blocks: run on the blocking pool.
td::Result<TelegrafConfigResolution, ApiError> resolve_class_config_now(
    state::AppState& state, const ClassCaller& caller, const http::Headers& headers,
    const std::optional<IpAddress>& address, const std::optional<std::string>& host);

}  // namespace td::api::agent::telegraf
