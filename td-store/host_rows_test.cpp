/*
 * Checks that the row shapes find their columns by name, against rows a real database returns.
 * Each statement selects literals rather than table data, so a case controls exactly which columns
 * exist and in what order. row_of fetches the row, decode_row turns it into a record, and the
 * tests look at the record or at the error's message.
 */
#include "td-store/host_rows.hpp"

#include <gtest/gtest.h>

#include "testing/store_fixture.hpp"

namespace td::store {
namespace {

class HostRows : public testing::StoreTest {
 protected:
  void SetUp() override { open_store(); }

  // The one row of a statement in platform scope.
  Row row_of(std::string_view select) {
    auto tx = platform();
    auto row = tx.query_one(select);
    // A broken statement throws, so it cannot be mistaken for the decoding failure a test expects.
    if (!row) throw std::runtime_error(row.error().message);
    return *row;
  }
};

TEST_F(HostRows, ColumnsInAnyOrderReadTheSameRecord) {
  // Both statements yield the same three values, the second with its columns reversed; a decoder
  // working by position would hand the labels to id.
  for (const char* select :
       {"SELECT '0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b'::uuid AS id, '10.0.0.0/8'::cidr AS cidr, "
        "'{\"zone\":\"a\"}'::jsonb AS labels",
        "SELECT '{\"zone\":\"a\"}'::jsonb AS labels, '10.0.0.0/8'::cidr AS cidr, "
        "'0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b'::uuid AS id"}) {
    SCOPED_TRACE(select);
    auto zone = decode_row<NetworkZoneRow>(row_of(select));
    ASSERT_TRUE(zone) << zone.error().message;
    EXPECT_EQ(zone->id.to_string(), "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(zone->cidr.to_string(), "10.0.0.0/8");
    EXPECT_EQ(zone->labels.at("zone"), "a");
  }

  auto label = decode_row<HostLabelRow>(row_of(
      "SELECT now() AS updated_at, 'v' AS value, 'k' AS key, 'manual'::label_source::text AS source"));
  ASSERT_TRUE(label) << label.error().message;
  EXPECT_EQ(label->source, "manual");
  EXPECT_EQ(label->key, "k");

  auto ref = decode_row<HostRefRow>(
      row_of("SELECT NULL::text AS owner, 'web-1' AS key, 'Web-1' AS name, '{}'::jsonb AS labels, "
             "'0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b'::uuid AS host_id"));
  ASSERT_TRUE(ref) << ref.error().message;
  EXPECT_EQ(ref->name, "Web-1");
  // The NULL owner decodes to an empty optional; a NULL column is present, unlike the missing
  // columns of the next test.
  EXPECT_FALSE(ref->owner);
}

TEST_F(HostRows, AMissingColumnFailsNamingIt) {
  const std::string host_list =
      "SELECT '0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b'::uuid AS id, 'h' AS name, 'server' AS kind, "
      "'always_on' AS availability, NULL::uuid AS owner_team_id, '{}'::jsonb AS labels, "
      "now() AS first_seen_at, now() AS updated_at, NULL::timestamptz AS last_seen_at";
  // The statement with sort_key added decodes, so the first case below, which uses it without that
  // column, can only fail for sort_key.
  auto full = decode_row<HostListRow>(row_of(host_list + ", 'h' AS sort_key"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->sort_key, "h");

  struct Case {
    std::string select;
    std::string column;
  };
  // Each statement leaves out exactly one column of its record, so the error has just one column
  // to name.
  const Case cases[] = {
      {host_list, "sort_key"},
      {"SELECT 'k' AS key, 'v' AS value, now() AS updated_at", "source"},
      {"SELECT 'k' AS key, 'n' AS name, '{}'::jsonb AS labels, NULL::text AS owner", "host_id"},
      {"SELECT '0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b'::uuid AS id, '{}'::jsonb AS labels", "cidr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    const Row row = row_of(c.select);
    std::string message;
    // The record type is a template argument and must be fixed at compile time, so the missing
    // column's name selects the matching call.
    if (c.column == "sort_key") message = decode_row<HostListRow>(row).error().message;
    if (c.column == "source") message = decode_row<HostLabelRow>(row).error().message;
    if (c.column == "host_id") message = decode_row<HostRefRow>(row).error().message;
    if (c.column == "cidr") message = decode_row<NetworkZoneRow>(row).error().message;
    EXPECT_NE(message.find(c.column), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace td::store
