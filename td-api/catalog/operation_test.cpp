// The "catalog.import" operation over an upload in the blob store: the
// bundles are built and signed here with a key made for the test.

#include "td-api/catalog/operation.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "td-api/catalog/import.hpp"
#include "td-core/hash.hpp"
#include "testing/api_app.hpp"
#include "testing/bundle_builder.hpp"
#include "testing/files.hpp"
#include "testing/memory_blobs.hpp"

namespace td::api::catalog {
namespace {

using namespace td::testing;

// The memory store whose deletes of one key fail.
class StickyBlobs final : public blob::BlobStore {
 public:
  // Every call but the delete of the sticky key goes straight to inner, so the import sees an
  // ordinary memory store around that one failure.
  Result<void> put(std::string_view key, std::string bytes) override {
    return inner.put(key, std::move(bytes));
  }
  Result<std::optional<std::string>> get(std::string_view key) override { return inner.get(key); }
  Result<void> delete_prefix(std::string_view prefix) override {
    return inner.delete_prefix(prefix);
  }
  Result<void> delete_object(std::string_view key) override {
    // Returns before inner is touched, so the object stays readable after the refused delete.
    // delete_prefix does not look at sticky. A test below expects this error text back, word for
    // word, as the problem's detail.
    if (key == sticky) return std::unexpected(td::Error{"blob", "the store refused the delete"});
    return inner.delete_object(key);
  }
  Result<std::vector<blob::BlobEntry>> list(std::string_view prefix) override {
    return inner.list(prefix);
  }
  MemoryBlobStore inner;
  std::string sticky;
};

// Both manifest() and bundle() read this list, so the files the manifest declares and the files
// packed stay the same. The module's length is given as 8 because its first byte is NUL: built
// from the bare literal, the string would be empty.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"schemas/file.json", R"({"type":"object","description":"Reads files"})"},
    {"wasm/vrl.wasm", std::string("\0asm\1\0\0\0", 8)},
};

// Doubled braces come out of fmt as single ones; the two plain pairs take the version and the file
// list. Only the version varies, so bundles of two versions differ in their bytes and therefore in
// the hash they are uploaded under.
std::string manifest(std::string_view version) {
  return fmt::format(
      R"({{"format":1,"kind":"vector","version":"{}","catalog_revision":1,"builder":"test",)"
      R"("files":{},"plugins":[{{"section":"sources","plugin":"file","schema":"schemas/file.json"}}],)"
      R"("wasm_modules":[{{"name":"vrl","path":"wasm/vrl.wasm","abi":1,"parsers":[]}}],)"
      R"("validators":[]}})",
      version, manifest_files_json(kFiles));
}

// The manifest is rendered once and the same text is signed and packed, so the signature covers
// exactly the bytes in the bundle. The signer is a parameter so that a test can sign with a key
// the server was not told to trust.
std::string bundle(std::string_view version, const TestSigningKey& signer) {
  std::vector<TarItem> items;
  for (const auto& [path, content] : kFiles) items.push_back({path, content});
  const std::string m = manifest(version);
  return build_bundle(m, signer.signature_file(m), items);
}

class CatalogImportOperation : public ApiAppTest {
 protected:
  // The key file, config_ and blobs_ have to be ready before start(), which brings the application
  // up with them. With the official key off, key_ is the only key whose signature is accepted.
  void SetUp() override {
    ApiAppTest::SetUp();
    spit(dir_.path() / "bundle.pem", key_.public_pem());
    config_.catalog.official_key = false;
    config_.catalog.trusted_keys = {dir_.path() / "bundle.pem"};
    config_.catalog.cache_dir = dir_.path() / "cache";
    blobs_ = store_;
    start();
    admin_ = make_user("platform-admin", true);
  }

  // The upload as the platform route leaves it; the operation's record.
  store::ClaimedOperation upload(const std::string& bytes) {
    // The hash of the whole upload serves as both the blob key's middle part and the operation's
    // object id; the import finds the upload through that id alone.
    const std::string hash = core::sha256_hex(bytes);
    EXPECT_TRUE(store_->put("catalog/" + hash + "/bundle", bytes));
    store::ClaimedOperation op;
    op.id = core::Uuid::v7();
    op.kind = std::string(CATALOG_IMPORT_OPERATION);
    op.object_id = hash;
    op.created_by = admin_;
    return op;
  }

  // A store error counts as absent here too, as does a key without a value.
  bool has(const std::string& key) {
    auto got = store_->get(key);
    return got && got->has_value();
  }

  // Runs one statement in a platform-scoped transaction. A database error is thrown, so it ends
  // the test instead of passing as some default value.
  template <class T, class... A>
  T value(std::string_view statement, const A&... args) {
    auto r = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<T>(statement, args...); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  static std::string json(const boost::json::value& v) { return boost::json::serialize(v); }

  TempDir dir_{"td-catalog-op-"};
  TestSigningKey key_;
  // Kept under its own type so that tests can set sticky; blobs_ points to the same object.
  std::shared_ptr<StickyBlobs> store_ = std::make_shared<StickyBlobs>();
  core::Uuid admin_;
};

TEST_F(CatalogImportOperation, AGoodUploadIsImportedByItsCreatorAndRemoved) {
  auto op = upload(bundle("0.40.0", key_));
  auto outcome = run_catalog_import_operation(*state_, op);
  ASSERT_TRUE(outcome.succeeded) << json(outcome.value);
  // The counts follow the manifest's plugins, wasm_modules and validators arrays: one, one and
  // none.
  EXPECT_EQ(json(outcome.value),
            R"x({"summary":"imported vector 0.40.0 (1 plugins, 1 wasm modules, 0 validators)"})x");
  EXPECT_FALSE(has("catalog/" + op.object_id + "/bundle"));
  // The import's own objects share the "catalog/{hash}/" prefix with the upload, so the cleanup
  // may remove only the "bundle" object, not everything under the prefix.
  EXPECT_TRUE(has("catalog/" + op.object_id + "/wasm/vrl"));
  EXPECT_EQ(value<std::string>("SELECT imported_by::text FROM catalog_bundle"), admin_.to_string());

  // The same bytes once more: already imported, and the upload goes too.
  auto again = upload(bundle("0.40.0", key_));
  auto second = run_catalog_import_operation(*state_, again);
  ASSERT_TRUE(second.succeeded) << json(second.value);
  EXPECT_EQ(json(second.value), R"({"summary":"vector 0.40.0 is already imported"})");
  EXPECT_FALSE(has("catalog/" + again.object_id + "/bundle"));
}

TEST_F(CatalogImportOperation, FailuresAreProblemObjects) {
  // Signed by a key nobody trusts: refused, and the upload is removed.
  TestSigningKey stranger;
  // The bundle is well formed and differs from a good one only in its signer, so the refusal comes
  // from the signature check.
  auto refused = upload(bundle("0.40.0", stranger));
  auto outcome = run_catalog_import_operation(*state_, refused);
  ASSERT_FALSE(outcome.succeeded);
  const auto& problem = outcome.value.as_object();
  // Collected in the object's own order and compared as a list, so the order of the members is
  // checked as well as their names.
  std::vector<std::string> keys;
  for (const auto& entry : problem) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "title", "status", "code", "detail"}));
  EXPECT_EQ(problem.at("type"), "about:blank");
  EXPECT_EQ(problem.at("title"), "Import failed");
  EXPECT_EQ(problem.at("status"), 422);
  EXPECT_EQ(problem.at("code"), "catalog.invalid_bundle");
  EXPECT_NE(problem.at("detail").as_string().find("signature"), std::string::npos)
      << json(outcome.value);
  EXPECT_FALSE(has("catalog/" + refused.object_id + "/bundle"));

  // The upload is gone before the operation runs: nothing happens.
  store::ClaimedOperation gone = refused;
  // Reuses the refused operation, whose upload was just shown to be removed. A missing upload is
  // the server's failure, hence 500 "internal" and not the 422 of a refused bundle.
  auto missing = run_catalog_import_operation(*state_, gone);
  ASSERT_FALSE(missing.succeeded);
  EXPECT_EQ(json(missing.value),
            R"({"type":"about:blank","title":"Import failed","status":500,"code":"internal",)"
            R"("detail":"the uploaded bundle is gone"})");
  // Covers both runs above: neither left a row behind.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM catalog_bundle"), 0);
}

TEST_F(CatalogImportOperation, AnUploadThatCannotBeRemovedAfterAnImportIsQueuedForDeletion) {
  auto op = upload(bundle("0.41.0", key_));
  // Only the delete of this upload fails; the import can still read it and store its own objects.
  store_->sticky = "catalog/" + op.object_id + "/bundle";
  auto outcome = run_catalog_import_operation(*state_, op);
  // The bundle is stored, so the operation succeeded; the blob sweeper
  // removes the upload later.
  ASSERT_TRUE(outcome.succeeded) << json(outcome.value);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM catalog_bundle WHERE version = '0.41.0'"), 1);
  // The queue holds the full object key, the same string the store refused to delete.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM blob_delete WHERE key = $1", store_->sticky),
            1);

  // A refused import whose upload cannot be removed reports the delete.
  TestSigningKey stranger;
  auto refused = upload(bundle("0.42.0", stranger));
  // The sticky key moves to the new upload, since each upload has its own hash.
  store_->sticky = "catalog/" + refused.object_id + "/bundle";
  auto failed = run_catalog_import_operation(*state_, refused);
  ASSERT_FALSE(failed.succeeded);
  // The failed delete takes the place of the refusal: the answer is 500 with the store's message,
  // where a refusal with a working delete gives 422.
  EXPECT_EQ(failed.value.at("status"), 500);
  EXPECT_EQ(failed.value.at("detail"), "the store refused the delete");
}

TEST_F(CatalogImportOperation, AServerWithoutObjectStorageFails) {
  // SetUp already started a server with a store; starting again is what makes the missing one take
  // effect.
  blobs_ = nullptr;
  start();
  store::ClaimedOperation op;
  // As long as a SHA-256 in hex, but nothing was uploaded under it. The operation fails on the
  // missing store, not on a missing upload.
  op.object_id = std::string(64, 'a');
  auto outcome = run_catalog_import_operation(*state_, op);
  ASSERT_FALSE(outcome.succeeded);
  EXPECT_EQ(outcome.value.at("code"), "internal");
  EXPECT_EQ(outcome.value.at("detail"), "no object storage");
}

TEST(TrustedKeys, ConfiguredKeysThenTheOfficialKey) {
  TestSigningKey one;
  TestSigningKey two;
  TempDir dir("td-trusted-keys-");
  spit(dir.path() / "1.pem", one.public_pem());
  spit(dir.path() / "2.pem", two.public_pem());
  Catalog catalog;
  // official_key is left at its default, which is on: two configured files give three keys.
  catalog.trusted_keys = {dir.path() / "1.pem", dir.path() / "2.pem"};
  auto keys = trusted_keys_from_config(catalog);
  ASSERT_TRUE(keys) << keys.error().message;
  ASSERT_EQ(keys->size(), 3u);
  // Checked by position: configured keys keep the order of their list and the official key comes
  // last.
  EXPECT_EQ(td::bundle::key_id((*keys)[0]), one.key_id());
  EXPECT_EQ(td::bundle::key_id((*keys)[1]), two.key_id());
  EXPECT_EQ((*keys)[2], *td::bundle::parse_public_key_pem(OFFICIAL_CATALOG_KEY));
  catalog.official_key = false;
  auto configured = trusted_keys_from_config(catalog);
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->size(), 2u);
}

}  // namespace
}  // namespace td::api::catalog
