#pragma once
// The check every outbound connection to a destination a user configured
// passes first: resolve the host, refuse it when any address is denied,
// and hand back the addresses so that the caller connects to exactly
// those (a second lookup could answer differently).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "td-api/config/ip.hpp"
#include "td-core/result.hpp"

namespace td::api {

// The addresses `host` resolves to, in the resolver's order; an IPv4 or
// IPv6 literal (no brackets) is used as it is. Blocks on the system
// resolver: run it off the asynchronous threads. Refusals, all with the
// code "egress.denied":
//   "{host} does not resolve: {resolver error}"
//   "{host} does not resolve"
//   "{host} resolves to {ip}, which egress.deny forbids"
//   "{host} resolves to {ip}, which egress.own_networks forbids"
//   "{host} resolves to the unspecified address {ip}"
// IPv6 addresses that embed an IPv4 one are also checked as that address.
// The port only takes part in the lookup.
Result<std::vector<IpAddress>> check_egress_destination(std::string_view host, std::uint16_t port,
                                                        std::span<const IpNetwork> deny);

}  // namespace td::api
