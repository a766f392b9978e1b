#pragma once
// The `tenants` section (default quotas of a tenant) and the `controllers`
// section (shards, operation workers, operations per tenant).

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>

#include "td-core/record/describe.hpp"

namespace td::api {

// agents 10000, object_bytes "50GiB", chat_bytes "5GiB", api_rate 50.
boost::json::value default_tenant_limits();

struct Tenants {
  // Any value; a table given in the file replaces the default whole.
  boost::json::value default_limits = default_tenant_limits();

  static constexpr auto describe() {
    return core::record<Tenants>(
        "Tenants", {.strict = true},
        core::field("default_limits", &Tenants::default_limits).defaulted());
  }
  friend bool operator==(const Tenants&, const Tenants&) = default;
};

struct Controllers {
  // Fixed by the first start: later starts use the stored number.
  std::int32_t shards = 16;
  // Operation workers of this replica; 0 counts as 1.
  std::size_t workers = 4;
  // Operations of one tenant running at once; below 1 counts as 1.
  std::int64_t tenant_operations = 2;

  static constexpr auto describe() {
    using core::field;
    return core::record<Controllers>(
        "Controllers", {.strict = true}, field("shards", &Controllers::shards).defaulted(),
        field("workers", &Controllers::workers).defaulted().expects("usize"),
        field("tenant_operations", &Controllers::tenant_operations).defaulted());
  }
  friend bool operator==(const Controllers&, const Controllers&) = default;
};

}  // namespace td::api
