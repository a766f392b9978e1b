/*
 * Checks the catalog queries and the blob-delete queue against a real database. Small builders
 * make bundles and plugins with just the fields a test needs, and each test then writes through
 * the store functions and reads back through several of them. Tests commit where a later
 * transaction must see the rows, and otherwise stay within one. The constraint names, the sort
 * orders and the locking between two open transactions are part of what is checked.
 */
#include "td-store/catalog.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "td-store/spec.hpp"
#include "testing/store_spec.hpp"
#include "testing/written_json.hpp"

namespace td::store {
namespace {

using boost::json::parse;
using core::AgentKind;
using td::testing::ok;

// Turns a short seed into a bundle hash, so equal seeds give equal hashes and a test can cause a
// collision on purpose.
Bytes hash_of(std::string_view text) { return digest_bytes(core::sha256(text)); }

// Every call makes a new id, even for the same kind and version, which lets a test tell a kept id
// from a replaced one. The hash depends on the seed alone, not on the version. imported_by stays
// empty.
CatalogBundleUpsert bundle(AgentKind kind, std::string version, std::string_view hash_seed) {
  CatalogBundleUpsert b;
  b.id = Uuid::v7();
  b.agent_kind = kind;
  b.version = std::move(version);
  // Reads b.version because the parameter has just been moved from. Version "1.40" gives "1.40.2".
  b.source_version = b.version + ".2";
  b.catalog_revision = 1;
  b.bundle_hash = hash_of(hash_seed);
  b.contents = parse(R"({"plugins":[]})");
  return b;
}

// Leaves the optional fields empty and popular false, so the result is the smallest row that can
// be stored.
PluginSchemaCreate plugin(std::string section, std::string name) {
  PluginSchemaCreate p;
  p.section = std::move(section);
  p.plugin = std::move(name);
  p.schema = parse(R"({"type":"object"})");
  return p;
}

// Keeps the order of the rows, so comparing the result checks the query's sorting as well as its
// content.
std::vector<std::string> plugin_names(const std::vector<PluginSchemaRecord>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.section + "/" + r.plugin);
  return out;
}

class Catalog : public td::testing::StoreTenantTest {};

// Imports one version twice, in two transactions, and checks that the row and its plugins are
// replaced while the id stays.
TEST_F(Catalog, ReimportReplacesTheBundleInPlace) {
  auto importer = create_user("importer");
  CatalogBundleRecord first;
  {
    auto t = platform_tx();
    auto b = bundle(AgentKind::telegraf, "1.40", "first");
    first = ok(upsert_catalog_bundle(t, b));
    EXPECT_EQ(first.id, b.id);
    EXPECT_EQ(first.source_version, "1.40.2");
    ok(replace_plugin_schemas(
        t, first.id,
        {plugin("inputs", "cpu"), plugin("inputs", "mem"), plugin("outputs", "file")}));
    // The upsert stamps imported_at with now(), which PostgreSQL fixes at the start of a
    // transaction. Without this commit and a new transaction, the later check that the second time
    // is greater would fail.
    ok(t.commit());
  }
  auto t = platform_tx();
  // The same kind and version with another hash takes the upsert's update path.
  auto again = bundle(AgentKind::telegraf, "1.40", "second");
  again.catalog_revision = 2;
  again.contents = parse(R"({"plugins":["cpu"]})");
  again.imported_by = importer;
  auto second = ok(upsert_catalog_bundle(t, again));
  EXPECT_EQ(second.id, first.id);  // not the newly generated one
  EXPECT_EQ(second.bundle_hash, hash_of("second"));
  EXPECT_EQ(second.contents, parse(R"({"plugins":["cpu"]})"));
  EXPECT_EQ(second.catalog_revision, 2);
  EXPECT_EQ(second.imported_by, importer);
  EXPECT_GT(second.imported_at, first.imported_at);
  EXPECT_EQ(ok(list_catalog_bundles(t)).size(), 1u);

  auto cpu = plugin("inputs", "cpu");
  cpu.ui_schema = parse(R"({"x-td-widget":"cpu"})");
  cpu.category = "system";
  cpu.popular = true;
  cpu.sample = "[[inputs.cpu]]";
  cpu.docs_md = "# cpu";
  // The list is given with processors first, so reading inputs first shows that the query sorts.
  // The earlier mem and file rows aren't in the list and must be gone.
  ok(replace_plugin_schemas(t, second.id, {plugin("processors", "rename"), cpu}));
  EXPECT_EQ(plugin_names(ok(list_plugin_schemas(t, second.id))),
            (std::vector<std::string>{"inputs/cpu", "processors/rename"}));
  auto read = ok(select_plugin_schema(t, second.id, "inputs", "cpu"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ui_schema, parse(R"({"x-td-widget":"cpu"})"));
  EXPECT_EQ(read->category, "system");
  EXPECT_TRUE(read->popular);
  EXPECT_EQ(read->sample, "[[inputs.cpu]]");
  EXPECT_EQ(read->docs_md, "# cpu");
  EXPECT_EQ(read->schema, parse(R"({"type":"object"})"));
  EXPECT_FALSE(ok(select_plugin_schema(t, second.id, "inputs", "mem")));
  // Stored without the optional fields, so ui_schema must come back empty and not as a JSON value.
  auto plain = ok(select_plugin_schema(t, second.id, "processors", "rename"));
  EXPECT_FALSE(plain->ui_schema);
  EXPECT_FALSE(plain->popular);

  auto validation = ok(list_plugin_schemas_for_validation(t, second.id));
  EXPECT_EQ(validation.size(), 2u);
  std::vector<std::pair<Uuid, std::int64_t>> counts = {{second.id, 2}};
  EXPECT_EQ(ok(count_plugin_schemas(t)), counts);
}

// Compares serialized text rather than parsed values, because two JSON objects with their keys in
// another order still compare equal.
TEST_F(Catalog, TheManifestIsServedAsWritten) {
  auto t = platform_tx();
  for (const auto text : testing::kWrittenJsonTexts) {
    SCOPED_TRACE(text);
    // The version is made from the text's length, so a text of 7 characters gives "0.47". Two
    // texts of equal length would share a version and the later would replace the earlier, which
    // does no harm because each is read back before the next is written.
    auto b = bundle(AgentKind::vector, "0.4" + std::to_string(text.size()), text);
    b.contents = parse(text);
    auto row = ok(upsert_catalog_bundle(t, b));
    EXPECT_EQ(core::to_json_text(row.contents), text);
    // Each text is checked on three paths: the row returned by the upsert, the two-column read by
    // id and the full record found by hash.
    auto read = ok(select_catalog_bundle_by_id(t, row.id));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(core::to_json_text(read->second), text);
    auto listed = ok(select_catalog_bundle_by_hash(t, b.bundle_hash));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(core::to_json_text(listed->contents), text);
  }
}

TEST_F(Catalog, PluginSchemasAreServedAsWritten) {
  auto t = platform_tx();
  auto b = ok(upsert_catalog_bundle(t, bundle(AgentKind::telegraf, "1.41", "schemas")));
  std::vector<PluginSchemaCreate> plugins;
  for (const auto text : testing::kWrittenJsonTexts) {
    // Numbering by the current size gives p0, p1 and so on, so plugins[i] always holds the text at
    // index i.
    auto p = plugin("inputs", "p" + std::to_string(plugins.size()));
    p.schema = parse(text);
    p.ui_schema = parse(text);
    plugins.push_back(std::move(p));
  }
  ok(replace_plugin_schemas(t, b.id, plugins));
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    const auto text = testing::kWrittenJsonTexts[i];
    SCOPED_TRACE(text);
    auto read = ok(select_plugin_schema(t, b.id, "inputs", plugins[i].plugin));
    ASSERT_TRUE(read && read->ui_schema);
    EXPECT_EQ(core::to_json_text(read->schema), text);
    EXPECT_EQ(core::to_json_text(*read->ui_schema), text);
    // Index i fits the listing because p0 to p9 sort as text in number order; a p10 would come
    // between p1 and p2.
    EXPECT_EQ(core::to_json_text(ok(list_plugin_schemas(t, b.id)).at(i).schema), text);
  }
}

TEST_F(Catalog, LookupsAndOrder) {
  auto t = platform_tx();
  // The bundles go in as 1.9, 1.10 and then alloy, so the expected listing can't come from
  // insertion order.
  auto t19 = ok(upsert_catalog_bundle(t, bundle(AgentKind::telegraf, "1.9", "t19")));
  auto t110 = ok(upsert_catalog_bundle(t, bundle(AgentKind::telegraf, "1.10", "t110")));
  auto alloy = ok(upsert_catalog_bundle(t, bundle(AgentKind::alloy, "1.4", "a14")));
  std::vector<std::string> order;
  for (const auto& b : ok(list_catalog_bundles(t)))
    order.push_back(std::string(core::enum_text(b.agent_kind)) + " " + b.version);
  // Kinds in their declared order (not by their text), versions as text.
  EXPECT_EQ(order, (std::vector<std::string>{"telegraf 1.10", "telegraf 1.9", "alloy 1.4"}));

  EXPECT_EQ(ok(select_catalog_bundle(t, t19.id))->version, "1.9");
  EXPECT_FALSE(ok(select_catalog_bundle(t, Uuid::v7())));
  EXPECT_EQ(ok(select_catalog_bundle_by_version(t, AgentKind::telegraf, "1.10"))->id, t110.id);
  // Version 1.10 exists for telegraf only, so a lookup that ignored the kind would wrongly find
  // it.
  EXPECT_FALSE(ok(select_catalog_bundle_by_version(t, AgentKind::vector, "1.10")));
  EXPECT_EQ(ok(select_catalog_bundle_by_hash(t, hash_of("a14")))->id, alloy.id);
  EXPECT_FALSE(ok(select_catalog_bundle_by_hash(t, hash_of("none"))));
  auto by_kind = ok(select_catalog_bundle_by_agent_kind(t, AgentKind::telegraf));
  EXPECT_EQ(by_kind.size(), 2u);
  auto by_id = ok(select_catalog_bundle_by_id(t, alloy.id));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->first, hash_of("a14"));
  EXPECT_EQ(by_id->second, parse(R"({"plugins":[]})"));
  EXPECT_EQ(ok(select_catalog_bundle_by_id(t, t19.id))->first, hash_of("t19"));
  EXPECT_FALSE(ok(select_catalog_bundle_by_id(t, Uuid::v7())));
  auto hashes = ok(list_catalog_bundle_hashes(t));
  // The query promises no order, so both sides are sorted before they are compared.
  std::sort(hashes.begin(), hashes.end());
  std::vector<Bytes> want = {hash_of("t19"), hash_of("t110"), hash_of("a14")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(hashes, want);
  // The tenant transaction below is a separate one and sees the three bundles only once they are
  // committed.
  ok(t.commit());

  // Bundles are the installation's: a tenant sees them too.
  auto tenant = tx();
  EXPECT_EQ(ok(list_catalog_bundles(tenant)).size(), 3u);
}

TEST_F(Catalog, RefusesDuplicateHashesAndPlugins) {
  auto t = platform_tx();
  ok(upsert_catalog_bundle(t, bundle(AgentKind::telegraf, "1.40", "same")));
  // A failed statement makes PostgreSQL refuse further work in the transaction. The savepoint lets
  // the test undo just the refused insert and go on with the first bundle kept.
  ok(t.execute("SAVEPOINT s"));
  // Version 1.41 is new, so the upsert's conflict clause doesn't apply and the repeated hash is
  // refused by its own constraint.
  auto dup = upsert_catalog_bundle(t, bundle(AgentKind::telegraf, "1.41", "same"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().constraint, "catalog_bundle_bundle_hash_key");
  ok(t.execute("ROLLBACK TO SAVEPOINT s"));

  auto b = ok(upsert_catalog_bundle(t, bundle(AgentKind::vector, "0.40", "v")));
  ok(replace_plugin_schemas(t, b.id, {plugin("sources", "file")}));
  // Makes sources/file permanent, so that the failing import below has committed rows to leave
  // untouched.
  ok(t.commit());
  {
    auto w = platform_tx();
    // The old rows are deleted and the first sinks/a is inserted before the second one fails, so
    // this stops halfway through the replacement.
    auto r = replace_plugin_schemas(w, b.id, {plugin("sinks", "a"), plugin("sinks", "a")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().constraint, "plugin_schema_pkey");
  }
  // The failed import's transaction rolled back: the old rows remain.
  auto r = platform_tx();
  EXPECT_EQ(plugin_names(ok(list_plugin_schemas(r, b.id))),
            (std::vector<std::string>{"sources/file"}));
}

// Follows keys through queueing, claiming by two transactions, deletion and rollback.
TEST_F(Catalog, BlobDeleteQueue) {
  Timestamp first;
  {
    auto t = platform_tx();
    EXPECT_EQ(ok(insert_blob_delete(t, "tenants/a/evidence/r/0")), 1);
    first = ok(t.query_value<Timestamp>("SELECT enqueued_at FROM blob_delete"));
    ok(t.commit());
  }
  {
    auto t = platform_tx();
    // Queueing the key again adds nothing and must leave its first timestamp alone, or it would
    // lose its place as the oldest.
    EXPECT_EQ(ok(insert_blob_delete(t, "tenants/a/evidence/r/0")), 0);
    EXPECT_EQ(ok(t.query_value<Timestamp>("SELECT enqueued_at FROM blob_delete")), first);
    // Five more keys make six in the queue, enough for both claims below.
    for (int i = 0; i < 5; ++i)
      ok(insert_blob_delete(t, "tenants/b/diagnostics/" + std::to_string(i) + "/"));
    ok(t.commit());
  }
  // Two sweepers at once get disjoint keys; the oldest key goes first.
  auto a = platform_tx();
  auto b = platform_tx();
  // Transaction a locks three of the six keys and stays open, so b asks for 10 and gets the
  // remaining three without waiting.
  auto mine = ok(claim_blob_deletes(a, 3));
  auto theirs = ok(claim_blob_deletes(b, 10));
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0], "tenants/a/evidence/r/0");
  EXPECT_EQ(theirs.size(), 3u);
  for (const auto& k : theirs) EXPECT_EQ(std::count(mine.begin(), mine.end(), k), 0) << k;

  // Deleted in the transaction that holds the locks, so no other claim can take these keys before
  // the commit removes them.
  for (const auto& k : mine) EXPECT_EQ(ok(delete_blob_delete(a, k)), 1);
  ok(a.commit());
  // Nothing was deleted in b, so its rollback only releases the locks, and the next claim must
  // return the same three keys in the same order.
  b.rollback();
  auto c = platform_tx();
  EXPECT_EQ(ok(claim_blob_deletes(c, 10)), theirs);
  EXPECT_EQ(ok(delete_blob_delete(c, "never queued")), 0);
}

}  // namespace
}  // namespace td::store
