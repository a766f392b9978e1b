#include "taldrin/db.hpp"

#include <time.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "taldrin/backup.hpp"
#include "taldrin/commands.hpp"
#include "taldrin/database.hpp"
#include "td-store/pg/embedded_pg.hpp"

namespace td::taldrin {

namespace store = td::store;

namespace {

void print_line(std::FILE* out, const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

std::string utc_seconds(store::Timestamp at) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  time_t t = static_cast<time_t>(seconds);
  tm parts{};
  ::gmtime_r(&t, &parts);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return buf;
}

Failure store_failure(const store::StoreError& error) { return Failure(error.message); }

Outcome check_ledger(store::Connection& conn, std::optional<store::MigrationStatus> status = {}) {
  if (!status) {
    auto read = store::read_migration_ledger(conn);
    if (!read) return std::unexpected(store_failure(read.error()));
    status = std::move(*read);
  }
  if (auto checked = store::compare_migration_ledger(*status); !checked) {
    return std::unexpected(store_failure(checked.error()));
  }
  return {};
}

Outcome migrate(const std::string& url, std::FILE* out) {
  auto conn = connect_admin_database(url);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto applied = store::run_migrations(*conn);
  if (!applied) return std::unexpected(store_failure(applied.error()));
  if (!applied->empty()) {
    print_line(out, fmt::format("applied migrations [{}]", fmt::join(*applied, ", ")));
  } else {
    std::uint64_t latest = store::MIGRATIONS.empty() ? 0 : store::MIGRATIONS.back().version;
    print_line(out, fmt::format("no pending migrations (latest {})", latest));
  }
  return {};
}

Outcome status(const std::string& url, std::FILE* out) {
  auto conn = connect_admin_database(url);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Without its ledger every migration would read as pending.
  if (auto checked = refuse_schema_without_ledger(*conn); !checked) return checked;
  auto view = store::read_migration_ledger(*conn);
  if (!view) return std::unexpected(store_failure(view.error()));
  std::string lines = migration_status_lines(*view);
  std::fputs(lines.c_str(), out);
  std::fflush(out);
  return check_ledger(*conn, std::move(*view));
}

Outcome backup(const Config& config, const std::string& url, const Backup& args, std::FILE* out) {
  if (auto dumped = dump_database(config, url, args.to, args.encrypt_to); !dumped) return dumped;
  print_line(
      out,
      fmt::format(
          "wrote {} (secret values stay encrypted; back up the secret key and blobs separately)",
          args.to.string()));
  return {};
}

// The dump file can be read and is no age file, which pg_restore would
// only call "not a valid archive".
Outcome check_restorable(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    int err = errno;
    return std::unexpected(Failure(fmt::format("reading the backup {}", file.string()),
                                   {std::system_category().message(err)}));
  }
  constexpr std::string_view kAgeHeader = "age-encryption.org/v1\n";
  std::string head(kAgeHeader.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head == kAgeHeader) {
    std::filesystem::path decrypted = file;
    if (file.extension() == ".age")
      decrypted.replace_extension();
    else
      decrypted += ".dump";
    return failure(fmt::format(
        "{0} is encrypted with age: decrypt it with the identity of one of its recipients first "
        "(age --decrypt -i <identity file> -o {1} {0}), then restore {1}",
        file.string(), decrypted.string()));
  }
  return {};
}

// "2.1 MiB": the size of the dump a restore loads.
std::string file_size_text(const std::filesystem::path& file) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(file, ec);
  if (ec) return "size unknown";
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024 * 1024));
}

Outcome restore(const Config& config, const std::string& url, const Restore& args, std::FILE* out) {
  auto conn = connect_admin_database(url);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto occupied = conn->query_value<bool>(
      "SELECT to_regclass('public.taldrin_migrations') IS NOT NULL "
      "OR EXISTS (SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = 'taldrin')");
  if (!occupied) return std::unexpected(store_failure(occupied.error()));
  if (*occupied) return failure("the database is not empty: restore into a new database");

  if (auto readable = check_restorable(args.file); !readable) return readable;
  auto target = tool_target(url);
  if (!target) return std::unexpected(std::move(target.error()));
  // One transaction: an interrupted or failed restore leaves the database
  // as empty as it was, so that the restore can simply be run again.
  ToolRun run{find_postgres_tool(config, "pg_restore"),
              {"--no-owner", "--enable-row-security", "--exit-on-error", "--single-transaction",
               "-d", target->conninfo, args.file.string()},
              tool_environment(*target),
              false};
  print_line(out, fmt::format("loading {} ({}) with pg_restore, in one transaction",
                                   args.file.string(), file_size_text(args.file)));
  std::fflush(out);
  auto restored = run_tool(run);
  if (!restored) return std::unexpected(std::move(restored.error()));
  if (!restored->success) return failure("pg_restore failed");
  print_line(out, fmt::format("restored {}", args.file.string()));
  return check_ledger(*conn);
}

}  // namespace

std::string migration_status_lines(const store::MigrationStatus& view) {
  std::string lines;
  for (const auto& m : view.applied) {
    lines += fmt::format("applied  {:04} {} ({})\n", m.version, m.name, utc_seconds(m.applied_at));
  }
  for (const auto& m : view.pending) lines += fmt::format("pending  {:04} {}\n", m.version, m.name);
  for (const auto& m : view.unknown) {
    lines += fmt::format("unknown  {:04} {} ({})\n", m.version, m.name,
                         m.compatible ? "compatible" : "incompatible");
  }
  return lines;
}

Outcome run_db_command(const Config& config, const DbCommand& command, std::FILE* out) {
  const bool restoring = std::holds_alternative<Restore>(command);
  std::optional<std::string> url;
  if (!config.database.url) {
    // A running service's embedded server is used as it is, never started
    // or stopped here.
    url = store::build_embedded_postgres_url(config.database.data_dir);
    if (url && restoring) return failure("stop the service before restoring");
  }

  std::optional<store::EmbeddedPostgres> embedded;
  if (!url) {
    if (restoring && !config.database.url) {
      const auto cluster = store::embedded_cluster_dir(config.database.data_dir);
      print_line(out,
                 std::filesystem::exists(cluster)
                     ? fmt::format("starting the embedded PostgreSQL in {}", cluster.string())
                     : fmt::format("starting a new embedded PostgreSQL in {}", cluster.string()));
    }
    const bool migrating = std::holds_alternative<Migrate>(command);
    // A restore loads into a new cluster, a migration may make one; status
    // and backup read what is there and create nothing.
    auto started = start_database(config, migrating ? MigrationMode::Apply : MigrationMode::Skip,
                                  migrating || restoring);
    if (!started) return std::unexpected(std::move(started.error()));
    // The commands work on one admin connection; the pool closes here.
    started->db.pool.close();
    embedded = std::move(started->embedded);
    url = std::move(started->url);
  }

  Outcome result = std::visit(
      [&](const auto& c) -> Outcome {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Migrate>) return migrate(*url, out);
        if constexpr (std::is_same_v<C, Status>) return status(*url, out);
        if constexpr (std::is_same_v<C, Backup>) return backup(config, *url, c, out);
        if constexpr (std::is_same_v<C, Restore>) return restore(config, *url, c, out);
      },
      command);

  if (embedded) {
    if (restoring) print_line(out, "stopping the embedded PostgreSQL");
    if (auto stopped = stop_embedded_database(std::move(*embedded)); !stopped) return stopped;
  }
  return result;
}

boost::asio::awaitable<Outcome> run_db(const Config& config, const DbCommand& command) {
  co_return run_db_command(config, command);
}

}  // namespace td::taldrin
