#pragma once
// The `egress` section: networks that outbound calls to addresses users
// configure must never reach, and the check of a destination against them.

#include <span>
#include <string_view>
#include <vector>

#include "td-api/config/ip.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"

namespace td::api {

// 127.0.0.0/8, ::1/128, 169.254.0.0/16, fe80::/10, in this order.
std::vector<IpNetwork> default_egress_deny();

struct Egress {
  std::vector<IpNetwork> deny = default_egress_deny();
  // Whether `serve` adds the host's own interface networks to `deny`.
  bool own_networks = true;

  static constexpr auto describe() {
    using core::field;
    return core::record<Egress>("Egress", {.strict = true},
                                field("deny", &Egress::deny).defaulted(),
                                field("own_networks", &Egress::own_networks).defaulted());
  }
  friend bool operator==(const Egress&, const Egress&) = default;
};

// The networks of the host's interfaces (IPv4 and IPv6), each reduced to
// its network address, without repeats, in the order the system lists
// them; empty when the interfaces cannot be listed.
std::vector<IpNetwork> collect_host_networks();

// Appends each network that `deny` does not already hold (same family,
// address and prefix length), in order.
void add_own_networks(std::vector<IpNetwork>& deny, std::span<const IpNetwork> own);

// Checks the addresses a destination host resolved to. Refused: an
// unspecified address (0.0.0.0, ::) and an address in a denied network; an
// IPv6 address that embeds an IPv4 one (::ffff:a.b.c.d, ::a.b.c.d, the
// NAT64 prefix 64:ff9b::a.b.c.d and 6to4 2002:aabb:ccdd::) is checked as
// that IPv4 address too, so these forms cannot slip past an IPv4 entry. Refusals:
//   "{host} resolves to {ip}, which egress.deny forbids"
//   "{host} resolves to {ip}, which egress.own_networks forbids" (only
//     networks added from the host's own interfaces hold the address)
//   "{host} resolves to the unspecified address {ip}"
Result<void> check_egress_addresses(std::string_view host, std::span<const IpAddress> addresses,
                                    std::span<const IpNetwork> deny);

}  // namespace td::api
