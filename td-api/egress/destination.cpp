/*
 * Turns a host into IP addresses and hands them back only when the whole set passes the deny
 * check. An IP literal skips the system resolver but not the check, so both routes end at the same
 * rules. A failure at any stage comes back as an error in place of the addresses, so a caller
 * never gets a partly approved list.
 */
#include "td-api/egress/destination.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "td-api/config/egress.hpp"

namespace td::api {

namespace {

Result<std::vector<IpAddress>> resolve(std::string_view host, std::uint16_t port) {
  if (auto literal = IpAddress::parse(host)) return std::vector<IpAddress>{*literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not per socket type
  addrinfo* found = nullptr;
  const std::string name(host);
  const std::string service = std::to_string(port);
  // getaddrinfo reads up to the first NUL, so "a\0b" would be looked up as "a" while the message
  // names the whole host.
  if (name.find('\0') != std::string::npos)
    return fail("egress.denied", fmt::format("{} does not resolve: {}", host, "invalid name"));
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return fail("egress.denied", fmt::format("{} does not resolve: {}", host, ::gai_strerror(rc)));
  }
  // Made only after rc is 0, when there is a list to free; it also releases the list if push_back
  // throws.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  std::vector<IpAddress> out;
  for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
    if (it->ai_family == AF_INET && it->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in{};
      std::memcpy(&in, it->ai_addr, sizeof in);
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &in.sin_addr, 4);
      out.push_back(IpAddress::v4(b));
    } else if (it->ai_family == AF_INET6 && it->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, it->ai_addr, sizeof in6);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &in6.sin6_addr, 16);
      out.push_back(IpAddress::v6(b));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<IpAddress>> check_egress_destination(std::string_view host, std::uint16_t port,
                                                        std::span<const IpNetwork> deny) {
  auto addresses = resolve(host, port);
  if (!addresses) return addresses;
  if (addresses->empty()) return fail("egress.denied", fmt::format("{} does not resolve", host));
  if (auto checked = check_egress_addresses(host, *addresses, deny); !checked)
    return std::unexpected(std::move(checked.error()));
  return addresses;
}

}  // namespace td::api
