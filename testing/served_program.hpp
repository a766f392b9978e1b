#pragma once
// For end-to-end tests of agent endpoints: `taldrin serve` on loopback
// ports over a fresh database that `init` prepared (tenant "acme" and its
// administrator), with a platform-scope pool on the same database and the
// id of tenant "acme".

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"
#include "testing/server_process.hpp"
#include "testing/store_pool.hpp"
#include "testing/taldrin_program.hpp"

namespace td::testing {

class ServedProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    db_ = std::make_unique<TestDatabase>(migrated_database());
    management_ = free_loopback_port();
    agent_ = free_loopback_port();
    ASSERT_NO_FATAL_FAILURE(serve(*db_, management_, agent_, extra_config()));
    pool_.emplace(open_store_pool(*db_));
    auto tenant = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<core::Uuid>("SELECT id FROM tenant WHERE slug = 'acme'");
    });
    ASSERT_TRUE(tenant) << tenant.error().message;
    tenant_ = *tenant;
  }

  // Configuration lines after the listeners' (`agent_` and `management_`
  // are chosen by then), such as the agent_url enrollment hands out.
  virtual std::string extra_config() const { return {}; }

  // Runs `f` in a transaction of tenant "acme".
  template <class F>
  auto in_tenant(F f) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), f);
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  std::string agent_url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", agent_, path);
  }

  std::unique_ptr<TestDatabase> db_;
  std::optional<store::StorePool> pool_;
  std::uint16_t management_ = 0, agent_ = 0;
  core::Uuid tenant_;  // of "acme"
};

}  // namespace td::testing
