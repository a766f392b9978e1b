#pragma once
// Early reconcile requests: a transaction that changed what a tenant's
// agents should run asks the controllers to reconcile that tenant soon,
// with "reconcile:" and the tenant id on td_cache. The request goes out at
// commit (never after a rollback, once per transaction however often it
// was asked); the replica whose controller holds the tenant's shard serves
// it.

#include <optional>
#include <string>
#include <string_view>

#include "td-store/pg/db.hpp"

namespace td::store {

inline constexpr std::string_view RECONCILE_CHANNEL = "td_cache";
inline constexpr std::string_view RECONCILE_PREFIX = "reconcile:";

// "reconcile:" and the tenant id, hyphenated in lower case.
std::string reconcile_payload(const Uuid& tenant_id);

StoreResult<void> notify_reconcile(Tx& tx, const Uuid& tenant_id);

// The tenant of a request: the exact prefix, then a UUID in any of its
// standard text forms and nothing else.
std::optional<Uuid> parse_reconcile_request(std::string_view payload);

}  // namespace td::store
