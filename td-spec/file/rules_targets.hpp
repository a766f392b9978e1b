#pragma once
// The checks of one Targets file on its own: the shape of its source, the
// Infoblox query fields, the bounds and the attribute sources. Whether the
// named connection exists is for the tree validation.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "td-spec/check/rules_common.hpp"
#include "td-spec/objects/placement.hpp"

namespace td::spec {

// Appends every finding (level "syntax", about `file`).
void check_targets_object(std::string_view file, const Targets& targets, Diagnostics& out);

// "10.0.0.0/24": a dotted quad without leading zeros, "/", and a prefix
// length of at most 32 (a leading "+" allowed).
struct Ipv4Cidr {
  std::array<std::uint8_t, 4> address{};
  std::uint8_t prefix = 0;
  friend bool operator==(const Ipv4Cidr&, const Ipv4Cidr&) = default;
};
std::optional<Ipv4Cidr> parse_ipv4_cidr(std::string_view text);

// An Infoblox extensible attribute name: 1 to 128 bytes, no control
// character and none of "=", "~", ",", "&".
bool is_valid_extattr_name(std::string_view text);

}  // namespace td::spec
