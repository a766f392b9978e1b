// `taldrin catalog import` as an operator runs it, against a test
// database: bundles built and signed here with a key made for the test.
#include "taldrin/catalog_import.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-store/pg/migrate.hpp"
#include "testing/bundle_builder.hpp"
#include "testing/markdown.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;

using Files = std::vector<std::pair<std::string, std::string>>;

// Refusals breaks the entry at index 2, so the order matters. The wasm bytes are given with their
// length, 8, because they begin with a NUL: built from the bare literal, the string would be
// empty.
const Files kFiles = {
    {"help/file.md", "# File\n"},
    {"samples/file.toml", "[sources.f]\ntype = \"file\"\n"},
    {"schemas/console.json", R"({"type":"object","x-taldrin-outputs":0,"z":1})"},
    {"schemas/file.json", R"({"type":"object","properties":{"include":{"type":"array"}}})"},
    {"validators/vector-linux-amd64", "#!/bin/sh\nexit 0\n"},
    {"wasm/vrl.wasm", std::string("\0asm\1\0\0\0", 8)},
};

// `revision` and `plugins` are pasted in as raw JSON, so a test can pass a number that is out of
// range. The file list comes from `files`, so a test that alters a file must build both the
// manifest and the archive from the altered list. The wasm and validator paths are fixed and do
// not follow `files`.
std::string manifest_of(const Files& files, std::string_view revision, std::string_view plugins) {
  return fmt::format(
      R"({{"format":1,"kind":"vector","version":"0.40.0","source_version":"0.40.2",)"
      R"("catalog_revision":{},"builder":"test","future_key":{{"kept":true}},"files":{},"plugins":{},)"
      R"("wasm_modules":[{{"name":"vrl","path":"wasm/vrl.wasm","abi":1,"parsers":[]}}],)"
      R"("validators":[{{"os":"linux","arch":"amd64","path":"validators/vector-linux-amd64"}}]}})",
      revision, manifest_files_json(files), plugins);
}

// The first plugin sets the optional members; the second leaves out sample, docs, category and
// popular, to show what is stored in their absence.
const std::string kPlugins =
    R"([{"section":"sources","plugin":"file","schema":"schemas/file.json","sample":"samples/file.toml",)"
    R"("docs":"help/file.md","category":"Files","popular":true},)"
    R"({"section":"sinks","plugin":"console","schema":"schemas/console.json","outputs":["a","b"]}])";

// Gives each test its own signing key and a configuration that trusts just that key. A test may
// call use_keys again to change the trust between two runs of the program.
class CatalogImport : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // Made up front because the program gets it as TMPDIR, and tmp_is_empty would throw if it did
    // not exist.
    fs::create_directories(dir_ / "tmp");
    spit(dir_ / "bundle.pem", key_.public_pem());
    use_keys({(dir_ / "bundle.pem").string()});
  }

  // Writes the whole configuration with these key files as the trusted ones and the official key
  // off. Paths a and b become `"a", "b"`: the first gets only a quote before it, later ones a
  // comma as well. An empty list gives `trusted_keys = []`. Paths are not escaped.
  void use_keys(const std::vector<std::string>& paths) {
    std::string list;
    for (const auto& p : paths) list += (list.empty() ? "\"" : ", \"") + p + "\"";
    write_config(fmt::format("[catalog]\nofficial_key = false\ntrusted_keys = [{}]\n[blobs]\ndir = \"{}\"\n",
                             list, (dir_ / "blobs").string()));
  }

  // Signs the manifest exactly as given and packs it with `files`. The two are not compared here,
  // so a caller with its own files must also pass a manifest made from them.
  fs::path write_bundle(const std::string& name, const std::string& manifest,
                        const TestSigningKey& signer, const Files& files = kFiles) {
    std::vector<TarItem> items;
    for (const auto& [path, content] : files) items.push_back({path, content});
    fs::path file = dir_ / name;
    spit(file, build_bundle(manifest, signer.signature_file(manifest), items));
    return file;
  }

  // Runs the real program on `db`, with its temporary files directed to a directory the test can
  // inspect afterwards.
  RunResult import(const TestDatabase& db, const fs::path& file) {
    return run_on(db, {"catalog", "import", file.string()}, {"TMPDIR=" + (dir_ / "tmp").string()});
  }

  // A blob that does not exist reads as an empty string, so it shows up as a failed comparison and
  // not as an exception.
  std::string blob(const std::string& key) const {
    std::ifstream in(dir_ / "blobs" / key, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Checked after successful and refused imports alike, to show that neither leaves temporary
  // files behind.
  bool tmp_is_empty() const { return fs::is_empty(dir_ / "tmp"); }

  // Constructed with the fixture, so it is ready when SetUp writes its public half.
  TestSigningKey key_;
};

// Three imports into one database: a new bundle, the same bytes again, then a revised manifest for
// the same version. The later checks depend on the rows left by the earlier ones.
TEST_F(CatalogImport, ImportsOnceAndStoresRowsBlobsAndTheAuditEvent) {
  auto db = migrated_database();
  const std::string manifest = manifest_of(kFiles, "3", kPlugins);
  fs::path file = write_bundle("vector-0.40.0.tar.zst", manifest, key_);

  auto r = import(db, file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "imported vector 0.40.0 (2 plugins, 1 wasm modules, 1 validators)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(tmp_is_empty());

  auto pool = pool_on(db);
  // The hash covers the compressed file as a whole. The same value must appear in the bundle row,
  // the audit event and the blob paths.
  const std::string hash = bundle_sha256_hex(slurp(file));
  EXPECT_EQ(platform_value(pool,
                           "SELECT agent_kind || ' ' || version || ' ' || source_version || ' ' || "
                           "catalog_revision || ' ' || encode(bundle_hash, 'hex') || ' ' || "
                           "(imported_by IS NULL) FROM catalog_bundle"),
            "vector 0.40.0 0.40.2 3 " + hash + " true");
  // The manifest as signed, keys the records do not know included.
  EXPECT_EQ(platform_value(pool, "SELECT contents->'future_key'->>'kept' FROM catalog_bundle"), "true");
  // In SQL, joining NULL to text gives NULL, and string_agg skips NULLs, so without coalesce a
  // plugin lacking a category would vanish from the result. The console schema file says
  // `"x-taldrin-outputs":0`, but the manifest's outputs replace it with `["a","b"]`, in the same
  // place among the keys.
  EXPECT_EQ(
      platform_value(pool,
                     "SELECT string_agg(section || '.' || plugin || ' ' || schema::text || ' ' || "
                     "coalesce(category, '-') || ' ' || popular || ' ' || coalesce(sample, '-') || "
                     "' ' || coalesce(docs_md, '-') || ' ' || (ui_schema IS NULL), E'\\n' "
                     "ORDER BY section) FROM plugin_schema"),
      "sinks.console {\"type\":\"object\",\"x-taldrin-outputs\":[\"a\",\"b\"],\"z\":1} - false - - true\n"
      "sources.file {\"type\":\"object\",\"properties\":{\"include\":{\"type\":\"array\"}}} Files true "
      "[sources.f]\ntype = \"file\"\n # File\n true");
  // Kept to show later that a revised import updates this row instead of making another.
  const std::string bundle_id = platform_value(pool, "SELECT id::text FROM catalog_bundle");
  // The cast to jsonb gives a fixed key order, shorter keys first: kind (4), key_id (6), version
  // (7), bundle_hash (11). The expected text below follows it.
  EXPECT_EQ(platform_value(pool,
                           "SELECT actor_kind || ' ' || coalesce(actor_id, '-') || ' ' || object_kind || ' ' || "
                           "object_id || ' ' || details::jsonb::text FROM platform_audit_event "
                           "WHERE action = 'catalog.import'"),
            fmt::format("system - catalog_bundle {} {{\"kind\": \"vector\", \"key_id\": \"{}\", "
                        "\"version\": \"0.40.0\", \"bundle_hash\": \"{}\"}}",
                        bundle_id, key_.key_id(), hash));
  // Blobs are keyed by bundle hash, then by module name or by os and arch, not by their paths in
  // the archive.
  EXPECT_EQ(blob("catalog/" + hash + "/wasm/vrl"), std::string("\0asm\1\0\0\0", 8));
  EXPECT_EQ(blob("catalog/" + hash + "/validator/linux-amd64"), "#!/bin/sh\nexit 0\n");

  // The same bytes again: nothing written.
  r = import(db, file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "vector 0.40.0 is already imported\n");
  EXPECT_EQ(platform_value(pool, "SELECT count(*)::text FROM platform_audit_event WHERE action = 'catalog.import'"),
            "1");
  EXPECT_EQ(platform_value(pool, "SELECT count(*)::text FROM plugin_schema"), "2");

  // A new revision of the same kind and version keeps the row's id and
  // replaces its plugins.
  const std::string revised = manifest_of(kFiles, "4", R"([{"section":"sinks","plugin":"console"}])");
  r = import(db, write_bundle("revised.tar.zst", revised, key_));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "imported vector 0.40.0 (1 plugins, 1 wasm modules, 1 validators)\n");
  EXPECT_EQ(platform_value(pool, "SELECT id::text || ' ' || catalog_revision FROM catalog_bundle"),
            bundle_id + " 4");
  // This plugin names no schema, so `{}` is stored. A row left from the first import would appear
  // here too.
  EXPECT_EQ(platform_value(pool, "SELECT string_agg(plugin || ' ' || schema::text, ',') FROM plugin_schema"),
            "console {}");
  // Both events carry the same object id, since the row kept its own.
  EXPECT_EQ(platform_value(pool, "SELECT count(*)::text FROM platform_audit_event WHERE action = 'catalog.import' "
                                 "AND object_id = '" + bundle_id + "'"),
            "2");
  EXPECT_TRUE(tmp_is_empty());
}

// The signing steps of docs/configuration.md, run as an operator runs them
// (OpenSSL, jq, tar, zstd) beside a manifest and its files, make a bundle
// that imports, signed by the key id they computed; a manifest changed
// after signing is refused.
TEST_F(CatalogImport, TheDocumentedSigningStepsMakeABundleThatImports) {
  // The loop does not stop at a match, so if several blocks are marked, the last one is run.
  std::optional<std::string> steps;
  for (const auto& block : fenced_blocks(slurp(fs::path(TD_SOURCE_DIR) / "docs" / "configuration.md")))
    if (block.comment && block.comment->find("bundle signing") != std::string::npos) steps = block.text;
  ASSERT_TRUE(steps) << "docs/configuration.md has no block marked bundle signing";

  auto db = migrated_database();
  auto pool = pool_on(db);
  const fs::path work = dir_ / "signing";
  // Just one wasm module, hence the 0 plugins and 0 validators in the summary expected below.
  const Files files = {{"wasm/vrl.wasm", std::string("\0asm\1\0\0\0", 8)}};
  for (const auto& [path, content] : files) spit(work / path, content);
  const std::string manifest =
      R"({"format":1,"kind":"vector","version":"0.40.0","catalog_revision":1,"builder":"example",)"
      R"("files":)" + manifest_files_json(files) +
      R"(,"wasm_modules":[{"name":"vrl","path":"wasm/vrl.wasm","abi":1,"parsers":[]}]})";
  spit(work / "manifest.json", manifest);
  // With these options a failing command, an unset variable or a failure inside a pipeline ends
  // the script with an error, so a broken step cannot pass unnoticed.
  auto sign = [&] {
    return run_program(dir_, "/bin/bash",
                       {"-euo", "pipefail", "-c", "cd '" + work.string() + "'\n" + *steps}, {});
  };
  auto r = sign();
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // Replaces the fixture's key with the one the steps produced, so the import can succeed only
  // through the documented key.
  use_keys({(work / "catalog-signing.pem").string()});
  r = import(db, work / "vector-0.40.0.tar.zst");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "imported vector 0.40.0 (0 plugins, 1 wasm modules, 0 validators)\n");
  const auto signature = boost::json::parse(slurp(work / "signature"));
  EXPECT_EQ(platform_value(pool, "SELECT details->>'key_id' FROM platform_audit_event "
                                 "WHERE action = 'catalog.import'"),
            signature.at("key_id").as_string());

  // The archive again, with the same signature over a manifest that changed.
  spit(work / "manifest.json", manifest + " ");
  // The added space leaves the JSON's meaning as it was, so a refusal shows that the signature
  // covers the manifest's exact bytes.
  r = run_program(dir_, "/bin/bash",
                  {"-euo", "pipefail", "-c",
                   "cd '" + work.string() +
                       "' && tar -cf - manifest.json signature wasm/vrl.wasm | zstd -q -f -o "
                       "changed.tar.zst"},
                  {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = import(db, work / "changed.tar.zst");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: signature: no trusted key verifies the signature (signed by key {})\n",
                               signature.at("key_id").as_string().c_str()));
}

// All cases share one database, so the zero counts in the middle cover every refusal before them.
TEST_F(CatalogImport, Refusals) {
  auto db = migrated_database();
  auto pool = pool_on(db);
  TestSigningKey stranger;
  const std::string manifest = manifest_of(kFiles, "1", kPlugins);

  // The bundle is well formed and properly signed; only its key is not among the trusted ones.
  auto r = import(db, write_bundle("untrusted.tar.zst", manifest, stranger));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: signature: no trusted key verifies the signature (signed by key {})\n",
                               stranger.key_id()));
  EXPECT_EQ(r.out, "");

  Files broken = kFiles;
  // Index 2 is schemas/console.json. The manifest is made from the broken list too, so the refusal
  // comes from parsing the schema and not from a mismatch with the file list.
  broken[2].second = "{not json";
  r = import(db, write_bundle("broken.tar.zst", manifest_of(broken, "1", kPlugins), key_, broken));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: schemas/console.json: invalid JSON: ")) << r.err;

  // One more than 2147483647, the largest signed 32-bit integer.
  r = import(db, write_bundle("revision.tar.zst", manifest_of(kFiles, "2147483648", kPlugins), key_));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: catalog_revision out of range: 2147483648\n");

  r = import(db, dir_ / "missing.tar.zst");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory\n");

  EXPECT_EQ(platform_value(pool, "SELECT count(*)::text FROM catalog_bundle"), "0");
  EXPECT_EQ(platform_value(pool, "SELECT count(*)::text FROM platform_audit_event WHERE action = 'catalog.import'"),
            "0");
  EXPECT_TRUE(tmp_is_empty());

  // The key settings are checked before anything else of the import.
  use_keys({});
  // With no keys configured the missing file is still what gets reported, because the command
  // reads the file before it calls the import that looks at the keys.
  r = import(db, dir_ / "missing.tar.zst");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory\n");
  // Correctly signed by key_ and reused by the cases below, so that only the key settings differ
  // between them.
  r = import(db, write_bundle("any.tar.zst", manifest, key_));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: catalog.official_key is off and catalog.trusted_keys is empty: no bundle can be "
            "verified\n");
  // One usable key is not enough: a listed path that does not exist refuses the import, even
  // though the first key would verify this bundle.
  use_keys({(dir_ / "bundle.pem").string(), (dir_ / "absent.pem").string()});
  r = import(db, dir_ / "any.tar.zst");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: catalog.trusted_keys: {} does not exist; put the bundle signing key there\n",
                               (dir_ / "absent.pem").string()));
  // A PEM file of the wrong kind: it exists and can be read, but holds no public key block.
  spit(dir_ / "cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  use_keys({(dir_ / "cert.pem").string()});
  r = import(db, dir_ / "any.tar.zst");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: key: no -----BEGIN PUBLIC KEY----- block\n");
}

// The database has no migrations applied and the file is missing as well. Whichever error is
// printed tells which check ran first.
TEST_F(CatalogImport, RefusesPendingMigrationsBeforeReadingTheFile) {
  auto db = fresh_database();
  auto r = import(db, dir_ / "missing.tar.zst");
  EXPECT_EQ(r.status, 1);
  // The message names the first pending migration and counts the rest, hence the size less one.
  EXPECT_EQ(r.err, fmt::format("Error: migration {} ({}) and {} more are pending: run taldrin db migrate\n",
                               td::store::MIGRATIONS.front().version, td::store::MIGRATIONS.front().name,
                               td::store::MIGRATIONS.size() - 1));
}

}  // namespace
}  // namespace td::taldrin
