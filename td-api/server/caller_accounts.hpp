#pragma once
// The accounts of callers, and of their tenants over all of their callers,
// that a bound shared out by tenant, then caller, keeps: one per name
// while anything holds it. Not thread-safe: its owner's lock guards it.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace td::api::server {

// `Account` has a `key` (its name) and a `tenant` (the account of the
// caller's tenant; null: none).
template <class Account>
class CallerAccounts {
 public:
  // The account of the caller named `key`, in the tenant named `tenant`
  // (none when empty): the one that still lives, or a new one. A caller
  // counts for the tenant it first came for while its account lives.
  std::shared_ptr<Account> account(std::string_view key, std::string_view tenant) {
    const std::string name(key);
    if (auto account = find(callers_, name)) return account;
    if (callers_.size() + tenants_.size() >= swept_at_) {
      const auto expired = [](const auto& entry) { return entry.second.expired(); };
      std::erase_if(callers_, expired);
      std::erase_if(tenants_, expired);
      swept_at_ = std::max<std::size_t>(64, 2 * (callers_.size() + tenants_.size()));
    }
    auto account = std::make_shared<Account>();
    account->key = name;
    if (!tenant.empty()) {
      const std::string group(tenant);
      account->tenant = find(tenants_, group);
      if (!account->tenant) {
        account->tenant = std::make_shared<Account>();
        account->tenant->key = group;
        tenants_[group] = account->tenant;
      }
    }
    callers_[name] = account;
    return account;
  }

  // The living account of the caller, or of the tenant, named so; null
  // when none.
  std::shared_ptr<Account> caller(std::string_view key) const {
    return find(callers_, std::string(key));
  }
  std::shared_ptr<Account> tenant(std::string_view key) const {
    return find(tenants_, std::string(key));
  }

 private:
  using Map = std::unordered_map<std::string, std::weak_ptr<Account>>;

  static std::shared_ptr<Account> find(const Map& accounts, const std::string& name) {
    if (auto it = accounts.find(name); it != accounts.end()) return it->second.lock();
    return nullptr;
  }

  Map callers_;
  Map tenants_;
  std::size_t swept_at_ = 64;
};

}  // namespace td::api::server
