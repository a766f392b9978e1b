#pragma once
// The tenant API rate limit: each tenant may make `api_rate` management
// requests per calendar second on one replica (fixed one-second windows;
// refused requests count too). Replicas count on their own.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// A tenant quota's value: a JSON integer (an unsigned one only when it fits
// in 64 signed bits), or a text holding an optionally signed decimal
// integer with an optional suffix KiB, MiB, GiB or TiB (white space around
// it trimmed). Nothing for anything else, or on overflow.
std::optional<std::int64_t> read_limit_value(const boost::json::value& value);

inline constexpr std::uint32_t DEFAULT_API_RATE = 50;

// The tenant's `api_rate`, else the default limits', else 50; the low 32
// bits of the number, and 1 in place of 0.
std::uint32_t tenant_api_rate(const boost::json::value& tenant_limits,
                              const boost::json::value& default_limits);

// Per-tenant request counts of the current second. A tenant's entry sits
// behind one lock, taken once per request; the table is split into stripes
// by tenant so that requests of different tenants seldom wait for each
// other. Entries are never removed: one small entry per tenant seen.
class TenantRateTable {
 public:
  // Counts one request of the tenant in `unix_second`; the 429
  // "tenant.limit_exceeded" error (retry-after 1) once the count passes
  // `limit`.
  td::Result<void, ApiError> check(const core::Uuid& tenant, std::uint32_t limit,
                                   std::int64_t unix_second);

  // Requests counted so far, of every tenant.
  std::uint64_t counted() const { return counted_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::int64_t second = 0;
    std::uint32_t count = 0;
  };
  struct alignas(64) Stripe {
    std::mutex mutex;
    std::unordered_map<core::Uuid, Entry> entries;
  };
  static constexpr std::size_t STRIPES = 32;
  std::array<Stripe, STRIPES> stripes_;
  std::atomic<std::uint64_t> counted_{0};
};

// The check of one management request once its tenant is known, at the
// current wall-clock second.
td::Result<void, ApiError> enforce_tenant_api_rate(TenantRateTable& table, const core::Uuid& tenant,
                                                   const boost::json::value& tenant_limits,
                                                   const boost::json::value& default_limits);

}  // namespace td::api
