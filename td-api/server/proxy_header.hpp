#pragma once
// The binary PROXY protocol header (version 2) that a trusted load
// balancer puts before a connection's first byte. Only the source address
// is used; the text form (version 1) is never recognised.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "td-api/http/message.hpp"
#include "td-core/result.hpp"

namespace td::api::server {

inline constexpr std::size_t kProxyFixedSize = 16;

// Whether the first bytes begin with the header's 12-byte signature (at
// least 16 bytes are needed to say yes).
bool has_proxy_signature(std::span<const std::uint8_t> first_bytes);

// The address block's length announced by the fixed part (16 bytes).
std::size_t proxy_block_length(std::span<const std::uint8_t, kProxyFixedSize> fixed);

// The source address of a complete header: the fixed part and its address
// block. No address (LOCAL, an unused family, a block too short for its
// family) is an empty result; a bad version or command is an error.
Result<std::optional<http::PeerAddress>> parse_proxy_header(
    std::span<const std::uint8_t, kProxyFixedSize> fixed, std::span<const std::uint8_t> block);

}  // namespace td::api::server
