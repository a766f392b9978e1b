/*
 * Checks how the `database` section is read: the defaults, a document that sets each key, and the
 * exact refusal messages. Each test passes TOML text through the shared helpers and looks only at
 * the resulting record or message, so no PostgreSQL server is involved. A change to a default, a
 * key name or the order of the described fields has to be repeated here.
 */
#include "td-api/config/database.hpp"

#include <gtest/gtest.h>

#include "testing/api_config.hpp"

namespace td::api {
namespace {

using td::testing::read_config_text;
using td::testing::refusal;

TEST(DatabaseSection, AbsentOrEmptyGivesTheDefaults) {
  // A missing section and a section without keys must give the same record, because each field is
  // defaulted on its own.
  for (std::string_view text : {"", "[database]\n"}) {
    auto c = read_config_text(text);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->database, Database{});
    EXPECT_FALSE(c->database.url || c->database.direct_url);
    EXPECT_EQ(c->database.data_dir, "/var/lib/taldrin");
    EXPECT_EQ(c->database.pool_size, 20u);
    EXPECT_TRUE(c->database.postgres.empty());
    EXPECT_EQ(c->database.embedded_system_user, "taldrin-pg");
  }
}

TEST(DatabaseSection, ReadsEveryKey) {
  auto c = read_config_text(R"(
[database]
url = "postgres://db.example/taldrin"
direct_url = ""
data_dir = "/srv/x"
pool_size = 4294967295
embedded_system_user = "pg-runner"
[database.postgres]
shared_buffers = "1GB"
max_connections = "200"
)");
  ASSERT_TRUE(c) << c.error().config_text();
  EXPECT_EQ(c->database.url, "postgres://db.example/taldrin");
  EXPECT_EQ(c->database.direct_url, "");
  EXPECT_EQ(c->database.data_dir, "/srv/x");
  // This is 2^32 - 1, the largest value the field's type holds; the refusals below start one
  // higher.
  EXPECT_EQ(c->database.pool_size, 4294967295u);
  EXPECT_EQ(c->database.embedded_system_user, "pg-runner");
  // std::map orders its entries by key, so the order in which the document lists the settings does
  // not matter.
  EXPECT_EQ(c->database.postgres, (std::map<std::string, std::string>{{"max_connections", "200"},
                                                                      {"shared_buffers", "1GB"}}));
}

TEST(DatabaseSection, Refusals) {
  // A whole number outside the range, such as -1 or 4294967296, is an invalid value, while a
  // string or a float is an invalid type, even 2.0. The settings under `postgres` have free names
  // but must be strings: `work_mem = 256` is refused, and the path ends in the setting's own name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[database]\nuri = \"x\"",
       "unknown field `uri`, expected one of `url`, `direct_url`, `data_dir`, `pool_size`, `postgres`, "
       "`embedded_system_user`\nin `database`\n"},
      {"[database]\npool_size = -1",
       "invalid value: integer `-1`, expected u32\nin `database.pool_size`\n"},
      {"[database]\npool_size = 4294967296",
       "invalid value: integer `4294967296`, expected u32\nin `database.pool_size`\n"},
      {"[database]\npool_size = \"20\"",
       "invalid type: string \"20\", expected u32\nin `database.pool_size`\n"},
      {"[database]\npool_size = 2.0",
       "invalid type: floating point `2.0`, expected u32\nin `database.pool_size`\n"},
      {"[database]\nurl = 5", "invalid type: integer `5`, expected a string\nin `database.url`\n"},
      {"[database]\ndata_dir = []",
       "invalid type: sequence, expected path string\nin `database.data_dir`\n"},
      {"[database]\npostgres = \"x\"",
       "invalid type: string \"x\", expected a map\nin `database.postgres`\n"},
      {"[database.postgres]\nwork_mem = 256",
       "invalid type: integer `256`, expected a string\nin `database.postgres.work_mem`\n"},
      {"database = \"postgres://h/db\"",
       "invalid type: string \"postgres://h/db\", expected struct Database\nin `database`\n"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

}  // namespace
}  // namespace td::api
