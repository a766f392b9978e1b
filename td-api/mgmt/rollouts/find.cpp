/*
 * Turns the text by which a request names a rollout into a stored row, and reads the filters of
 * the rollout list. Parsing needs no database: it settles on a UUID, a number or nothing, and
 * find_rollout picks its query by that outcome. Text that names nothing ends in the same 404 as a
 * rollout the tenant does not have.
 */
#include "td-api/mgmt/rollouts/find.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/unicode.hpp"

namespace td::api::mgmt::rollouts {
namespace {

std::optional<std::int64_t> signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign has to be refused here: "+-4" would otherwise reach from_chars as "-4" and pass.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // Read the digits with their sign so that the lowest number still fits.
  std::string digits;
  if (negative) digits.push_back('-');
  digits.append(text);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow shows in error, trailing text in end: "4 2" stops after the 4 and is refused.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

RolloutIdentifier parse_rollout_identifier(std::string_view text) {
  // Tried before the number, so 32 bare digits are a UUID even when leading zeros would let them
  // fit 64 bits.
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
    // Without a lock this row is the answer. With one, only its id is kept and the row is read
    // again under the lock, so the caller sees its content as of the lock.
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
    const auto piece = core::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    // The last piece has no comma behind it; substr up to npos has already taken the whole rest.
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
