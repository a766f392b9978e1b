#pragma once
// For end-to-end tests of agent endpoints: `taldrin serve` on loopback
// ports over a fresh database that `init` prepared (tenant "acme" and its
// administrator), with a platform-scope pool on the same database.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "testing/server_process.hpp"
#include "testing/taldrin_program.hpp"

namespace td::testing {

class ServedProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    db_ = std::make_unique<TestDatabase>(migrated_database());
    init_admin(*db_);
    pool_.emplace(open_store_pool(*db_));
    management_ = free_loopback_port();
    agent_ = free_loopback_port();
    write_server_config(management_, agent_);
    server_ = std::make_unique<ServerProcess>(
        TALDRIN_BINARY, std::vector<std::string>{"--config", config_.string(), "serve"},
        std::vector<std::string>{"DATABASE_URL=" + url_of(*db_), "NO_COLOR=1", "TALDRIN_LOG=info"});
    ASSERT_TRUE(server_->wait_for("agent listener")) << server_->output();
  }

  std::string agent_url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", agent_, path);
  }

  std::unique_ptr<TestDatabase> db_;
  std::optional<store::StorePool> pool_;
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t management_ = 0, agent_ = 0;
};

}  // namespace td::testing
