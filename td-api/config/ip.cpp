/*
 * Parses, prints and compares IP addresses and networks. An address is a family plus bytes in
 * network order, of which IPv4 uses the first four; code that walks the bytes must therefore look
 * at the family first. IpNetwork builds on the address parser and printer, and networks_contain
 * asks each network in turn.
 */
#include "td-api/config/ip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace td::api {

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& octets) {
  IpAddress a;
  a.family = IpFamily::v4;
  std::copy(octets.begin(), octets.end(), a.bytes.begin());
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) {
  IpAddress a;
  a.family = IpFamily::v6;
  a.bytes = octets;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut the text short.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string s(text);
  IpAddress a;
  if (s.find(':') == std::string::npos) {
    a.family = IpFamily::v4;
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  } else {
    a.family = IpFamily::v6;
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  }
  return a;
}

std::string IpAddress::to_string() const {
  // The size covers the longest IPv6 text and its NUL; zero-filling leaves an empty string if the
  // conversion fails.
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family == IpFamily::v4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool IpAddress::is_unspecified() const {
  const std::size_t n = family == IpFamily::v4 ? 4 : 16;
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                     [](auto b) { return b == 0; });
}

std::optional<IpAddress> IpAddress::embedded_v4() const {
  if (family != IpFamily::v6) return std::nullopt;
  const bool ten_zero =
      std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; });
  if (!ten_zero) return std::nullopt;
  const bool mapped = bytes[10] == 0xff && bytes[11] == 0xff;
  // :: and ::1 also begin with twelve zero bytes but are IPv6 addresses in their own right, so
  // they are excluded.
  const bool compatible = bytes[10] == 0 && bytes[11] == 0 &&
                          !(bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] <= 1);
  if (!mapped && !compatible) return std::nullopt;
  return v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  const auto digits = text.substr(slash + 1);
  // Three digits give at most 999, so the sum cannot overflow before the range check. Leading
  // zeros are accepted: /008 reads as 8.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > (address->family == IpFamily::v4 ? 32u : 128u)) return std::nullopt;
  return IpNetwork{*address, static_cast<std::uint8_t>(prefix)};
}

std::string IpNetwork::to_string() const {
  return address.to_string() + "/" + std::to_string(prefix);
}

bool IpNetwork::contains(const IpAddress& a) const {
  if (a.family != address.family) return false;
  const std::size_t whole = prefix / 8;
  if (std::memcmp(a.bytes.data(), address.bytes.data(), whole) != 0) return false;
  const unsigned rest = prefix % 8;
  // Returning here also keeps a full-length prefix from reading past the end: for /128, `whole` is
  // 16. A /0 gets here with nothing compared and holds its entire family.
  if (rest == 0) return true;
  // For fe80::/10, `rest` is 2 and the mask is 0xc0, so the second byte matches from 0x80 to 0xbf.
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

bool networks_contain(std::span<const IpNetwork> networks, const IpAddress& address) {
  return std::any_of(networks.begin(), networks.end(),
                     [&](const IpNetwork& n) { return n.contains(address); });
}

}  // namespace td::api
