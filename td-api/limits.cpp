/*
 * Reads a tenant's request rate from JSON limits and counts its requests against it in one-second
 * windows. enforce_tenant_api_rate ties the two together: it settles the limit, takes the
 * wall-clock second and passes both to the table, which locks only the stripe that holds the
 * tenant.
 */
#include "td-api/limits.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <string_view>

#include "td-core/result.hpp"
#include "td-core/unicode.hpp"

namespace td::api {
namespace {

struct Suffix {
  std::string_view text;
  std::int64_t factor;
};
constexpr std::array<Suffix, 4> SIZE_SUFFIXES{{
    {"KiB", std::int64_t{1} << 10},
    {"MiB", std::int64_t{1} << 20},
    {"GiB", std::int64_t{1} << 30},
    {"TiB", std::int64_t{1} << 40},
}};

std::optional<std::int64_t> read_limit_text(std::string_view text) {
  text = core::trim_white_space(text);
  std::int64_t factor = 1;
  for (const auto& suffix : SIZE_SUFFIXES) {
    if (text.ends_with(suffix.text)) {
      text.remove_suffix(suffix.text.size());
      factor = suffix.factor;
      break;
    }
  }
  // "5 KiB" is read as "5KiB".
  text = core::trim_white_space(text);
  // from_chars takes no plus sign; a minus sign directly before a digit.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars would accept the minus that is left, so "+-5" would otherwise be read as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number, 10);
  // The whole text must be used up, so "1.5" and "5KB" are refused, as is a number outside 64
  // bits.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  std::int64_t scaled = 0;
  // "8388608TiB" is 2^23 * 2^40 = 2^63, one more than fits, and gives nothing; "8388607TiB" still
  // fits.
  if (__builtin_mul_overflow(number, factor, &scaled)) return std::nullopt;
  return scaled;
}

// A missing member and an unreadable one both give nothing, so a malformed tenant value falls
// through to the default limits.
std::optional<std::int64_t> limit_member(const boost::json::value& limits, std::string_view name) {
  const auto* object = limits.if_object();
  if (!object) return std::nullopt;
  const auto* member = object->if_contains(name);
  if (!member) return std::nullopt;
  return read_limit_value(*member);
}

}  // namespace

std::optional<std::int64_t> read_limit_value(const boost::json::value& value) {
  if (const auto* i = value.if_int64()) return *i;
  if (const auto* u = value.if_uint64()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* s = value.if_string()) return read_limit_text(std::string_view(*s));
  return std::nullopt;
}

std::uint32_t tenant_api_rate(const boost::json::value& tenant_limits,
                              const boost::json::value& default_limits) {
  auto number = limit_member(tenant_limits, "api_rate");
  if (!number) number = limit_member(default_limits, "api_rate");
  if (!number) return DEFAULT_API_RATE;
  // 4294967297 becomes 1, and 4294967296 becomes 0, which the next line raises to 1. Going through
  // the unsigned type keeps the bits of a negative number: -1 gives 4294967295.
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*number));
  return low == 0 ? 1 : low;
}

td::Result<void, ApiError> TenantRateTable::check(const core::Uuid& tenant, std::uint32_t limit,
                                                  std::int64_t unix_second) {
  bool refused = false;
  counted_.fetch_add(1, std::memory_order_relaxed);
  {
    Stripe& stripe = stripes_[std::hash<core::Uuid>{}(tenant) % STRIPES];
    std::lock_guard lock(stripe.mutex);
    // A new entry starts at this second with count 0, so the branch below counts its first request
    // like any other.
    auto [it, inserted] = stripe.entries.try_emplace(tenant, Entry{unix_second, 0});
    Entry& entry = it->second;
    if (entry.second == unix_second) {
      // Saturates rather than wrapping back under the limit.
      if (entry.count < std::numeric_limits<std::uint32_t>::max()) ++entry.count;
      // The count includes this request: with a limit of 50 the 50th passes and the 51st is
      // refused.
      refused = entry.count > limit;
    } else {
      // Any other second starts a new window, even an earlier one after the clock was set back.
      entry.second = unix_second;
      entry.count = 1;
    }
  }
  if (!refused) return {};
  ApiError error = make_api_error(429, "tenant.limit_exceeded", "api_rate exceeded");
  error.retry_after = 1;
  return std::unexpected(std::move(error));
}

td::Result<void, ApiError> enforce_tenant_api_rate(TenantRateTable& table, const core::Uuid& tenant,
                                                   const boost::json::value& tenant_limits,
                                                   const boost::json::value& default_limits) {
  const std::uint32_t limit = tenant_api_rate(tenant_limits, default_limits);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return table.check(tenant, limit, static_cast<std::int64_t>(second));
}

}  // namespace td::api
