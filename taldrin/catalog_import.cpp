/*
 * Runs one catalog import from start to end: opens the database, builds the blob store, reads the
 * bundle into memory, imports it and prints the summary. Each step returns its failure at once, so
 * `out` stays untouched unless the import succeeded. The coroutine only calls the plain function
 * with stdout.
 */
#include "taldrin/catalog_import.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "taldrin/commands.hpp"
#include "taldrin/database.hpp"
#include "td-api/catalog/import.hpp"
#include "td-bundle/read.hpp"
#include "td-core/file_read.hpp"

namespace td::taldrin {

namespace {

td::Result<std::string, Failure> read_whole(const std::filesystem::path& path) {
  auto bytes = td::core::read_whole_file(path);
  if (!bytes) return std::unexpected(Failure(bytes.error().message()));
  return std::move(*bytes);
}

}  // namespace

Outcome run_catalog_import_command(const Config& config, const Import& args, std::FILE* out) {
  // Comes first so that pending migrations are reported before the bundle file is touched.
  auto started = start_database(config, MigrationMode::RefusePending);
  if (!started) return std::unexpected(std::move(started.error()));
  // On a failure below, the embedded server (if this started one) stops as
  // its handle is dropped.
  auto blobs = td::api::blob::build_blob_store(config.blobs, td::api::blob::process_environment());
  if (!blobs) return std::unexpected(Failure(blobs.error().message, blobs.error().causes));
  auto bytes = read_whole(args.file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto summary = td::api::catalog::import_catalog_bundle(started->db, **blobs, config.catalog,
                                                         *bytes, std::nullopt);
  if (!summary) return std::unexpected(Failure::from(summary.error()));
  std::fputs(summary->c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
  // The pool closes before the embedded server is stopped. A failed stop fails the command even
  // though the summary is already printed.
  started->db.pool.close();
  if (started->embedded) return stop_embedded_database(std::move(*started->embedded));
  return {};
}

boost::asio::awaitable<Outcome> run_catalog_import(const Config& config, const Import& args) {
  co_return run_catalog_import_command(config, args, stdout);
}

}  // namespace td::taldrin
