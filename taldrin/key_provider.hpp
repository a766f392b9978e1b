#pragma once
// The deployment keys and the key provider as the server's commands obtain
// them: the keyring text from TALDRIN_SECRET_KEY or the key file, the
// provider built from it and the Vault transit settings, the atomic writer
// the key file is written with, and the background retry of a key-provider
// check that failed at start-up.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "taldrin/config.hpp"
#include "taldrin/failure.hpp"
#include "td-secrets/error.hpp"
#include "td-secrets/key_manager.hpp"
#include "td-secrets/keyring.hpp"
#include "td-secrets/transit.hpp"
#include "td-store/pg/db.hpp"

namespace td::taldrin {

inline constexpr std::string_view SECRET_KEY_ENV = "TALDRIN_SECRET_KEY";

// Key files hold key material: only their owner may read them, and nothing
// writes them in place (a new key file replaces the old one by rename).
inline constexpr mode_t KEY_FILE_MODE = 0400;

// The wrappers of tenant data keys: the deployment keyring, Vault transit,
// or both. Absent (an empty optional) when neither is configured.
using KeyProvider = td::secrets::KeyManagerHandle;

struct KeyringText {
  td::secrets::SecretText text;
  // TALDRIN_SECRET_KEY held it; the key file is then never written.
  bool from_environment = false;
};

// The keyring text: TALDRIN_SECRET_KEY when it is set and valid UTF-8 (even
// when empty), else the whole file `secrets.key_file`; nothing when that
// file does not exist. Any other failure to read the file is "reading
// {path}" with the system's reason as its cause. Nothing is parsed here.
td::Result<std::optional<KeyringText>, Failure> read_deployment_keyring(const Config& config);
// The same with the variable's raw value given (nullopt: unset).
td::Result<std::optional<KeyringText>, Failure> read_deployment_keyring(
    const std::filesystem::path& key_file, std::optional<std::string_view> env_value);

// Parses the keyring text (its errors unchanged), then checks the transit
// address ("secrets.transit.address must be an https:// URL") and builds the
// transit client. Nothing when both are absent.
td::Result<std::optional<KeyProvider>, Failure> load_key_provider(
    std::optional<std::string_view> keyring_text,
    const std::optional<td::api::TransitConfig>& transit);

// The Vault transit client of the settings: 10-second requests, the
// `ca_file` roots trusted; "vault transit: …" failures.
td::Result<std::shared_ptr<td::secrets::TransitClient>, Failure> build_transit_client(
    const td::api::TransitConfig& transit);

// Writes the whole file so that readers see the old content or the new,
// never a part: missing parent directories are created, then a temporary
// file of a name no other writer uses ("<name>.tmp-XXXXXX" beside it) is
// created with exactly `mode`, written, synced and renamed over the path,
// and the directory is synced so that the rename survives a crash. A failed
// write leaves no temporary file behind.
td::Result<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                        std::string_view bytes, mode_t mode);

// The exclusive lock of the commands that write the deployment key file
// (`init` generating the first key, `rotate-key` of the keyring in the file):
// held on "<key file>.lock" beside the key file from before the keys they
// write from are read until the command ends, so that two such commands never
// decide on the keys at once. Commands that only read the keys take none. A
// held lock is waited for.
class KeyLock {
 public:
  KeyLock(KeyLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  KeyLock& operator=(KeyLock&&) = delete;
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  ~KeyLock();

 private:
  friend td::Result<KeyLock, Failure> lock_keys(const std::filesystem::path& key_file);
  explicit KeyLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether TALDRIN_SECRET_KEY holds the keyring (read_deployment_keyring then
// never reads or writes the key file).
bool keyring_in_environment();

// Takes the lock of `key_file` (creating the lock file, mode 0600, and its
// directory). Failure: "locking the keys with {lock path}" with the system's
// reason and the remedy as causes.
td::Result<KeyLock, Failure> lock_keys(const std::filesystem::path& key_file);

// The lock file of `key_file`: "<key file>.lock".
std::filesystem::path key_lock_path(const std::filesystem::path& key_file);

// The whole file (key material, passwords) in a buffer that is wiped when
// released; the system's error when it cannot be read.
td::Result<td::secrets::SecretText, std::error_code> read_secret_file(
    const std::filesystem::path& path);

// The keyring of the provider; the secrets error of a missing key when the
// provider has none.
td::Result<const td::secrets::Keyring*, Failure> require_keyring(
    const td::secrets::KeyManager& keys);

// A present value, or the failure `message`.
template <class T>
td::Result<T, Failure> require_present(std::optional<T> value, std::string_view message) {
  if (!value) return std::unexpected(Failure(std::string(message)));
  return std::move(*value);
}

// A secrets error as a command failure.
Failure secrets_failure(const td::secrets::SecretsError& error);

// --- the retry of a failed key-provider check ---

struct KeyProviderProbe {
  td::store::StorePool db;
  KeyProvider keys;
  // Marks the readiness entry "secret_key" ready with no reason.
  std::function<void()> mark_ready;
  // Where an attempt's blocking database and Vault calls run.
  boost::asio::any_io_executor blocking;
  std::chrono::steady_clock::duration interval = std::chrono::seconds(30);
};

// One check: a platform transaction in which the deployment keys are
// registered (Vault transit is probed with a round trip), committed. False
// on any failure, which is not reported.
bool check_key_provider(const td::store::StorePool& db, const td::secrets::KeyManager& keys);

// Waits `interval`, checks, and repeats until a check succeeds; then logs
// "Vault transit answers: ready", calls mark_ready and ends. Started by
// `serve` only after its own start-up check failed; nobody waits for it.
boost::asio::awaitable<void> run_key_provider_probe(KeyProviderProbe probe);

}  // namespace td::taldrin
