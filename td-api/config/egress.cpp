/*
 * Builds the list of networks that outbound calls may not reach and checks resolved addresses
 * against it. The list starts as the default or configured one; collect_host_networks reads the
 * host's interfaces, and add_own_networks merges the result into it. check_egress_addresses then
 * tests each address both as written and as the IPv4 address it carries. No state is kept between
 * calls: the caller owns the list and must merge before checking if the host's networks are to
 * count.
 */
#include "td-api/config/egress.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace td::api {

std::vector<IpNetwork> default_egress_deny() {
  return {
      IpNetwork{IpAddress::v4({127, 0, 0, 0}), 8},
      IpNetwork{IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 128},
      IpNetwork{IpAddress::v4({169, 254, 0, 0}), 16},
      IpNetwork{IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 10},
  };
}

namespace {

std::optional<IpAddress> socket_address(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copying into a typed structure avoids reading the generic sockaddr through a pointer of
    // another type.
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return IpAddress::v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return IpAddress::v6(b);
  }
  return std::nullopt;
}

// Keeps the first `prefix` bits of the address.
IpAddress network_address(IpAddress a, unsigned prefix) {
  const std::size_t n = a.family == IpFamily::v4 ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned bit = static_cast<unsigned>(i) * 8;
    if (bit >= prefix) {
      a.bytes[i] = 0;
    } else if (prefix - bit < 8) {
      a.bytes[i] &= static_cast<std::uint8_t>(0xff << (8 - (prefix - bit)));
    }
  }
  return a;
}

}  // namespace

std::vector<IpNetwork> collect_host_networks() {
  std::vector<IpNetwork> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    auto address = socket_address(it->ifa_addr);
    if (!address) continue;
    const unsigned full = address->family == IpFamily::v4 ? 32 : 128;
    // Without a netmask of the same family, the network is the single address.
    unsigned prefix = full;
    if (auto mask = socket_address(it->ifa_netmask); mask && mask->family == address->family) {
      prefix = 0;
      for (std::size_t i = 0; i < full / 8; ++i)
        prefix += static_cast<unsigned>(std::popcount(mask->bytes[i]));
    }
    IpNetwork network{network_address(*address, prefix), static_cast<std::uint8_t>(prefix)};
    // Several addresses of one interface often reduce to the same network, which is listed once.
    if (std::find(out.begin(), out.end(), network) == out.end()) out.push_back(network);
  }
  ::freeifaddrs(list);
  return out;
}

void add_own_networks(std::vector<IpNetwork>& deny, std::span<const IpNetwork> own) {
  for (const auto& network : own) {
    if (std::find(deny.begin(), deny.end(), network) != deny.end()) continue;
    deny.push_back(network);
  }
}

namespace {

// The IPv4 address an IPv6 address reaches: IPv4-mapped and IPv4-compatible
// forms, the NAT64 well-known prefix 64:ff9b::/96 (the last four bytes)
// and 6to4 2002::/16 (the four bytes after the prefix).
std::optional<IpAddress> reached_v4(const IpAddress& address) {
  if (auto v4 = address.embedded_v4()) return v4;
  if (address.family != IpFamily::v6) return std::nullopt;
  const auto& b = address.bytes;
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b &&
                     std::all_of(b.begin() + 4, b.begin() + 12, [](auto x) { return x == 0; });
  if (nat64) return IpAddress::v4({b[12], b[13], b[14], b[15]});
  // For example, 2002:7f00:1:: carries the bytes 7f 00 00 01, which is 127.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return IpAddress::v4({b[2], b[3], b[4], b[5]});
  return std::nullopt;
}

// Whether a network of the merged list holds the address, in any of its
// forms.
bool denied(std::span<const IpNetwork> deny, const IpAddress& address,
            const std::optional<IpAddress>& v4) {
  // contains is false across families, so an IPv4 entry can only match through `v4`.
  return std::any_of(deny.begin(), deny.end(), [&](const IpNetwork& network) {
    return network.contains(address) || (v4 && network.contains(*v4));
  });
}

}  // namespace

Result<void> check_egress_addresses(std::string_view host, std::span<const IpAddress> addresses,
                                    std::span<const IpNetwork> deny) {
  // One refused address refuses the whole host, and the first one in order is named.
  for (const auto& address : addresses) {
    const auto v4 = reached_v4(address);
    if (address.is_unspecified() || (v4 && v4->is_unspecified())) {
      return fail("egress.denied", fmt::format("{} resolves to the unspecified address {}", host,
                                               address.to_string()));
    }
    if (denied(deny, address, v4)) {
      return fail("egress.denied", fmt::format("{} resolves to {}, which egress.deny forbids",
                                               host, address.to_string()));
    }
  }
  return {};
}

}  // namespace td::api
