/*
 * Reads, masks and writes networks in address/prefix form. parse_cidr keeps host bits, so a caller
 * can find them by comparing its result with truncate_to_prefix.
 */
#include "td-api/mgmt/hosts/cidr.hpp"

#include <algorithm>
#include <cctype>

#include "td-core/unicode.hpp"

namespace td::api::mgmt::hosts {

std::optional<store::InetAddress> parse_cidr(std::string_view text) {
  text = core::trim_white_space(text);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view bits = text.substr(slash + 1);
  // Decimal digits only: no sign, no white space; at most three of them.
  if (bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::string_view address = text.substr(0, slash);
  // Code that reads the text as a C string would stop at an embedded NUL.
  if (address.find('\0') != std::string_view::npos) return std::nullopt;
  return store::InetAddress::parse(text);
}

store::InetAddress truncate_to_prefix(const store::InetAddress& network) {
  store::InetAddress out = network;
  const int width = network.family == 4 ? 32 : 128;
  // Bits count from the top of each byte: for /25, bit 25 masks byte 3 with 0xBF.
  for (int bit = network.prefix; bit < width; ++bit)
    out.addr[static_cast<std::size_t>(bit / 8)] &=
        static_cast<std::uint8_t>(~(0x80u >> static_cast<unsigned>(bit % 8)));
  return out;
}

std::string format_cidr(const store::InetAddress& network) {
  store::InetAddress whole = network;
  // At full width to_string writes the bare address, so the prefix appears once.
  whole.prefix = network.family == 4 ? 32 : 128;
  return whole.to_string() + "/" + std::to_string(network.prefix);
}

}  // namespace td::api::mgmt::hosts
