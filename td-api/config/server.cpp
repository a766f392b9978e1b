/*
 * Finds the address a request came from by weighing the connection's peer against the forwarded
 * header, which is first screened for unreadable bytes and then read piece by piece.
 */
#include "td-api/config/server.hpp"

#include <algorithm>

namespace td::api {

namespace {

bool readable_header(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c < 0x7f);
  });
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t";
  const auto first = s.find_first_not_of(blanks);
  // A piece of nothing but blanks ends here; substr would throw on npos.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::optional<IpAddress> client_address(const std::optional<IpAddress>& peer,
                                        std::span<const IpNetwork> trusted,
                                        std::optional<std::string_view> forwarded_for) {
  if (!peer) return std::nullopt;
  if (!networks_contain(trusted, *peer)) return peer;
  if (!forwarded_for || !readable_header(*forwarded_for)) return peer;
  std::string_view rest = *forwarded_for;
  while (true) {
    const auto comma = rest.rfind(',');
    const auto piece = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    if (auto address = IpAddress::parse(piece); address && !networks_contain(trusted, *address))
      return address;
    if (comma == std::string_view::npos) return peer;
    rest = rest.substr(0, comma);
  }
}

}  // namespace td::api
