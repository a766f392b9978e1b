#include "td-api/mgmt/rollouts/find.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-core/enum_text.hpp"

namespace td::api::mgmt::rollouts {
namespace {

std::optional<std::int64_t> signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // Read the digits with their sign so that the lowest number still fits.
  std::string digits;
  if (negative) digits.push_back('-');
  digits.append(text);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The code point starting at `at` and its length; an invalid byte counts
// as a code point of its own that is not white space.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  std::size_t length = b < 0x80           ? 1
                       : (b >> 5) == 0x6  ? 2
                       : (b >> 4) == 0xE  ? 3
                       : (b >> 3) == 0x1E ? 4
                                          : 0;
  if (length == 0 || at + length > s.size()) return {0xFFFD, 1};
  char32_t cp = length == 1 ? b : b & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(s[at + i]);
    if ((c >> 6) != 0x2) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < s.size();) {
    auto [cp, length] = decode(s, at);
    if (!is_white_space(cp)) {
      begin = std::min(begin, at);
      end = at + length;
    }
    at += length;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace

RolloutIdentifier parse_rollout_identifier(std::string_view text) {
  if (auto id = core::parse_uuid_any_form(text)) return *id;
  while (text.starts_with("RO-")) text.remove_prefix(3);
  if (auto number = signed_decimal(text)) return *number;
  return std::monostate{};
}

td::Result<store::RolloutRecord, ApiError> find_rollout(store::Tx& tx, const core::Uuid& tenant_id,
                                                        std::string_view identifier, bool lock) {
  const auto identified = parse_rollout_identifier(identifier);
  std::optional<core::Uuid> id;
  if (const auto* uuid = std::get_if<core::Uuid>(&identified)) {
    id = *uuid;
  } else if (const auto* number = std::get_if<std::int64_t>(&identified)) {
    auto row = db(store::select_rollout_by_number(tx, tenant_id, *number));
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row && !lock) return std::move(**row);
    if (*row) id = (*row)->id;
  }
  if (id) {
    auto row = lock ? db(store::lock_rollout(tx, tenant_id, *id))
                    : db(store::select_rollout_by_id(tx, tenant_id, *id));
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) return std::move(**row);
  }
  return std::unexpected(make_not_found_error("rollout"));
}

std::vector<std::string> split_filter_values(const std::optional<std::string>& value) {
  std::vector<std::string> pieces;
  if (!value) return pieces;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return pieces;
}

td::Result<core::AgentKind, ApiError> parse_agent_kind_filter(std::string_view text) {
  if (auto kind = core::enum_from_text<core::AgentKind>(text)) return *kind;
  return std::unexpected(
      make_api_error(400, "invalid_agent_kind", fmt::format("unknown agent kind {}", text)));
}

td::Result<core::RolloutState> parse_rollout_state(std::string_view text) {
  if (auto state = core::enum_from_text<core::RolloutState>(text)) return *state;
  return fail(fmt::format("unknown rollout state {}", text));
}

}  // namespace td::api::mgmt::rollouts
