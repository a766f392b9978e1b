#include "taldrin/keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "taldrin/commands.hpp"
#include "taldrin/database.hpp"
#include "taldrin/key_provider.hpp"
#include "td-secrets/deployment_keys.hpp"
#include "td-secrets/keyring.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/secrets.hpp"
#include "td-store/tenant.hpp"

namespace td::taldrin {

namespace fs = std::filesystem;
namespace secrets = td::secrets;
namespace store = td::store;

namespace {

void print_line(std::FILE* out, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

Failure store_failure(const store::StoreError& error) { return Failure(error.message); }

struct KeyState {
  const Config& config;
  KeyProvider provider;
  // Keyring mode only: the text the keyring was read from.
  std::optional<KeyringText> keyring_text;
  bool transit_mode() const { return config.secrets.transit.has_value(); }
};

// The keys the command works with, before the database starts.
td::Result<KeyState, Failure> load_keys(const Config& config) {
  auto read = read_deployment_keyring(config);
  if (!read) return std::unexpected(std::move(read.error()));
  if (config.secrets.transit) {
    std::optional<std::string_view> text;
    if (*read) text = (*read)->text.view();
    auto loaded = load_key_provider(text, config.secrets.transit);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    auto provider = require_present(std::move(*loaded), "no key provider");
    if (!provider) return std::unexpected(std::move(provider.error()));
    return KeyState{config, std::move(*provider), std::nullopt};
  }
  if (!*read) return std::unexpected(Failure("no secret key: run taldrin init"));
  auto keyring = secrets::parse_keyring((*read)->text.view());
  if (!keyring) return std::unexpected(secrets_failure(keyring.error()));
  return KeyState{config, secrets::make_key_manager(std::move(*keyring), nullptr),
                  std::move(*read)};
}

Outcome export_key(const KeyState& keys, const store::StorePool& db, std::FILE* out) {
  if (keys.transit_mode())
    return failure("Vault transit wraps the data keys: back up Vault and its transit key instead");
  auto keyring = require_keyring(*keys.provider);
  if (!keyring) return std::unexpected(std::move(keyring.error()));
  const std::int32_t newest = secrets::current_deployment_key_id(**keyring);
  auto line = secrets::format_keyring_line(**keyring, newest);
  if (!line) return std::unexpected(secrets_failure(line.error()));

  auto tx = store::begin_platform_tx(db);
  if (!tx) return std::unexpected(store_failure(tx.error()));
  if (auto marked = store::mark_secret_key_exported(*tx, newest); !marked)
    return std::unexpected(store_failure(marked.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(store_failure(committed.error()));
  print_line(out, line->view());
  return {};
}

Outcome rotate_tenant_key(const KeyState& keys, const store::StorePool& db, const std::string& slug,
                          std::FILE* out) {
  auto tx = store::begin_platform_tx(db);
  if (!tx) return std::unexpected(store_failure(tx.error()));
  if (!keys.transit_mode()) {
    if (auto registered = secrets::register_deployment_keyring(*tx, *keys.provider); !registered)
      return std::unexpected(secrets_failure(registered.error()));
  }
  auto found = store::find_tenant_by_slug(*tx, slug);
  if (!found) return std::unexpected(store_failure(found.error()));
  auto tenant = require_present(std::move(*found), "no such tenant");
  if (!tenant) return std::unexpected(std::move(tenant.error()));
  if (auto scoped = store::scope_tx_to_tenant(*tx, tenant->id); !scoped)
    return std::unexpected(store_failure(scoped.error()));
  auto key_id = secrets::reseal_tenant_values(*tx, *keys.provider, tenant->id);
  if (!key_id) return std::unexpected(secrets_failure(key_id.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(store_failure(committed.error()));
  print_line(
      out, fmt::format("tenant {}: data key {}; objects are re-encrypted by the blob sweeper", slug,
                       *key_id));
  return {};
}

Outcome rotate_transit(const KeyState& keys, const store::StorePool& db, std::FILE* out) {
  auto tx = store::begin_platform_tx(db);
  if (!tx) return std::unexpected(store_failure(tx.error()));
  auto rewrapped = secrets::rotate_deployment_key(*tx, *keys.provider);
  if (!rewrapped) return std::unexpected(secrets_failure(rewrapped.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(store_failure(committed.error()));
  print_line(out, fmt::format("re-wrapped {} data keys with Vault transit key {}", *rewrapped,
                              keys.config.secrets.transit->key));
  return {};
}

Outcome write_keyring(const fs::path& path, std::string_view text) {
  if (auto written = write_file_atomically(path, text, KEY_FILE_MODE); !written)
    return std::unexpected(
        Failure(fmt::format("writing {}", path.string()), {written.error().message()}));
  return {};
}

// The keyring with one more key: its newest id now, the next one and the
// texts of the next line and of the whole keyring with it.
struct NextKey {
  std::int32_t newest = 0;
  bool can_add = false;
  std::int32_t next_id = 0;
  secrets::SecretText line;
  secrets::SecretText text;
};

td::Result<NextKey, Failure> next_key_of(const KeyState& keys) {
  auto keyring = require_keyring(*keys.provider);
  if (!keyring) return std::unexpected(std::move(keyring.error()));
  NextKey next;
  next.newest = secrets::current_deployment_key_id(**keyring);
  // The next id must not wrap around to the smallest one.
  next.can_add = next.newest < std::numeric_limits<std::int32_t>::max();
  next.next_id = next.can_add ? next.newest + 1 : next.newest;
  next.line = secrets::generate_deployment_key(next.next_id);
  next.text = secrets::SecretText(keys.keyring_text->text.view());
  if (!next.text.empty() && next.text.view().back() != '\n') next.text.append("\n");
  next.text.append(next.line.view());
  return next;
}

// Reads the key file again and takes what it holds now; true when that
// differs from the keys read before (another rotation added a key).
td::Result<bool, Failure> reload_keys(KeyState& keys) {
  auto read = read_deployment_keyring(keys.config);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::unexpected(Failure("no secret key: run taldrin init"));
  if ((*read)->text.view() == keys.keyring_text->text.view()) return false;
  auto keyring = secrets::parse_keyring((*read)->text.view());
  if (!keyring) return std::unexpected(secrets_failure(keyring.error()));
  keys.provider = secrets::make_key_manager(std::move(*keyring), nullptr);
  keys.keyring_text = std::move(*read);
  return true;
}

// Takes the key lock, held in `lock` to the end of the command, and reads
// the keyring again under it: another run may have added a key meanwhile.
Outcome lock_and_reload(KeyState& keys, std::optional<KeyLock>& lock) {
  auto locked = lock_keys(keys.config.secrets.key_file);
  if (!locked) return std::unexpected(std::move(locked.error()));
  lock.emplace(std::move(*locked));
  if (auto reloaded = reload_keys(keys); !reloaded) return std::unexpected(std::move(reloaded.error()));
  return {};
}

// A keyring rotation: add the next key (to the key file, or printed for the
// variable), then re-wrap every data key under the newest key and retire
// the older ones. A key added earlier and not yet used is taken instead of
// adding another. Only a run that writes the key file takes the key lock,
// and it holds it until the database has committed what was done with the
// keys it wrote.
Outcome rotate_keyring(KeyState& keys, const store::StorePool& db, bool add_only, std::FILE* out) {
  const bool from_env = keys.keyring_text->from_environment;
  const fs::path& key_file = keys.config.secrets.key_file;
  const auto no_next_id = [](std::int32_t newest) {
    return failure(fmt::format("key {} has the largest id a keyring can hold", newest));
  };
  std::optional<KeyLock> lock;

  if (add_only) {
    auto next = next_key_of(keys);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!next->can_add) return no_next_id(next->newest);
    if (from_env) {
      print_line(out, "add this line to TALDRIN_SECRET_KEY on every replica, then run rotate-key:");
      print_line(out, next->line.view().substr(0, next->line.size() - 1));
      return {};
    }
    if (auto reloaded = lock_and_reload(keys, lock); !reloaded) return reloaded;
    next = next_key_of(keys);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!next->can_add) return no_next_id(next->newest);
    if (auto written = write_keyring(key_file, next->text.view()); !written) return written;
    print_line(out, fmt::format("added key {} to {}; copy it to every replica, then run rotate-key",
                                next->next_id, key_file.string()));
    return {};
  }

  // A run that finds it must add a key gives up its transaction before it
  // waits for the lock (the run holding the lock may need the rows it
  // touched), then decides again with the keys read under the lock. Without
  // the lock, keys that no longer match the database may only be older than
  // a rotation that ran meanwhile: read again, they are decided on afresh.
  for (;;) {
    auto next = next_key_of(keys);
    if (!next) return std::unexpected(std::move(next.error()));
    auto tx = store::begin_platform_tx(db);
    if (!tx) return std::unexpected(store_failure(tx.error()));
    if (auto registered = secrets::register_deployment_keyring(*tx, *keys.provider); !registered) {
      if (!from_env && !lock) {
        tx->rollback();
        auto changed = reload_keys(keys);
        if (!changed) return std::unexpected(std::move(changed.error()));
        if (*changed) continue;
      }
      return std::unexpected(secrets_failure(registered.error()));
    }
    auto known = store::list_secret_keys(*tx);
    if (!known) return std::unexpected(store_failure(known.error()));
    auto keyring = require_keyring(*keys.provider);
    if (!keyring) return std::unexpected(std::move(keyring.error()));
    const bool pending =
        std::any_of(known->begin(), known->end(), [&](const store::SecretKeyFingerprint& row) {
          return row.id < next->newest && !row.retired_at && (**keyring).keys().contains(row.id);
        });

    if (!pending) {
      if (from_env) {
        return failure(
            "with TALDRIN_SECRET_KEY, run rotate-key --add-only, add the printed key to the variable on every "
            "replica, then run rotate-key");
      }
      if (!lock) {
        tx->rollback();
        if (auto reloaded = lock_and_reload(keys, lock); !reloaded) return reloaded;
        continue;
      }
      if (!next->can_add) return no_next_id(next->newest);
      if (auto written = write_keyring(key_file, next->text.view()); !written) return written;
      print_line(out, fmt::format("added key {} to {}", next->next_id, key_file.string()));
      auto parsed = secrets::parse_keyring(next->text.view());
      if (!parsed) return std::unexpected(secrets_failure(parsed.error()));
      keys.provider = secrets::make_key_manager(std::move(*parsed), nullptr);
      if (auto registered = secrets::register_deployment_keyring(*tx, *keys.provider); !registered)
        return std::unexpected(secrets_failure(registered.error()));
    }

    auto current = require_keyring(*keys.provider);
    if (!current) return std::unexpected(std::move(current.error()));
    const std::int32_t wrapping = secrets::current_deployment_key_id(**current);
    auto rewrapped = secrets::rotate_deployment_key(*tx, *keys.provider);
    if (!rewrapped) return std::unexpected(secrets_failure(rewrapped.error()));
    if (auto committed = tx->commit(); !committed)
      return std::unexpected(store_failure(committed.error()));
    print_line(out, fmt::format("re-wrapped {} data keys under key {}", *rewrapped, wrapping));
    return {};
  }
}

Outcome rotate_key(KeyState& keys, const store::StorePool& db, const RotateKey& args,
                   std::FILE* out) {
  if (keys.transit_mode() && args.add_only)
    return failure(
        "--add-only is for the keyring; with Vault transit, rotate the transit key in Vault, then run rotate-key");
  if (args.tenant) return rotate_tenant_key(keys, db, *args.tenant, out);
  if (keys.transit_mode()) return rotate_transit(keys, db, out);
  return rotate_keyring(keys, db, args.add_only, out);
}

}  // namespace

Outcome run_secrets_command(const Config& config, const SecretsCommand& command, std::FILE* out) {
  // Only a keyring rotation that writes the key file takes the key lock,
  // and only once it knows that it will write.
  auto keys = load_keys(config);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto started = start_database(config, MigrationMode::RefusePending);
  if (!started) return std::unexpected(std::move(started.error()));

  // On a failure the embedded server, if this started one, stops as its
  // handle is dropped.
  Outcome done = std::holds_alternative<ExportKey>(command)
                     ? export_key(*keys, started->db, out)
                     : rotate_key(*keys, started->db, std::get<RotateKey>(command), out);
  if (!done) return done;
  started->db.pool.close();
  if (started->embedded) return stop_embedded_database(std::move(*started->embedded));
  return {};
}

boost::asio::awaitable<Outcome> run_secrets(const Config& config, const SecretsCommand& command) {
  co_return run_secrets_command(config, command, stdout);
}

}  // namespace td::taldrin
