#pragma once
// A tenant of its own beside the one `taldrin init` made, with one user
// bound to admin there and an API token of that user: a caller that shares
// nothing with the first tenant's callers but the server.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/tenant.hpp"

namespace td::testing {

// Makes the tenant `slug` and its administrator; returns the API token
// (`tdk_` and 64 times the slug's first letter).
inline std::string other_tenant_token(const store::StorePool& pool, std::string_view slug) {
  const std::string name(slug);
  const std::string token = "tdk_" + std::string(64, name.at(0));
  auto made = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) {
    auto tenant = store::create_tenant(tx, {.slug = name, .display_name = name});
    if (!tenant) return store::StoreResult<void>(std::unexpected(tenant.error()));
    const auto user = core::Uuid::v7();
    for (auto done :
         {tx.execute("INSERT INTO app_user (id, kind, issuer, subject, display_name) "
                     "VALUES ($1, 'human', 'local', $2, $3)",
                     user, name + "-admin", name),
          tx.execute("INSERT INTO tenant_member (tenant_id, user_id, source) "
                     "VALUES ($1, $2, 'local')",
                     tenant->id, user),
          tx.execute("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) "
                     "VALUES (gen_random_uuid(), $1, $2, 'admin', 'tenant')",
                     tenant->id, user),
          tx.execute("INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, "
                     "user_id) VALUES (gen_random_uuid(), $1, $4, substr($3, 1, 8), "
                     "sha256(convert_to($3, 'UTF8')), $2)",
                     tenant->id, user, token, name)})
      if (!done) return store::StoreResult<void>(std::unexpected(done.error()));
    return store::StoreResult<void>{};
  });
  EXPECT_TRUE(made.has_value()) << made.error().message;
  return token;
}

}  // namespace td::testing
