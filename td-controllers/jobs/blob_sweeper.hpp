#pragma once
// The blob sweeper: deletes objects of the blob store that no row refers
// to any more and that are older than a minimum age — catalog bundle
// files whose bundle is gone, test evidence of deleted runs, chunks of
// deleted diagnostics bundles. Keys it does not understand are never
// deleted.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "td-controllers/context.hpp"

namespace td::controllers {

inline constexpr std::string_view BLOB_SWEEPER_REMOVED_MESSAGE =
    "blob sweeper removed unreferenced objects";
// Keys under "tenants/" are checked against the database this many at a time.
inline constexpr std::size_t BLOB_SWEEP_CHUNK = 1000;

struct TenantBlobRef {
  std::string key;
  Uuid tenant_id;
  Uuid record_id;  // the test run or the diagnostics bundle
  std::int32_t idx = 0;
};

// "tenants/{tenant}/{kind}/{record}/{index}": exactly five segments, two
// UUIDs and a signed 32-bit decimal index; none for anything else.
std::optional<TenantBlobRef> parse_tenant_blob_key(std::string_view key, std::string_view kind);

// Blocking. Success or the first failure (a listing, a query, one deletion);
// what was deleted before a failure stays deleted.
Result<void> sweep_blobs(ControllerContext& context, std::chrono::seconds min_age);

}  // namespace td::controllers
