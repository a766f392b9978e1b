#pragma once
// A tenant as the tenant and platform APIs show it: its row's names and
// state, the limits in force (its own, else the installation's defaults)
// and what it uses now.

#include <cstdint>
#include <optional>
#include <string>

#include "td-core/api/queries.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/time.hpp"
#include "td-core/types/tenant.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// A key is written only while a limit is in force.
struct TenantLimits {
  std::optional<std::int64_t> agents;
  std::optional<std::int64_t> object_bytes;  // test evidence and agent diagnostics
  std::optional<std::int64_t> chat_bytes;
  std::optional<std::int64_t> api_rate;  // management requests per second

  friend bool operator==(const TenantLimits&, const TenantLimits&) = default;

  static constexpr auto describe() {
    using R = TenantLimits;
    return core::record<R>("TenantLimits", {.omit_absent = true}, core::field("agents", &R::agents),
                           core::field("object_bytes", &R::object_bytes),
                           core::field("chat_bytes", &R::chat_bytes),
                           core::field("api_rate", &R::api_rate));
  }
};

struct TenantUsage {
  std::int64_t agents = 0;
  std::int64_t object_bytes = 0;
  std::int64_t chat_bytes = 0;

  friend bool operator==(const TenantUsage&, const TenantUsage&) = default;

  static constexpr auto describe() {
    using R = TenantUsage;
    return core::record<R>("TenantUsage", {}, core::field("agents", &R::agents),
                           core::field("object_bytes", &R::object_bytes),
                           core::field("chat_bytes", &R::chat_bytes));
  }
};

struct Tenant {
  core::Uuid id;
  std::string slug;
  std::string display_name;
  core::TenantState state = core::TenantState::active;
  TenantLimits limits;
  TenantUsage usage;
  core::Timestamp created_at;

  friend bool operator==(const Tenant&, const Tenant&) = default;

  static constexpr auto describe() {
    using R = Tenant;
    return core::record<R>("Tenant", {}, core::field("id", &R::id), core::field("slug", &R::slug),
                           core::field("display_name", &R::display_name),
                           core::field("state", &R::state), core::field("limits", &R::limits),
                           core::field("usage", &R::usage),
                           core::field("created_at", &R::created_at));
  }
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::TenantListQuery)
TD_RECORD_EXTERN(td::api::PlatformAuditQuery)
TD_RECORD_EXTERN(td::api::TenantLimits)
TD_RECORD_EXTERN(td::api::TenantUsage)
TD_RECORD_EXTERN(td::api::Tenant)
