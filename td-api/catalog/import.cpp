/*
 * Turns the bytes of a signed bundle into catalog entries. The trusted keys are gathered first,
 * then the hash of the bytes decides whether there is anything to do; only then is the bundle
 * unpacked. Blobs are stored and the plugin rows prepared before the writing transaction opens, so
 * a committed catalog row has its blobs in place and slow file work holds no transaction open.
 * Helpers turn bundle and store errors into one error type, and a failing step ends the import at
 * once.
 */
#include "td-api/catalog/import.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "td-bundle/read.hpp"
#include "td-core/file_read.hpp"
#include "td-core/encoding.hpp"
#include "td-core/json_read.hpp"
#include "td-store/audit.hpp"
#include "td-store/catalog.hpp"

namespace td::api::catalog {

namespace fs = std::filesystem;
namespace store = td::store;
using td::bundle::BundleError;

// The public half only: the private half is not in the repository.
const std::string_view OFFICIAL_CATALOG_KEY =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAYYPPAhLp6lvR5ivWMzQFokxJKvefd6woZT98ZXboXNA=\n"
    "-----END PUBLIC KEY-----\n";

namespace {

// The three helpers here reduce errors of different libraries to their message text, which is what
// callers show.
td::Error failure(std::string message) { return td::Error{"", std::move(message)}; }
td::Error bundle_failure(const BundleError& error) { return failure(error.message()); }
td::Error store_failure(const store::StoreError& error) { return failure(error.message); }

// A random (version 4) UUID in hyphenated lower-case form.
std::string random_v4_text() {
  std::array<std::uint8_t, 16> b{};
  // RAND_bytes returns 1 on success; other results take the fallback.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Only the directory's name comes from it; a time-ordered id keeps it unique.
    const auto fallback = td::core::Uuid::v7().bytes;
    std::copy(fallback.begin(), fallback.end(), b.begin());
  }
  // Sets the version to 4 in the upper half of byte 6 and the variant bits 10 at the top of byte
  // 8: 0xAB becomes 0x4B, and 0xFF becomes 0xBF. The fallback bytes pass through here too, so the
  // text has the same form either way.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = td::core::hex_encode(std::span<const std::uint8_t>(b));
  // Cuts the 32 hex digits into groups of 8, 4, 4, 4 and 12.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

// Makes up the name but does not create the directory. A TMPDIR that is set but empty counts as
// unset and gives /tmp.
fs::path unpacking_dir() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
  return base / ("td-bundle-" + random_v4_text());
}

// Removes the unpacked files when the import leaves its scope, on success or on an early return.
// Errors are ignored, so failed cleaning up does not change the import's result.
class RemoveDir {
 public:
  explicit RemoveDir(fs::path dir) : dir_(std::move(dir)) {}
  ~RemoveDir() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

 private:
  fs::path dir_;
};

td::Result<std::string> read_whole(const fs::path& path) {
  auto bytes = td::core::read_whole_file(path);
  if (!bytes) return std::unexpected(failure(bytes.error().message()));
  return std::move(*bytes);
}

// A parse error is wrapped as a content error with the file's path, so the message says which file
// of the bundle is malformed.
td::Result<boost::json::value> bundle_json(const td::bundle::Bundle& b,
                                                    const std::string& path) {
  auto bytes = td::bundle::read_bundle_file(b, path);
  if (!bytes) return std::unexpected(bundle_failure(bytes.error()));
  auto value = td::core::read_json(*bytes);
  if (!value)
    return std::unexpected(
        bundle_failure(BundleError::content(path, "invalid JSON: " + value.error().message())));
  return std::move(*value);
}

// Having no path is normal and gives an empty optional; a path that is given but cannot be read is
// an error.
td::Result<std::optional<std::string>> bundle_text(const td::bundle::Bundle& b,
                                                            const std::optional<std::string>& path) {
  if (!path) return std::optional<std::string>{};
  auto text = td::bundle::read_bundle_text(b, *path);
  if (!text) return std::unexpected(bundle_failure(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Collects a plugin's files into the row to be stored. The first unreadable or malformed file ends
// it with that error, so no partly filled row is returned.
td::Result<store::PluginSchemaCreate> plugin_row(const td::bundle::Bundle& b,
                                                          const td::bundle::Plugin& p) {
  store::PluginSchemaCreate row;
  row.section = p.section;
  row.plugin = p.plugin;
  // Starts as an empty object so that a plugin without a schema file can still carry its outputs
  // further down.
  row.schema = boost::json::object();
  if (p.schema) {
    auto schema = bundle_json(b, *p.schema);
    if (!schema) return std::unexpected(std::move(schema.error()));
    row.schema = std::move(*schema);
  }
  if (p.ui_schema) {
    auto ui = bundle_json(b, *p.ui_schema);
    if (!ui) return std::unexpected(std::move(ui.error()));
    row.ui_schema = std::move(*ui);
  }
  auto sample = bundle_text(b, p.sample);
  if (!sample) return std::unexpected(std::move(sample.error()));
  auto docs = bundle_text(b, p.docs);
  if (!docs) return std::unexpected(std::move(docs.error()));
  row.sample = std::move(*sample);
  row.docs_md = std::move(*docs);
  row.category = p.category;
  row.popular = p.popular;
  if (!p.outputs.empty()) {
    // Outputs travel inside the schema, so they need an object to go into. A schema that is
    // another JSON value, such as plain true, is stored without them. An entry of the same name in
    // the schema file is replaced.
    if (auto* o = row.schema.if_object()) {
      boost::json::array outputs;
      for (const auto& name : p.outputs) outputs.emplace_back(name);
      o->insert_or_assign("x-taldrin-outputs", std::move(outputs));
    }
  }
  return row;
}

// Loads the whole file into memory and hands the buffer over to the store.
td::Result<void> put_blob(blob::BlobStore& blobs, const std::string& key,
                                   const fs::path& file) {
  auto bytes = read_whole(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto put = blobs.put(key, std::move(*bytes)); !put)
    return std::unexpected(put.error());
  return {};
}

// Uses the enumerator's number as an index, so the text table must follow the order of the enum.
std::string_view kind_text(td::core::AgentKind kind) {
  return td::core::EnumText<td::core::AgentKind>::texts[static_cast<std::size_t>(kind)];
}

}  // namespace

td::Result<std::vector<td::bundle::TrustedKey>> trusted_keys_from_config(const Catalog& catalog) {
  // A separate first pass, so a missing file is reported before an earlier but malformed one is
  // parsed.
  for (const auto& path : catalog.trusted_keys) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec)
      return std::unexpected(failure(fmt::format(
          "catalog.trusted_keys: {} does not exist; put the bundle signing key there",
          path.string())));
  }
  std::vector<td::bundle::TrustedKey> keys;
  for (const auto& path : catalog.trusted_keys) {
    auto key = td::bundle::load_public_key_file(path);
    if (!key) return std::unexpected(bundle_failure(key.error()));
    keys.push_back(*key);
  }
  if (catalog.official_key) {
    auto key = td::bundle::parse_public_key_pem(OFFICIAL_CATALOG_KEY);
    if (!key) return std::unexpected(bundle_failure(key.error()));
    keys.push_back(*key);
  }
  // Stops here with a message that names both settings; with no key at all, a later signature
  // failure would hide the real cause.
  if (keys.empty())
    return std::unexpected(failure(
        "catalog.official_key is off and catalog.trusted_keys is empty: no bundle can be "
        "verified"));
  return keys;
}

td::Result<std::string> import_catalog_bundle(const store::StorePool& pool, blob::BlobStore& blobs,
                                              const Catalog& catalog, std::string_view bytes,
                                              std::optional<td::core::Uuid> imported_by) {
  // Comes before the lookup, so broken key settings are reported even for a bundle that is already
  // imported.
  auto keys = trusted_keys_from_config(catalog);
  if (!keys) return std::unexpected(std::move(keys.error()));

  // The hash covers the bytes as received, so the same contents packed differently count as
  // another bundle.
  const auto digest = td::core::sha256(bytes);
  const store::Bytes hash(digest.begin(), digest.end());
  {
    // A short transaction for the lookup alone; it is finished before the unpacking and copying
    // start.
    auto tx = store::begin_platform_tx(pool);
    if (!tx) return std::unexpected(store_failure(tx.error()));
    auto found = store::select_catalog_bundle_by_hash(*tx, hash);
    if (!found) return std::unexpected(store_failure(found.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(store_failure(done.error()));
    if (*found)
      return fmt::format("{} {} is already imported", kind_text((*found)->agent_kind),
                         (*found)->version);
  }

  const fs::path dir = unpacking_dir();
  td::bundle::ReaderConfig reader{*keys, 16777216, 100000, 4294967296ULL};
  auto bundle = td::bundle::read_bundle(reader, bytes, dir);
  if (!bundle) return std::unexpected(bundle_failure(bundle.error()));
  // From here on each return deletes the unpacked files, so whatever reads them has to run inside
  // this function.
  RemoveDir remove(dir);

  const td::bundle::Manifest& manifest = bundle->manifest;
  const std::string hash_text = td::core::hex_encode(std::span<const std::uint8_t>(hash));
  // Blob keys contain the bundle's hash. Repeating an import after a later failure writes the same
  // keys again, and bundles with different bytes do not overwrite each other's files.
  for (const auto& m : manifest.wasm_modules) {
    if (auto put = put_blob(blobs, fmt::format("catalog/{}/wasm/{}", hash_text, m.name),
                            dir / m.path);
        !put)
      return std::unexpected(std::move(put.error()));
  }
  // A validator is told apart by platform: os "linux" and arch "arm64" end in
  // "validator/linux-arm64".
  for (const auto& v : manifest.validators) {
    if (auto put = put_blob(blobs, fmt::format("catalog/{}/validator/{}-{}", hash_text, v.os, v.arch),
                            dir / v.path);
        !put)
      return std::unexpected(std::move(put.error()));
  }
  std::vector<store::PluginSchemaCreate> rows;
  rows.reserve(manifest.plugins.size());
  for (const auto& p : manifest.plugins) {
    auto row = plugin_row(*bundle, p);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  auto contents = td::core::read_json(bundle->manifest_json);
  if (!contents) return std::unexpected(failure(contents.error().message()));
  const std::string_view kind = kind_text(manifest.kind);
  // The column value is a signed 32-bit integer, so this bound must stay ahead of the cast below:
  // 2147483647 passes, and 2147483648 is refused instead of turning negative.
  if (manifest.catalog_revision > 2147483647u)
    return std::unexpected(
        failure(fmt::format("catalog_revision out of range: {}", manifest.catalog_revision)));

  auto tx = store::begin_platform_tx(pool);
  if (!tx) return std::unexpected(store_failure(tx.error()));
  store::CatalogBundleUpsert upsert;
  // An id for a new row. When an existing row is updated the stored id can differ, which is why
  // the plugin rows and the audit event use `stored->id`.
  upsert.id = td::core::Uuid::v7();
  upsert.agent_kind = manifest.kind;
  upsert.version = manifest.version;
  upsert.source_version = manifest.source_version;
  upsert.catalog_revision = static_cast<std::int32_t>(manifest.catalog_revision);
  upsert.bundle_hash = hash;
  upsert.contents = std::move(*contents);
  upsert.imported_by = imported_by;
  auto stored = store::upsert_catalog_bundle(*tx, upsert);
  if (!stored) return std::unexpected(store_failure(stored.error()));
  // Replaces the bundle's plugin rows as a set, so plugins that a newer import no longer has do
  // not linger.
  if (auto replaced = store::replace_plugin_schemas(*tx, stored->id, rows); !replaced)
    return std::unexpected(store_failure(replaced.error()));

  // Written in the same transaction as the rows, so the import and its audit record are committed
  // together.
  store::NewAuditEvent event = store::default_audit_event();
  // Without an importing user the event is put down to the system and gets no actor id.
  event.actor_kind = imported_by ? "user" : "system";
  if (imported_by) event.actor_id = imported_by->to_string();
  event.action = "catalog.import";
  event.object_kind = "catalog_bundle";
  event.object_id = stored->id.to_string();
  boost::json::object details;
  details.emplace("kind", kind);
  details.emplace("version", manifest.version);
  details.emplace("bundle_hash", hash_text);
  details.emplace("key_id", bundle->key_id);
  event.details = std::move(details);
  if (auto appended = store::append_platform_audit_event(*tx, event, std::nullopt); !appended)
    return std::unexpected(store_failure(appended.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(store_failure(done.error()));

  return fmt::format("imported {} {} ({} plugins, {} wasm modules, {} validators)", kind,
                     manifest.version, manifest.plugins.size(), manifest.wasm_modules.size(),
                     manifest.validators.size());
}

}  // namespace td::api::catalog
