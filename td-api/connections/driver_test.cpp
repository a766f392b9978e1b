/*
 * Checks the drivers through driver_for_kind, as handlers reach them, and the opening of a
 * connection's credential. The label key test needs no server; the others run in a fixture with a
 * tenant, a database pool and keys. Connections are built in memory and only sealed credentials
 * are written, because the calls under test take the record as an argument.
 */
#include "td-api/connections/driver.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "td-api/state/app_state.hpp"
#include "td-core/enum_text.hpp"
#include "td-secrets/sealed.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::connections {
namespace {

using core::ConnectionKind;
using core::Uuid;

TEST(ConnectionDrivers, OnlyThreeKindsRefuseLabelKeys) {
  struct Case {
    ConnectionKind kind;
    std::optional<std::string> refusal;
  };
  // One row for each kind that driver_for_kind names in its switch; a new kind needs a row here
  // too.
  const std::vector<Case> cases = {
      {ConnectionKind::inventory, std::nullopt},
      {ConnectionKind::directory, std::nullopt},
      {ConnectionKind::vault, std::nullopt},
      {ConnectionKind::cyberark, std::nullopt},
      {ConnectionKind::git, std::nullopt},
      {ConnectionKind::grafana_cloud,
       "Grafana Cloud uses reviewed writer Secrets and owns no label keys"},
      {ConnectionKind::infoblox,
       "an Infoblox connection writes target sets and owns no label keys"},
      {ConnectionKind::grafana, "grafana connections sync alert rules and own no label keys"},
  };
  for (const auto& c : cases) {
    auto refusal = driver_for_kind(c.kind).label_key_refusal();
    // The driver answers a string_view; it is copied into a string so that both sides have the
    // same optional type and compare by text.
    EXPECT_EQ(refusal ? std::optional<std::string>(*refusal) : std::nullopt, c.refusal)
        << core::enum_text(c.kind);
  }
}

class ConnectionDriverCalls : public testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
  }

  // The record is not stored. Each call gets a fresh id, so two records never share an owner text.
  store::ConnectionRecord record(ConnectionKind kind, std::optional<Uuid> credential = {}) {
    store::ConnectionRecord r;
    r.id = Uuid::v7();
    r.name = "c";
    r.kind = kind;
    r.credential_id = credential;
    return r;
  }

  // Seals in a transaction of its own and commits it, so a transaction the test begins afterwards
  // can read the value.
  Uuid seal(std::string_view owner, std::string_view text) {
    auto tx = store::begin_tenant_tx(*pool_, tenant_);
    EXPECT_TRUE(tx.has_value());
    auto id = secrets::seal_tenant_value(
        *tx, *keys_, tenant_, owner,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(tx->commit().has_value());
    return *id;
  }
};

TEST_F(ConnectionDriverCalls, InventoriesRunOnlyOnPushes) {
  // The connection id belongs to no stored row: the refusal comes before any lookup.
  auto run = driver_for_kind(ConnectionKind::inventory)
                 .run(*state_, tenant_, Uuid::v7(), "manual", std::nullopt);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().status, 409);
  EXPECT_EQ(run.error().code, "connection.kind");
  EXPECT_EQ(run.error().detail, "inventories run on each push");
}

TEST_F(ConnectionDriverCalls, KindsWithoutHeldRunsCannotApplyOne) {
  auto tx = store::begin_tenant_tx(*pool_, tenant_);
  ASSERT_TRUE(tx.has_value());
  store::ConnectionRunRecord held;
  for (auto kind : {ConnectionKind::git, ConnectionKind::vault, ConnectionKind::grafana}) {
    // The acceptance agrees to everything, so the refusal can only come from the driver.
    auto applied =
        driver_for_kind(kind).apply_held_run(*state_, *tx, tenant_, record(kind), held,
                                             [](const Effect&) -> ApiResult<void> { return {}; });
    ASSERT_FALSE(applied.has_value()) << core::enum_text(kind);
    EXPECT_EQ(applied.error().status, 500);
    EXPECT_EQ(applied.error().code, "internal");
  }
}

TEST_F(ConnectionDriverCalls, OpensOnlyTheConnectionsOwnCredential) {
  auto tx = store::begin_tenant_tx(*pool_, tenant_);
  ASSERT_TRUE(tx.has_value());
  auto none = open_connection_credential(*state_, *tx, record(ConnectionKind::git), tenant_);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  // Ends the first transaction before seal opens its own; the reads below use a new one begun
  // after both values are committed.
  ASSERT_TRUE(tx->commit().has_value());

  auto own = record(ConnectionKind::git);
  own.credential_id = seal("connection/" + own.id.to_string(), "token-1");
  auto other = record(ConnectionKind::git);
  // Sealed for a random id that is not other.id, so the value exists and the keys fit, but the
  // owner differs.
  other.credential_id = seal("connection/" + Uuid::v7().to_string(), "token-2");

  auto read = store::begin_tenant_tx(*pool_, tenant_);
  ASSERT_TRUE(read.has_value());
  auto opened = open_connection_credential(*state_, *read, own, tenant_);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, std::optional<std::string>("token-1"));
  auto refused = open_connection_credential(*state_, *read, other, tenant_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 500);
}

}  // namespace
}  // namespace td::api::connections
