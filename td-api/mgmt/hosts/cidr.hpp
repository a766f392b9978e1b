#pragma once
// The network of a zone as a request writes it: an IPv4 or IPv6 address, a
// "/" and a prefix length no larger than the family's width. White space
// around it is ignored; an address without a prefix is no network.

#include <optional>
#include <string>
#include <string_view>

#include "td-store/pg/pg_codec.hpp"

namespace td::api::mgmt::hosts {

// The parsed network, host bits as written; none when it does not read.
std::optional<store::InetAddress> parse_cidr(std::string_view text);

// The network with every bit after the prefix cleared.
store::InetAddress truncate_to_prefix(const store::InetAddress& network);

// The address in its canonical text (RFC 5952 for IPv6), "/" and the prefix:
// "10.1.0.0/16", "2001:db8::/32", "10.1.2.3/32".
std::string format_cidr(const store::InetAddress& network);

}  // namespace td::api::mgmt::hosts
