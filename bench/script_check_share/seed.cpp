// The callers of the script check share benchmark
// (bench/script_check_share.sh), kept in the database as the API would
// leave them:
//
//   script_check_share_seed URL TOKEN_HEAVY TOKEN_OTHER
//
// a viewer of the first tenant with the API token TOKEN_HEAVY, and a
// tenant "beta" of its own with an administrator whose API token is
// TOKEN_OTHER. URL is the application role's.

#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "td-store/pg/db.hpp"
#include "td-store/tenant.hpp"

namespace {

using namespace td;

[[noreturn]] void give_up(std::string_view what) {
  std::cerr << "script_check_share_seed: " << what << "\n";
  std::exit(1);
}

// A user bound to `role` tenant-wide with the API token.
store::StoreResult<void> add_caller(store::Tx& tx, const core::Uuid& tenant, std::string_view name,
                                    std::string_view role, const std::string& token) {
  const auto user = core::Uuid::v7();
  const std::string name_text(name);
  const std::string role_text(role);
  for (auto done :
       {tx.execute("INSERT INTO app_user (id, kind, issuer, subject, display_name) "
                   "VALUES ($1, 'human', 'local', $2, $2)",
                   user, name_text),
        tx.execute("INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($1, $2, 'local')",
                   tenant, user),
        // The role a literal, as the column's type takes it.
        tx.execute(fmt::format("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) "
                               "VALUES (gen_random_uuid(), $1, $2, '{}', 'tenant')",
                               role_text),
                   tenant, user),
        tx.execute("INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, user_id) "
                   "VALUES (gen_random_uuid(), $1, $3, substr($4, 1, 8), "
                   "sha256(convert_to($4, 'UTF8')), $2)",
                   tenant, user, name_text, token)})
    if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: script_check_share_seed URL TOKEN_HEAVY TOKEN_OTHER\n";
    return 2;
  }
  auto pool = store::connect_pool(argv[1], std::nullopt, 1);
  if (!pool) give_up("connecting: " + pool.error().message);
  auto made = store::transact(*pool, store::TxScope::platform(),
                              [&](store::Tx& tx) -> store::StoreResult<void> {
                                auto first = tx.query_value<core::Uuid>(
                                    "SELECT id FROM tenant ORDER BY created_at LIMIT 1");
                                if (!first) return std::unexpected(first.error());
                                if (auto added = add_caller(tx, *first, "heavy", "viewer", argv[2]);
                                    !added)
                                  return added;
                                auto beta = store::create_tenant(
                                    tx, {.slug = "beta", .display_name = "beta"});
                                if (!beta) return std::unexpected(beta.error());
                                return add_caller(tx, beta->id, "beta-admin", "admin", argv[3]);
                              });
  if (!made) give_up("seeding: " + made.error().message);
  return 0;
}
