// The catalog's read routes over bundles stored as the import stores them:
// the rows in the catalog tables, the modules in the blob store.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-api/mgmt/catalog/records.hpp"
#include "td-core/api/catalog_bundles.hpp"
#include "td-bundle/normalize.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "testing/api_app.hpp"
#include "testing/memory_blobs.hpp"
#include "testing/seeded_agent.hpp"

namespace td::api::mgmt::catalog {
namespace {

using core::Uuid;
using td::testing::HttpReply;
using td::testing::SeededCaller;
namespace json = boost::json;

// The length is needed because the text starts with a zero byte: without it the string would be
// empty. It counts 4 bytes of magic, 4 of version and 3 of "vrl", 11 in all.
const std::string kModule = std::string("\0asm\1\0\0\0vrl", 11);

// Runs the app with an in-memory blob store and a viewer of the tenant "acme". Tests write
// bundles, agents and modules directly to the database and the store, then check what the routes
// answer over HTTP.
class CatalogRoutes : public td::testing::ApiAppTest {
 protected:
  // The blob store is put in place before start(), so that the app comes up with it. The caller is
  // seeded afterwards.
  void SetUp() override {
    ApiAppTest::SetUp();
    blobs_ = store_;
    start();
    caller_ = seed_tenant_caller("acme", "viewer");
  }

  // A bundle of the kind and version with these plugin rows.
  store::CatalogBundleRecord add_bundle(core::AgentKind kind, std::string version,
                                        std::string contents = "{}",
                                        std::vector<store::PluginSchemaCreate> plugins = {}) {
    store::CatalogBundleUpsert b;
    b.id = Uuid::v7();
    b.agent_kind = kind;
    b.version = std::move(version);
    // Reads b.version, because the parameter has been moved from by now. Version "1.10" gets the
    // source version "1.10.1".
    b.source_version = b.version + ".1";
    // Hashing the fresh id gives each bundle its own hash, and with it its own prefix in the blob
    // store.
    const auto digest = core::sha256(b.id.to_string());
    b.bundle_hash = store::Bytes(digest.begin(), digest.end());
    b.contents = json::parse(contents);
    // Catalog rows belong to no tenant, hence the platform scope. The bundle and its plugin rows
    // are written in one transaction, the plugins under the id that the upsert returned.
    auto r = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) -> store::StoreResult<store::CatalogBundleRecord> {
                               auto row = store::upsert_catalog_bundle(tx, b);
                               if (!row) return row;
                               if (auto p = store::replace_plugin_schemas(tx, row->id, plugins); !p)
                                 return store::store_fail(std::move(p.error()));
                               return row;
                             });
    // Throws because gtest's ASSERT macros work only in functions that return void.
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  // Fields not set here keep their defaults; a test that needs a stored form, a sample or a
  // category sets it on the returned value.
  static store::PluginSchemaCreate plugin(std::string section, std::string name,
                                          std::string schema = "{}") {
    store::PluginSchemaCreate p;
    p.section = std::move(section);
    p.plugin = std::move(name);
    p.schema = json::parse(schema);
    return p;
  }

  // `n` agents of the caller's tenant of the kind reporting that version.
  void add_agents(const Uuid& tenant, core::AgentKind kind, const std::string& version, int n) {
    for (int i = 0; i < n; ++i) {
      // A fresh UUID in the name keeps agents apart across calls and tenants.
      const std::string name = "h-" + Uuid::v7().to_string();
      auto seeded = store::transact(*pool_, store::TxScope::tenant(tenant), [&](store::Tx& tx) {
        return td::testing::seed_approved_agent(tx, tenant, kind, name, name);
      });
      if (!seeded) throw std::runtime_error(seeded.error().message);
      // The seeding helper is given no version, so the reported one is written afterwards, to the
      // row just seeded.
      sql("UPDATE agent_instance SET version = $2 WHERE id = $1", seeded->row.id, version);
    }
  }

  // Adds the caller's bearer token to the given headers, so a test can send its own, such as
  // If-None-Match. A request for another tenant calls get directly.
  HttpReply ask(std::string_view target, std::vector<std::string> headers = {}) {
    headers.push_back(caller_.bearer());
    return get(target, std::move(headers));
  }

  // The detail tells which lookup failed, the bundle, the plugin or the module, which the status
  // and code alone do not.
  static void expect_not_found(const HttpReply& reply, std::string_view detail) {
    EXPECT_EQ(reply.status, 404) << reply.body;
    auto j = json::parse(reply.body);
    EXPECT_EQ(j.at("code"), "not_found") << reply.body;
    EXPECT_EQ(j.at("detail").as_string(), detail) << reply.body;
  }

  // Shared with the app through blobs_, so an object put here by a test is what the module route
  // reads.
  std::shared_ptr<td::testing::MemoryBlobStore> store_ =
      std::make_shared<td::testing::MemoryBlobStore>();
  SeededCaller caller_;
};

// Covers the join of bundles with agent counts: version matching, tenant separation, order, and
// the members of a record.
TEST_F(CatalogRoutes, BundlesAreListedByKindAndVersionWithTheTenantsAgentsOnEach) {
  // Asked before any bundle exists: an empty catalog is an empty list, not a 404.
  auto empty = ask("/api/v1/catalog/bundles");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, R"({"items":[]})");

  using K = core::AgentKind;
  // Stored before 0.39, and Vector before Telegraf, so the expected order below cannot come from
  // insertion order.
  add_bundle(K::vector, "0.40", R"({"wasm_modules":[{"name":"vrl","path":"wasm/vrl.wasm"}]})",
             {plugin("sources", "file"), plugin("sinks", "console")});
  add_bundle(K::vector, "0.39");
  add_bundle(K::telegraf, "1.9", R"({"validator":{"version":"1.9.0"}})");
  // Kept so that its stored hash can be compared with the answer's hex text. Its last module entry
  // has neither a text nor a "name", and must be left out.
  const auto t110 =
      add_bundle(K::telegraf, "1.10", R"({"wasm":["vrl",{"name":"parsers"},{"vrl":{}}]})");
  // Modules given as an object are listed in the manifest's order.
  add_bundle(K::alloy, "1.19.2", R"({"wasm":{"parsers":{},"vrl":{}}})");

  const Uuid tenant = *caller_.tenant;
  add_agents(tenant, K::vector, "0.40.7", 2);  // on the minor track 0.40
  add_agents(tenant, K::vector, "0.41.0", 1);  // only an older bundle: counted nowhere
  add_agents(tenant, K::telegraf, "1.9", 1);   // the very text
  add_agents(tenant, K::alloy, "v1.19.2", 3);  // the same version, written otherwise
  add_agents(tenant, K::logstash, "8.19.0", 1);  // a kind without bundles
  // Five agents of a second tenant on the 0.40 track. Were they counted for the first caller, its
  // 2 would become 7.
  auto other = seed_tenant_caller("other", "viewer");
  add_agents(*other.tenant, K::vector, "0.40.1", 5);

  auto reply = ask("/api/v1/catalog/bundles");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto items = json::parse(reply.body).at("items").as_array();
  ASSERT_EQ(items.size(), 5u);
  // One text per item, of kind, version and agent count. Versions sort as text, so 1.10 comes
  // before 1.9, because "1" is less than "9".
  std::vector<std::string> order;
  for (const auto& item : items)
    order.push_back(std::string(item.at("agent_kind").as_string()) + " " +
                    std::string(item.at("version").as_string()) + " " +
                    std::to_string(item.at("agents_on_version").as_int64()));
  // By the kinds' declared order, then the version's text.
  EXPECT_EQ(order, (std::vector<std::string>{"telegraf 1.10 0", "telegraf 1.9 1", "vector 0.39 0",
                                             "vector 0.40 2", "alloy 1.19.2 3"}));
  EXPECT_EQ(json::serialize(items[4].at("contents")),
            R"({"plugins":0,"wasm_modules":["parsers","vrl"],"validator":null})");
  // The 2 counts the stored schema rows; the manifest of this bundle says nothing about plugins.
  EXPECT_EQ(json::serialize(items[3].at("contents")),
            R"({"plugins":2,"wasm_modules":["vrl"],"validator":null})");
  // The validator object has no "name", so its "version" is shown.
  EXPECT_EQ(json::serialize(items[1].at("contents")),
            R"({"plugins":0,"wasm_modules":[],"validator":"1.9.0"})");
  EXPECT_EQ(json::serialize(items[0].at("contents")),
            R"({"plugins":0,"wasm_modules":["vrl","parsers"],"validator":null})");  // as stored
  EXPECT_EQ(items[0].at("bundle_hash").as_string(), core::hex_encode(t110.bundle_hash));
  EXPECT_EQ(items[0].at("source_version"), "1.10.1");
  std::vector<std::string> keys;
  // Iterates the parsed object, which keeps the order of the text, so this checks the order on the
  // wire as well as the names.
  for (const auto& entry : items[0].as_object()) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_kind", "version", "source_version",
                                            "catalog_revision", "bundle_hash", "contents",
                                            "agents_on_version", "imported_at"}));

  // The other tenant sees the same bundles with its own counts.
  auto theirs = json::parse(get("/api/v1/catalog/bundles", {other.bearer()}).body);
  // Index 3 is vector 0.40 and index 4 is alloy 1.19.2, as in the order above: five agents of this
  // tenant on the first, none on the second.
  EXPECT_EQ(theirs.at("items").as_array()[3].at("agents_on_version"), 5);
  EXPECT_EQ(theirs.at("items").as_array()[4].at("agents_on_version"), 0);
}

// Covers the section filter, the text search, the fallback between versions and the refusals of
// the plugin list.
TEST_F(CatalogRoutes, PluginsAreFilteredBySectionAndSearchedByText) {
  using K = core::AgentKind;
  // The rows are given out of order and mention Kafka in different places: in the name, in the
  // description in another letter case, and in a description that is an object and so must not be
  // found.
  add_bundle(K::telegraf, "1.40",
             "{}", {plugin("inputs", "kafka_consumer", R"({"description":"Reads from Kafka"})"),
                    plugin("inputs", "cpu", R"({"description":"CPU usage, like KAFKA? no"})"),
                    plugin("inputs", "mem", R"({"description":{"text":"kafka"}})"),
                    plugin("outputs", "kafka", R"({"description":"Writes","x-since":"1.2"})")});
  // Returns "section/plugin" for each item in the answer's order, so one comparison checks both
  // the selection and the sorting.
  auto names = [&](std::string_view target) {
    auto reply = ask(target);
    EXPECT_EQ(reply.status, 200) << target << " " << reply.body;
    std::vector<std::string> out;
    // A named value, because the loop below walks an array inside it that would not outlive a
    // temporary.
    const json::value answer = json::parse(reply.body);
    for (const auto& item : answer.at("items").as_array())
      out.push_back(std::string(item.at("section").as_string()) + "/" +
                    std::string(item.at("plugin").as_string()));
    return out;
  };
  using V = std::vector<std::string>;
  const std::string base = "/api/v1/catalog/telegraf/1.40/plugins";
  // Without a query all four rows come back, sorted by section and name.
  EXPECT_EQ(names(base), (V{"inputs/cpu", "inputs/kafka_consumer", "inputs/mem", "outputs/kafka"}));
  EXPECT_EQ(names(base + "?section=inputs"), (V{"inputs/cpu", "inputs/kafka_consumer", "inputs/mem"}));
  // The section is compared as written, so another letter case matches nothing and gives an empty
  // list with status 200.
  EXPECT_EQ(names(base + "?section=Inputs"), V{});
  // "page" is no key of the query and is ignored. The upper-case text finds cpu through its
  // description and the other two through their names; mem stays out.
  EXPECT_EQ(names(base + "?q=KAFKA&page=2"), (V{"inputs/cpu", "inputs/kafka_consumer", "outputs/kafka"}));
  EXPECT_EQ(names(base + "?q=kafka&section=inputs"), (V{"inputs/cpu", "inputs/kafka_consumer"}));
  // A plus sign in a query stands for a space, so the text trims to nothing and no row is filtered
  // out.
  EXPECT_EQ(names(base + "?q=+++"), (V{"inputs/cpu", "inputs/kafka_consumer", "inputs/mem", "outputs/kafka"}));
  // A version of the 1.40 track, and one above every bundle, resolve to it.
  EXPECT_EQ(names("/api/v1/catalog/telegraf/1.40.3/plugins?section=outputs"), V{"outputs/kafka"});
  // Differs from the bundle list, where agents on a version above every bundle are not counted.
  EXPECT_EQ(names("/api/v1/catalog/telegraf/1.41.0/plugins?section=outputs"), V{"outputs/kafka"});

  // "since" is taken from the schema's "x-since", while the category, which the row lacks, is a
  // null rather than a missing member.
  auto summary = json::parse(ask(base + "?section=outputs").body).at("items").as_array()[0];
  EXPECT_EQ(json::serialize(summary),
            R"({"section":"outputs","plugin":"kafka","description":"Writes","since":"1.2",)"
            R"("deprecated":false,"category":null,"popular":false})");

  // Refusing a repeated key avoids a silent choice between "a" and "b".
  auto twice = ask(base + "?q=a&q=b");
  EXPECT_EQ(twice.status, 400) << twice.body;
  EXPECT_EQ(json::parse(twice.body).at("code"), "invalid_query");
  EXPECT_NE(twice.body.find("duplicate field `q`"), std::string::npos) << twice.body;
  // The query is judged before the bundle is looked for.
  EXPECT_EQ(ask("/api/v1/catalog/telegraf/9.9/plugins?section=a&section=b").status, 400);

  // In turn: a kind in the wrong letter case, an unknown kind, a version below the only bundle,
  // and a known kind without bundles. All four give the same answer.
  for (const char* target :
       {"/api/v1/catalog/Telegraf/1.40/plugins", "/api/v1/catalog/foo/1.40/plugins",
        "/api/v1/catalog/telegraf/1.39.0/plugins", "/api/v1/catalog/vector/1.40/plugins"}) {
    SCOPED_TRACE(target);
    expect_not_found(ask(target), "catalog bundle not found");
  }
}

// Covers both sources of ui_schema, the stored one and the one derived on request, and the
// defaults of absent texts.
TEST_F(CatalogRoutes, APluginCarriesItsSchemaAndAUiSchema) {
  auto stored = plugin("inputs", "cpu", R"({"type":"object","description":"CPU"})");
  // A form with a recognizable member, so that a derived form in its place would fail the
  // comparison below.
  stored.ui_schema = json::parse(R"({"kept":true})");
  stored.sample = "[[inputs.cpu]]";
  stored.category = "system";
  // Has no stored form, so the handler must derive one from the schema.
  auto computed = plugin("inputs", "mem", R"({"type":"object","properties":{"a":{"type":"string"}}})");
  add_bundle(core::AgentKind::telegraf, "1.40", "{}", {stored, computed});
  add_bundle(core::AgentKind::vector, "0.40", "{}",
             {plugin("sources", "file", R"({"type":"object"})")});

  auto one = ask("/api/v1/catalog/telegraf/1.40/plugins/inputs/cpu");
  ASSERT_EQ(one.status, 200) << one.body;
  // The whole body is compared, which fixes the member order too: the summary first, then schema,
  // ui_schema, sample and docs_md. The absent docs_md is an empty text, while the absent "since"
  // is null.
  EXPECT_EQ(one.body,
            R"({"section":"inputs","plugin":"cpu","description":"CPU","since":null,)"
            R"("deprecated":false,"category":"system","popular":false,)"
            R"("schema":{"type":"object","description":"CPU"},"ui_schema":{"kept":true},)"
            R"("sample":"[[inputs.cpu]]","docs_md":""})");

  auto two = ask("/api/v1/catalog/telegraf/1.40/plugins/inputs/mem");
  ASSERT_EQ(two.status, 200) << two.body;
  auto detail = json::parse(two.body);
  ASSERT_TRUE(detail.at("ui_schema").is_object()) << two.body;
  // The null pointer mirrors the handler, which looks up shared definitions for Vector alone.
  EXPECT_EQ(detail.at("ui_schema"),
            bundle::normalize_plugin_schema(core::AgentKind::telegraf, "inputs", "mem",
                                            computed.schema, nullptr));
  EXPECT_EQ(detail.at("sample"), "");

  // A Vector bundle without shared definitions still answers.
  auto vector = ask("/api/v1/catalog/vector/0.40/plugins/sources/file");
  ASSERT_EQ(vector.status, 200) << vector.body;
  EXPECT_TRUE(json::parse(vector.body).at("ui_schema").is_object());

  // The bundle is found in both requests, so the detail names the plugin. The second shows that
  // the section's letter case counts here as in the list.
  expect_not_found(ask("/api/v1/catalog/telegraf/1.40/plugins/inputs/disk"), "plugin not found");
  expect_not_found(ask("/api/v1/catalog/telegraf/1.40/plugins/Inputs/cpu"), "plugin not found");
}

// Covers the module route: the headers and body of a 200, the bodiless 304, and what leads to a
// 404.
TEST_F(CatalogRoutes, ModulesAreServedWithTheirTagAndLongCaching) {
  const auto bundle = add_bundle(core::AgentKind::vector, "0.40");
  // Must be the same key that the handler builds from the bundle's hash and the module name.
  ASSERT_TRUE(store_->put("catalog/" + core::hex_encode(bundle.bundle_hash) + "/wasm/vrl", kModule));
  // Asks for 0.40.2 while the object lies under the hash of bundle 0.40, so the request passes
  // through the version choice as well.
  const std::string target = "/api/v1/catalog/vector/0.40.2/wasm/vrl";

  auto first = ask(target);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, kModule);
  // The tag is the SHA-256 of the content in hex, inside the double quotes that an entity tag
  // requires.
  const std::string etag = "\"" + core::sha256_hex(kModule) + "\"";
  EXPECT_EQ(first.header("etag"), etag);
  EXPECT_EQ(first.header("content-type"), "application/wasm");
  EXPECT_EQ(first.header("cache-control"), "public, max-age=31536000, immutable");

  // The tag itself and "*", which stands for any existing content, both lead to a 304.
  for (const std::string& match : {etag, std::string("*")}) {
    SCOPED_TRACE(match);
    auto again = ask(target, {"If-None-Match: " + match});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.header("etag"), etag);
    EXPECT_EQ(again.header("cache-control"), "public, max-age=31536000, immutable");
    // A 304 carries no body, and the handler sets no content type for it.
    EXPECT_EQ(again.header("content-type"), "");
  }
  for (const std::string& match : {"W/" + etag, etag + ", \"other\""}) {
    SCOPED_TRACE(match);
    EXPECT_EQ(ask(target, {"If-None-Match: " + match}).status, 200);
  }

  // None of these pairs is an allowed module, and that is judged before the bundle. So alloy 9.9,
  // for which no bundle exists, still answers with the module's detail.
  for (const char* other : {"/api/v1/catalog/vector/0.40/wasm/parsers",
                            "/api/v1/catalog/Vector/0.40/wasm/vrl",
                            "/api/v1/catalog/alloy/9.9/wasm/vrl",
                            "/api/v1/catalog/telegraf/1.40/wasm/vrl"}) {
    SCOPED_TRACE(other);
    expect_not_found(ask(other), "wasm module not found");
  }
  // Allowed, but the bundle holds no such object.
  add_bundle(core::AgentKind::telegraf, "1.40");
  // The bundle row exists but nothing was put under its key, so the blob lookup comes back empty.
  expect_not_found(ask("/api/v1/catalog/telegraf/1.40/wasm/parsers"), "wasm module not found");
  // The module is allowed, but 1.30 lies below the only Telegraf bundle, so the bundle lookup
  // fails before the blob store is asked.
  expect_not_found(ask("/api/v1/catalog/telegraf/1.30/wasm/parsers"), "catalog bundle not found");
}

// Checks the manifest readers directly, without app or database, on shapes that a stored manifest
// may have.
TEST(CatalogRecords, ContentsNameTheModulesAndTheValidator) {
  // "wasm_modules" takes precedence by being present: a text or an object there gives no modules,
  // and "wasm" is not consulted. The object form, whose keys are the names, works under "wasm"
  // alone. In a list, entries that are neither a text nor an object with a "name" are skipped.
  // Contents that are no object, such as [1], give nothing for either reader.
  const struct {
    const char* contents;
    std::vector<std::string> modules;
    std::optional<std::string> validator;
  } cases[] = {
      {R"({"wasm_modules":"vrl","wasm":["a"]})", {}, std::nullopt},
      {R"({"wasm_modules":{"a":1},"wasm":["a"]})", {}, std::nullopt},
      {R"({"wasm":{"vrl":2,"parsers":1}})", {"vrl", "parsers"}, std::nullopt},
      {R"({"wasm_modules":{"vrl":2},"wasm":{"parsers":1}})", {}, std::nullopt},
      {R"({"wasm":{}})", {}, std::nullopt},
      {R"({"wasm":["p",{"name":"q"},null]})", {"p", "q"}, std::nullopt},
      {R"({"wasm_modules":["a",{"name":"b"},{"path":"c"},7]})", {"a", "b"}, std::nullopt},
      {R"({"validator":"v1"})", {}, "v1"},
      {R"({"validator":{"name":"n","version":"1"}})", {}, "n"},
      {R"({"validator":{"version":"1"}})", {}, "1"},
      {R"({"validator":{"name":7,"version":"1"}})", {}, std::nullopt},
      {R"({"validator":["v"]})", {}, std::nullopt},
      {R"([1])", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    auto value = json::parse(c.contents);
    // Both readers run on every case, so the module cases also show that no validator is made up,
    // and the validator cases that no module is.
    EXPECT_EQ(bundle_wasm_module_names(value), c.modules);
    EXPECT_EQ(bundle_validator(value), c.validator);
  }
  store::CatalogBundleRecord row;
  // The first byte is below 0x10, so this shows that its leading zero is kept: two bytes give four
  // digits.
  row.bundle_hash = {0x0a, 0xff};
  row.contents = json::object();
  auto record = make_catalog_bundle_record(row, 0, 0);
  EXPECT_EQ(record.at("bundle_hash"), "0aff");
  // at throws for a missing key, so this also shows that an absent source version is still a
  // member of the record.
  EXPECT_TRUE(record.at("source_version").is_null());
}

// Checks how a summary treats odd schemas: an "x-since" that is no text hides a usable "since",
// and a schema that is just `true` yields the defaults.
TEST(CatalogRecords, ASummaryReadsWhatTheSchemaSays) {
  const struct {
    const char* schema;
    const char* summary;
  } cases[] = {
      {R"({"x-since":3,"since":"1.0"})",
       R"({"section":"s","plugin":"p","description":"","since":null,"deprecated":false,"category":null,"popular":false})"},
      {R"({"since":"1.0","deprecated":true})",
       R"({"section":"s","plugin":"p","description":"","since":"1.0","deprecated":true,"category":null,"popular":false})"},
      {R"(true)",
       R"({"section":"s","plugin":"p","description":"","since":null,"deprecated":false,"category":null,"popular":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    store::PluginSchemaRecord row;
    row.section = "s";
    row.plugin = "p";
    row.schema = json::parse(c.schema);
    // Compared as serialized text, so a change in the members' order fails here too.
    EXPECT_EQ(json::serialize(summarize_plugin(row)), c.summary);
  }
}

}  // namespace
}  // namespace td::api::mgmt::catalog
