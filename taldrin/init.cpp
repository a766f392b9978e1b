#include "taldrin/init.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "taldrin/commands.hpp"
#include "taldrin/database.hpp"
#include "taldrin/key_provider.hpp"
#include "taldrin/logging.hpp"
#include "td-api/common/field_checks.hpp"
#include "td-core/password.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-core/uuid.hpp"
#include "td-secrets/data_keys.hpp"
#include "td-secrets/deployment_keys.hpp"
#include "td-secrets/keyring.hpp"
#include "td-store/audit.hpp"
#include "td-store/identity.hpp"
#include "td-store/installation.hpp"
#include "td-store/tenant.hpp"

namespace td::taldrin {

namespace fs = std::filesystem;
namespace secrets = td::secrets;
namespace store = td::store;

namespace {

constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kLocalIssuer = "local";

// init's own lines are its output, as they read, whatever standard output is.
struct Lines {
  std::FILE* out;
};

void print_line(const Lines& lines, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), lines.out);
  std::fputc('\n', lines.out);
  std::fflush(lines.out);
}

Failure store_failure(const store::StoreError& error) { return Failure(error.message); }

// Lines printed after the commit; one of them may carry a password.
using PendingLines = std::vector<secrets::SecretText>;

void add_line(PendingLines& lines, std::string line) {
  lines.emplace_back(line);
  secrets::secure_wipe(line);
}

// Steps 1 and 2: the keyring text, generating (and storing or printing) the
// first key when there is neither a keyring nor Vault transit. Only a run
// that is about to write the key file takes the key lock (held in `lock` to
// the end), and then reads the file again under it: another run may have
// written the key in the meantime.
td::Result<std::optional<secrets::SecretText>, Failure> first_keyring(const Config& config,
                                                                      const Init& args,
                                                                      std::optional<KeyLock>& lock,
                                                                      const Lines& out) {
  auto read = read_deployment_keyring(config);
  if (!read) return std::unexpected(std::move(read.error()));
  if (*read) return std::optional<secrets::SecretText>(std::move((*read)->text));
  if (config.secrets.transit) return std::optional<secrets::SecretText>();
  if (!args.print_key) {
    auto locked = lock_keys(config.secrets.key_file);
    if (!locked) return std::unexpected(std::move(locked.error()));
    lock.emplace(std::move(*locked));
    read = read_deployment_keyring(config);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read) return std::optional<secrets::SecretText>(std::move((*read)->text));
  }

  secrets::SecretText line = secrets::generate_deployment_key(1);
  if (args.print_key) {
    secrets::SecretText shown("TALDRIN_SECRET_KEY=");
    shown.append(line.view().substr(0, line.size() - 1));
    print_line(out, shown.view());
  } else {
    const fs::path& path = config.secrets.key_file;
    if (auto written = write_file_atomically(path, line.view(), KEY_FILE_MODE); !written) {
      return std::unexpected(Failure(
          fmt::format("writing the secret key to {} (or use --print-key and TALDRIN_SECRET_KEY)",
                      path.string()),
          {written.error().message()}));
    }
    print_line(out,
               fmt::format(
                   "wrote the deployment secret key to {} — back it up: taldrin secrets export-key",
                   path.string()));
  }
  return std::optional<secrets::SecretText>(std::move(line));
}

// The tenant to put the administrator into: the first existing one by slug,
// or a new one with its first data key and its audit event.
td::Result<store::TenantRecord, Failure> ensure_tenant(store::Tx& tx, secrets::KeyManager& keys,
                                                       const Config& config, const Init& args,
                                                       std::int32_t shard_count,
                                                       PendingLines& lines) {
  auto tenants = store::list_tenants(tx);
  if (!tenants) return std::unexpected(store_failure(tenants.error()));
  if (!tenants->empty()) {
    // An installation has one tenant, made by its first init: a later run
    // takes the tenant there is, whatever --tenant says, and names it.
    add_line(lines, fmt::format("tenant {} exists", tenants->front().slug));
    return std::move(tenants->front());
  }

  // --tenant names only a tenant still to be made, so it is checked here,
  // with a refusal that tells the rule, rather than by the database.
  if (td::api::common::is_invalid_tenant_slug(args.tenant)) {
    return std::unexpected(Failure(
        fmt::format("invalid tenant slug {}: use 1 to 32 characters of a-z, 0-9 and \"-\" that "
                    "begin and end with a letter or digit (for example --tenant default)",
                    td::core::debug_quote(args.tenant))));
  }
  store::NewTenant wanted{args.tenant, args.tenant, {}, config.auth.admin_group, shard_count};
  auto tenant = store::create_tenant(tx, wanted);
  if (!tenant) return std::unexpected(store_failure(tenant.error()));
  if (auto key = secrets::create_tenant_data_key(tx, keys, tenant->id); !key)
    return std::unexpected(secrets_failure(key.error()));

  store::NewAuditEvent event = store::default_audit_event();
  event.action = "tenant.create";
  event.object_kind = "tenant";
  event.object_id = tenant->id.to_string();
  event.actor_kind = "system";
  if (auto appended = store::append_platform_audit_event(tx, event, tenant->id); !appended)
    return std::unexpected(store_failure(appended.error()));
  add_line(lines, fmt::format("created tenant {}", args.tenant));
  return std::move(*tenant);
}

// The break-glass administrator: created once, a member of the tenant and of
// its admins team; an existing one is left as it is.
Outcome ensure_admin(store::Tx& tx, const store::TenantRecord& tenant, const Init& args,
                     PendingLines& lines) {
  if (args.admin.empty()) return failure("the break-glass administrator needs a name (--admin)");
  auto existing = tx.query_opt("SELECT id FROM app_user WHERE issuer = $1 AND subject = $2",
                               kLocalIssuer, args.admin);
  if (!existing) return std::unexpected(store_failure(existing.error()));
  if (*existing) return {};

  // The password file is read only for an administrator still to be made.
  secrets::SecretText password;
  if (args.admin_password_file) {
    auto read = read_admin_password(*args.admin_password_file);
    if (!read) return std::unexpected(std::move(read.error()));
    password = std::move(*read);
  } else {
    password = generate_admin_password();
  }
  auto hash = td::core::hash_password(password.view());
  if (!hash) return std::unexpected(Failure(hash.error().message));

  auto user = tx.query_one(
      "INSERT INTO app_user (id, kind, issuer, subject, display_name, password_hash, platform_admin) "
      "VALUES ($1, 'human', $2, $3, $4, $5, true) "
      "ON CONFLICT (issuer, subject) DO UPDATE SET "
      "password_hash = COALESCE(EXCLUDED.password_hash, app_user.password_hash), "
      "platform_admin = app_user.platform_admin OR EXCLUDED.platform_admin "
      "RETURNING id",
      td::core::Uuid::v7(), kLocalIssuer, args.admin, "Administrator", *hash);
  if (!user) return std::unexpected(store_failure(user.error()));
  auto user_id = user->get<td::core::Uuid>("id");
  if (!user_id) return std::unexpected(store_failure(user_id.error()));

  if (auto scoped = store::scope_tx_to_tenant(tx, tenant.id); !scoped)
    return std::unexpected(store_failure(scoped.error()));
  if (auto member = store::add_tenant_member(tx, tenant.id, *user_id, "local"); !member)
    return std::unexpected(store_failure(member.error()));
  auto team = store::find_team_by_slug(tx, tenant.id, store::ADMINS_TEAM_SLUG);
  if (!team) return std::unexpected(store_failure(team.error()));
  if (*team) {
    if (auto joined = store::add_team_member(tx, tenant.id, (*team)->id, *user_id); !joined)
      return std::unexpected(store_failure(joined.error()));
  }

  if (args.admin_password_file) {
    add_line(lines, fmt::format("break-glass admin: username {}, password from {}", args.admin,
                                args.admin_password_file->string()));
  } else {
    secrets::SecretText line(fmt::format("break-glass admin: username {}, password ", args.admin));
    line.append(password.view());
    lines.push_back(std::move(line));
  }
  return {};
}

// Everything in the database, in one platform transaction.
Outcome initialise(const store::StorePool& db, secrets::KeyManager& keys, const Config& config,
                   const Init& args, const Lines& out) {
  auto tx = store::begin_platform_tx(db);
  if (!tx) return std::unexpected(store_failure(tx.error()));
  if (auto registered = secrets::register_deployment_keyring(*tx, keys); !registered)
    return std::unexpected(secrets_failure(registered.error()));
  auto shards = store::ensure_installation(*tx, config.controllers.shards);
  if (!shards) return std::unexpected(store_failure(shards.error()));

  PendingLines lines;
  auto tenant = ensure_tenant(*tx, keys, config, args, *shards, lines);
  if (!tenant) return std::unexpected(std::move(tenant.error()));
  if (config.auth.local_users) {
    if (auto admin = ensure_admin(*tx, *tenant, args, lines); !admin) return admin;
  }
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(store_failure(committed.error()));
  for (const auto& line : lines) print_line(out, line.view());
  return {};
}

}  // namespace

secrets::SecretText generate_admin_password() {
  // The largest multiple of 62 that fits a byte: rejecting the bytes at or
  // above it keeps every character equally likely.
  constexpr unsigned kLimit = 256 - 256 % kPasswordAlphabet.size();
  secrets::SecretText password;
  std::uint8_t buf[64];
  while (password.size() < GENERATED_ADMIN_PASSWORD_LENGTH) {
    if (RAND_bytes(buf, sizeof buf) != 1) internal_error("the system's random source failed");
    for (std::uint8_t b : buf) {
      if (b >= kLimit) continue;
      const char c = kPasswordAlphabet[b % kPasswordAlphabet.size()];
      password.append(std::string_view(&c, 1));
      if (password.size() == GENERATED_ADMIN_PASSWORD_LENGTH) break;
    }
  }
  secrets::secure_wipe(buf, sizeof buf);
  return password;
}

td::Result<secrets::SecretText, Failure> read_admin_password(const fs::path& path) {
  auto text = read_secret_file(path);
  const std::string reading =
      fmt::format("reading the break-glass password from {}", path.string());
  if (!text) return std::unexpected(Failure(reading, {text.error().message()}));
  if (!td::core::is_valid_utf8(text->view()))
    return std::unexpected(Failure(reading, {"stream did not contain valid UTF-8"}));
  auto& s = text->str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (td::core::count_code_points(text->view()) < MIN_ADMIN_PASSWORD_LENGTH)
    return std::unexpected(Failure(fmt::format(
        "the break-glass password in {} is shorter than 12 characters", path.string())));
  return std::move(*text);
}

Outcome run_init_command(const Config& config, const Init& args, std::FILE* stream) {
  const Lines out{stream};
  if (auto shards = check_shard_count(config); !shards) return shards;
  // Held to the end when this run writes the key file: the key it writes is
  // then the key the database it commits expects.
  std::optional<KeyLock> lock;
  auto keyring = first_keyring(config, args, lock, out);
  if (!keyring) return std::unexpected(std::move(keyring.error()));
  std::optional<std::string_view> text;
  if (*keyring) text = (*keyring)->view();
  auto loaded = load_key_provider(text, config.secrets.transit);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto provider = require_present(std::move(*loaded), "no secret key");
  if (!provider) return std::unexpected(std::move(provider.error()));

  auto started = start_database(config, MigrationMode::Apply);
  if (!started) return std::unexpected(std::move(started.error()));
  // On a failure the embedded server, if this started one, stops as its
  // handle is dropped.
  if (auto done = initialise(started->db, **provider, config, args, out); !done)
    return done;
  started->db.pool.close();
  if (started->embedded) return stop_embedded_database(std::move(*started->embedded));
  return {};
}

boost::asio::awaitable<Outcome> run_init(const Config& config, const Init& args) {
  co_return run_init_command(config, args, stdout);
}

}  // namespace td::taldrin
