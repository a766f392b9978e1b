/*
 * Checks that each compiled-in migration has a name and a text and that versions strictly ascend,
 * which also rules out duplicates.
 */
#include "td-store/pg/migrations.hpp"

#include <gtest/gtest.h>

namespace td::store {
namespace {

TEST(MigrationTexts, AreInAscendingVersionOrderWithNames) {
  auto list = MIGRATIONS;
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_FALSE(list[i].name.empty());
    EXPECT_FALSE(list[i].sql.empty());
    if (i > 0) {
      EXPECT_LT(list[i - 1].version, list[i].version);
    }
  }
}

}  // namespace
}  // namespace td::store
