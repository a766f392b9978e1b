/*
 * Turns keyring text and Vault transit settings into one key manager, and guards and retries the
 * work around it. The text comes from the environment or the key file through
 * read_deployment_keyring and goes to load_key_provider, which parses it and adds a transit client
 * when one is configured. Commands that change the key file call lock_keys before they read it and
 * keep the returned KeyLock until they are done. Errors are returned as values, with system and
 * secrets errors converted to Failure for the commands.
 */
#include "taldrin/key_provider.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

#include "td-core/atomic_file.hpp"
#include "td-core/log.hpp"
#include "td-core/unicode.hpp"
#include "td-secrets/deployment_keys.hpp"

namespace td::taldrin {

namespace fs = std::filesystem;
namespace secrets = td::secrets;

namespace {

// Owns one descriptor and closes it on each way out of a scope; a negative value owns nothing.
// Copying is deleted because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so the destructor skips the close and the caller becomes the owner.
  int release() { return std::exchange(fd, -1); }
};

// The system category lets the code compare equal to std::errc values, which
// read_deployment_keyring needs to recognise a missing file.
std::error_code errno_code(int err) { return {err, std::system_category()}; }

}  // namespace

td::Result<secrets::SecretText, std::error_code> read_secret_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(errno_code(errno));
  secrets::SecretText text;
  // This plain stack buffer holds secret bytes, so it is wiped after a read error as well as at
  // the end of the file.
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since the wipe and the close in Fd's destructor may change errno.
      int err = errno;
      secrets::secure_wipe(buf, sizeof buf);
      return std::unexpected(errno_code(err));
    }
    // Only zero means the end; a short read does not. A 5000-byte regular file typically arrives
    // as 4096, then 904, then 0.
    if (n == 0) break;
    text.append(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  secrets::secure_wipe(buf, sizeof buf);
  return text;
}

namespace {

const log::Logger& serve_log() {
  static const log::Logger logger("taldrin::serve");
  return logger;
}

const log::Logger& keys_log() {
  static const log::Logger logger("taldrin::keys");
  return logger;
}

}  // namespace

Failure secrets_failure(const secrets::SecretsError& error) { return Failure(error.text()); }

td::Result<std::optional<KeyringText>, Failure> read_deployment_keyring(
    const fs::path& key_file, std::optional<std::string_view> env_value) {
  // keyring_in_environment makes the same test and must agree with this one, or a command would
  // misjudge where its keys came from.
  if (env_value && td::core::is_valid_utf8(*env_value)) {
    return std::optional<KeyringText>(KeyringText{secrets::SecretText(*env_value), true});
  }
  auto text = read_secret_file(key_file);
  if (!text) {
    // Only a missing file counts as having no key. A file that exists but cannot be read must
    // fail, or callers would carry on as if no key had been set up.
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<KeyringText>();
    return std::unexpected(
        Failure(fmt::format("reading {}", key_file.string()), {text.error().message()}));
  }
  if (!td::core::is_valid_utf8(text->view())) {
    return std::unexpected(Failure(fmt::format("reading {}", key_file.string()),
                                   {"stream did not contain valid UTF-8"}));
  }
  return std::optional<KeyringText>(KeyringText{std::move(*text), false});
}

bool keyring_in_environment() {
  const char* env = std::getenv(SECRET_KEY_ENV.data());
  return env != nullptr && td::core::is_valid_utf8(env);
}

td::Result<std::optional<KeyringText>, Failure> read_deployment_keyring(const Config& config) {
  const char* env = std::getenv(SECRET_KEY_ENV.data());
  std::optional<std::string_view> value;
  // An unset variable stays nullopt, distinct from one set to "": a string_view must not be built
  // from a null pointer.
  if (env != nullptr) value = std::string_view(env);
  return read_deployment_keyring(config.secrets.key_file, value);
}

td::Result<std::shared_ptr<secrets::TransitClient>, Failure> build_transit_client(
    const td::api::TransitConfig& transit) {
  auto client = secrets::new_transit_client(transit);
  if (!client) return std::unexpected(secrets_failure(client.error()));
  return std::move(*client);
}

td::Result<std::optional<KeyProvider>, Failure> load_key_provider(
    std::optional<std::string_view> keyring_text,
    const std::optional<td::api::TransitConfig>& transit) {
  std::optional<secrets::Keyring> keyring;
  // Present but empty text is still parsed and fails as an empty keyring; only nullopt means that
  // no keyring is configured.
  if (keyring_text) {
    auto parsed = secrets::parse_keyring(*keyring_text);
    if (!parsed) return std::unexpected(secrets_failure(parsed.error()));
    keyring = std::move(*parsed);
  }
  std::shared_ptr<secrets::TransitClient> client;
  if (transit) {
    if (auto checked = secrets::check_transit_address(transit->address); !checked)
      return std::unexpected(secrets_failure(checked.error()));
    auto built = build_transit_client(*transit);
    if (!built) return std::unexpected(std::move(built.error()));
    client = std::move(*built);
  }
  if (!keyring && !client) return std::optional<KeyProvider>();
  return std::optional<KeyProvider>(
      secrets::make_key_manager(std::move(keyring), std::move(client)));
}

td::Result<void, std::error_code> write_file_atomically(const fs::path& path,
                                                        std::string_view bytes, mode_t mode) {
  auto written = core::write_file_atomically(path, bytes, mode);
  if (!written) return std::unexpected(errno_code(written.error().error));
  return {};
}

fs::path key_lock_path(const fs::path& key_file) {
  fs::path lock = key_file;
  // Appends to the file name itself, so "keys/secret.key" gives "keys/secret.key.lock"; the /
  // operator would name a child of the key file.
  lock += ".lock";
  return lock;
}

KeyLock::~KeyLock() {
  // Closing the descriptor drops the flock. The lock file stays on disk: deleting it would let one
  // command hold the unlinked file while another locks a new one.
  if (fd_ >= 0) ::close(fd_);
}

td::Result<KeyLock, Failure> lock_keys(const fs::path& key_file) {
  const fs::path lock = key_lock_path(key_file);
  const auto failed = [&](int err) {
    return std::unexpected(
        Failure(fmt::format("locking the keys with {}", lock.string()),
                {errno_code(err).message(),
                 fmt::format("the directory of secrets.key_file ({}) must be one that taldrin "
                             "can create and write files in",
                             lock.parent_path().string())}));
  };
  std::error_code ec;
  // A bare file name has an empty parent path, for which there is no directory to create.
  if (lock.has_parent_path()) {
    fs::create_directories(lock.parent_path(), ec);
    if (ec) return failed(ec.value());
  }
  // An existing lock file is reused, a symbolic link in its place is refused, and a program
  // started by exec does not inherit the descriptor and with it the lock.
  Fd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.fd < 0) return failed(errno);
  // The first try does not block, so that the wait can be logged before the blocking call below.
  // EWOULDBLOCK alone means that another holder exists.
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return failed(errno);
    keys_log().info("waiting for another taldrin command that changes the keys",
                    {log::Field("lock", lock.string())});
    while (::flock(fd.fd, LOCK_EX) != 0) {
      if (errno != EINTR) return failed(errno);
    }
  }
  // Without release, Fd would close the descriptor on return and the lock would be lost at once.
  return KeyLock(fd.release());
}

td::Result<const secrets::Keyring*, Failure> require_keyring(const secrets::KeyManager& keys) {
  auto keyring = secrets::require_key_provider(keys);
  if (!keyring) return std::unexpected(secrets_failure(keyring.error()));
  return *keyring;
}

bool check_key_provider(const td::store::StorePool& db, const secrets::KeyManager& keys) {
  auto tx = td::store::begin_platform_tx(db);
  if (!tx) return false;
  if (!secrets::register_deployment_keyring(*tx, keys)) return false;
  return tx->commit().has_value();
}

boost::asio::awaitable<void> run_key_provider_probe(KeyProviderProbe probe) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_after(probe.interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The check blocks (database, Vault): off the runtime's threads.
    const bool ok = co_await boost::asio::co_spawn(
        probe.blocking,
        [&]() -> boost::asio::awaitable<bool> {
          // Capturing probe by reference works because the outer coroutine, whose frame holds it,
          // stays suspended until this check has finished.
          co_return check_key_provider(probe.db, *probe.keys);
        },
        boost::asio::use_awaitable);
    if (ok) break;
  }
  serve_log().info("Vault transit answers: ready");
  // Runs on the coroutine's own executor again, not on the blocking one.
  if (probe.mark_ready) probe.mark_ready();
}

}  // namespace td::taldrin
