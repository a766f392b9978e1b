// The JSON form of the target-set version summary.

#include "td-api/mgmt/published/records.hpp"

#include <gtest/gtest.h>

#include "td-core/encoding.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"

namespace td::api::mgmt::published {
namespace {

TEST(TargetSetVersionSummaries, DigestBecomesLowerCaseHex) {
  struct Case {
    core::Bytes digest;
    std::string text;
  };
  // The first case shows that leading zeros are kept, two digits for each byte; the second that an
  // empty digest gives empty text, not an error.
  const std::vector<Case> cases = {{{0x00, 0xAB}, "00ab"}, {{}, ""}, {{0xFF}, "ff"}};
  for (const auto& c : cases) {
    store::TargetSetVersion row;
    row.name = "routers";
    row.version = 3;
    row.digest = c.digest;
    row.count = 0;
    auto summary = summarize_target_set_version(row);
    EXPECT_EQ(summary.digest, c.text);
    EXPECT_EQ(summary.version, 3);
    EXPECT_EQ(summary.count, 0);
  }
  // created_at is left unset here, so the expected JSON shows the epoch.
  store::TargetSetVersion row;
  row.version = 1;
  row.digest = {0x01};
  row.count = 12;
  row.run_id = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000a1");
  // Comparing the whole text pins the order of the members and shows that the set's name is not
  // among them.
  EXPECT_EQ(
      core::to_json(summarize_target_set_version(row)),
      R"({"digest":"01","version":1,"count":12,)"
      R"("run_id":"0190c0de-0000-7000-8000-0000000000a1","created_at":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace td::api::mgmt::published
