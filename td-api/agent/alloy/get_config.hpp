#pragma once
// Pieces of the configuration fetch that stand on their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/encoding.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_sessions.hpp"

namespace td::api::agent::alloy {

// The bytes of the part before the first "+", hexadecimal of either case;
// none when that part is not hexadecimal.
std::optional<core::Bytes> decode_alloy_hash_hex(std::string_view text);

// Lower-case hexadecimal of the hash, then the tap suffix; none without a hash.
std::optional<std::string> alloy_served_hash_text(const std::optional<core::Bytes>& hash,
                                                  std::string_view tap_suffix);

// The body's "points" as texts (empty unless an array of strings); none
// without a session.
std::optional<std::vector<std::string>> alloy_tap_points(
    const std::optional<store::AgentSessionRecord>& session);

// Whether a FAILED status's text is the error of a failed poll (a Connect
// code alone, or followed by ": " and the call's own text: the transport's,
// an answer's status or this server's refusal, the call's context; older
// collectors put "failed to fetch remote config: " before it) rather than
// the error of a configuration that did not load. This server's refusal is
// one of the codes it answers the call with, under the Connect code of its
// status: "unavailable: module.git.shared: …" is a load error.
bool is_alloy_fetch_error(std::string_view text);

// The session while it holds fewer samples than it wants.
std::optional<store::AgentSessionRecord> tap_session_wants_samples(
    std::optional<store::AgentSessionRecord> session);

}  // namespace td::api::agent::alloy
