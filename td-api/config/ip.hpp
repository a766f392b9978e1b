#pragma once
// IP addresses and networks as the configuration writes them: an address,
// a slash and a prefix length ("10.0.0.0/8", "::1/128").

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "td-core/record/text_form.hpp"

namespace td::api {

enum class IpFamily : std::uint8_t { v4, v6 };

struct IpAddress {
  IpFamily family = IpFamily::v4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IpAddress v4(const std::array<std::uint8_t, 4>& octets);
  static IpAddress v6(const std::array<std::uint8_t, 16>& octets);
  // A dotted-quad IPv4 address or an IPv6 address, with nothing around it
  // (no port, brackets or zone).
  static std::optional<IpAddress> parse(std::string_view text);

  std::string to_string() const;
  bool is_unspecified() const;  // 0.0.0.0 or ::
  // The IPv4 address inside an IPv4-mapped (::ffff:a.b.c.d) or
  // IPv4-compatible (::a.b.c.d, but not :: or ::1) IPv6 address.
  std::optional<IpAddress> embedded_v4() const;

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

struct IpNetwork {
  IpAddress address;  // as written: host bits are kept
  std::uint8_t prefix = 0;

  // The whole text must be an address, "/" and a prefix length of at most
  // 32 (IPv4) or 128 (IPv6).
  static std::optional<IpNetwork> parse(std::string_view text);

  std::string to_string() const;
  // Whether `a` agrees with the address in the first `prefix` bits. A
  // network holds only addresses of its own family: an IPv4-mapped IPv6
  // address is not in an IPv4 network.
  bool contains(const IpAddress& a) const;

  friend bool operator==(const IpNetwork& a, const IpNetwork& b) {
    return a.address == b.address && a.prefix == b.prefix;
  }
};

// True when one of the networks contains the address; an empty list
// contains nothing.
bool networks_contain(std::span<const IpNetwork> networks, const IpAddress& address);

}  // namespace td::api

namespace td::core {

template <>
struct TextForm<td::api::IpNetwork> {
  static constexpr std::string_view expecting = "IPv4 or IPv6 network address";
  static std::optional<td::api::IpNetwork> parse(std::string_view text) {
    return td::api::IpNetwork::parse(text);
  }
  static Result<td::api::IpNetwork> read(std::string_view text) {
    if (auto n = td::api::IpNetwork::parse(text)) return *n;
    return fail("invalid IP address syntax");
  }
  static std::string format(const td::api::IpNetwork& n) { return n.to_string(); }
};

}  // namespace td::core
