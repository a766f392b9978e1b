#include "td-api/permits.hpp"

#include <algorithm>

namespace td::api {

namespace {

std::size_t share_of(std::size_t total, std::size_t takers) {
  return takers == 0 ? total : (total + takers - 1) / takers;
}

}  // namespace

Permits::Permits(std::size_t count, std::size_t reserve)
    : total_(count),
      reserve_(reserve != QUARTER ? std::min(reserve, count)
               : count >= 2       ? std::max<std::size_t>(1, count / 4)
                                  : 0),
      available_(count) {}

std::optional<Permits::Permit> Permits::try_acquire(const WorkFlow& flow) {
  std::lock_guard lock(mutex_);
  if (available_ == 0) return std::nullopt;
  auto tenant = tenants_.find(flow.tenant);
  const std::size_t tenant_held = tenant == tenants_.end() ? 0 : tenant->second.held;
  // The reserve goes only to a tenant that holds none.
  if (tenant_held > 0 && available_ <= reserve_) return std::nullopt;
  const std::size_t tenants = tenants_.size() + (tenant == tenants_.end() ? 1 : 0);
  const std::size_t tenant_share = share_of(total_, tenants);
  if (tenant_held >= tenant_share) return std::nullopt;
  if (tenant != tenants_.end()) {
    const auto& callers = tenant->second.callers;
    auto caller = callers.find(flow.caller);
    const std::size_t caller_held = caller == callers.end() ? 0 : caller->second;
    const std::size_t takers = callers.size() + (caller == callers.end() ? 1 : 0);
    if (caller_held >= share_of(tenant_share, takers)) return std::nullopt;
  } else {
    tenant = tenants_.emplace(flow.tenant, TenantHold{}).first;
  }
  ++tenant->second.held;
  ++tenant->second.callers[flow.caller];
  --available_;
  return Permit(this, flow);
}

void Permits::give_back(const WorkFlow& flow) {
  std::lock_guard lock(mutex_);
  ++available_;
  auto tenant = tenants_.find(flow.tenant);
  if (tenant == tenants_.end()) return;
  auto caller = tenant->second.callers.find(flow.caller);
  if (caller != tenant->second.callers.end() && --caller->second == 0)
    tenant->second.callers.erase(caller);
  if (--tenant->second.held == 0) tenants_.erase(tenant);
}

std::size_t Permits::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Permits::held_by(std::string_view tenant) const {
  std::lock_guard lock(mutex_);
  auto found = tenants_.find(tenant);
  return found == tenants_.end() ? 0 : found->second.held;
}

}  // namespace td::api
