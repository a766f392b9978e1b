/*
 * Checks key loading and atomic writes on real files, and the retry against a fake Vault and a
 * migrated database. KeyProviderTest gives each test its own directory, and KeyProviderProbeTest
 * adds run_probe, which drives the coroutine on a local io_context while the checks run on a
 * one-thread pool. The probe tests count attempts inside the fake Vault's hook, so the numbers are
 * requests that really arrived. That hook also ends the run that never succeeds, through
 * stop_after_.
 */
#include "taldrin/key_provider.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <fstream>

#include "td-secrets/deployment_keys.hpp"
#include "testing/fake_vault.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace secrets = td::secrets;

// Generates a new key on each call, so two lines with the same id differ in their key. The line
// ends in a newline, which lets tests join lines into a keyring.
std::string key_line(std::int32_t id) {
  auto line = secrets::generate_deployment_key(id);
  return std::string(line.view());
}

class KeyProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("taldrin-key-provider-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left after a crash.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(KeyProviderTest, TheVariableComesFirstEvenWhenEmpty) {
  const fs::path file = dir_ / "secret.key";
  // The file has content of its own, so a wrong fall-back to it would show in the text.
  spit(file, "from the file");

  auto r = read_deployment_keyring(file, std::string_view(""));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->text.view(), "");
  EXPECT_TRUE((*r)->from_environment);
  // The empty text goes on to the parser and is an error there, rather than passing for an absent
  // keyring.
  auto loaded = load_key_provider((*r)->text.view(), std::nullopt);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), Failure("empty keyring"));

  // Not valid UTF-8: ignored, the file is read.
  r = read_deployment_keyring(file, std::string_view("1 \xff\xfe"));
  // The byte 0xff occurs nowhere in valid UTF-8, so the variable's value is passed over.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->text.view(), "from the file");
  EXPECT_FALSE((*r)->from_environment);

  // Neither: no key, no error.
  r = read_deployment_keyring(dir_ / "missing", std::nullopt);
  // The outer result is a success and the optional inside it is empty.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(KeyProviderTest, UnreadableKeyFiles) {
  fs::create_directories(dir_ / "a-directory");
  // A directory can be opened read-only, so the failure comes from read and covers the error path
  // inside read_secret_file's loop.
  auto r = read_deployment_keyring(dir_ / "a-directory", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure("reading " + (dir_ / "a-directory").string(), {"Is a directory"}));

  // In UTF-8, 0xe9 opens a three-byte sequence and must be followed by continuation bytes; the "t"
  // after it is none.
  spit(dir_ / "latin1", "1 \xe9t\xe9\n");
  r = read_deployment_keyring(dir_ / "latin1", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure("reading " + (dir_ / "latin1").string(),
                               {"stream did not contain valid UTF-8"}));
}

TEST_F(KeyProviderTest, ProvidersOfTheKeyringAndOfTransit) {
  auto none = load_key_provider(std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto comments = load_key_provider("# a comment\n\n   \n# another\n", std::nullopt);
  ASSERT_FALSE(comments);
  EXPECT_EQ(comments.error().message, "empty keyring");

  // The later line of an id wins.
  const std::string first = key_line(3);
  const std::string second = key_line(3);
  auto two = load_key_provider(first + second, std::nullopt);
  // The layers are the result, the optional and the handle, so three dereferences reach the key
  // manager.
  ASSERT_TRUE(two && *two);
  auto keyring = require_keyring(***two);
  ASSERT_TRUE(keyring);
  EXPECT_EQ(secrets::keyring_key_ids(**keyring), std::vector<std::int32_t>{3});
  // The formatted line has no newline, so the last character of the generated one is cut off
  // before comparing.
  EXPECT_EQ(secrets::format_keyring_line(**keyring, 3)->view(),
            second.substr(0, second.size() - 1));
  EXPECT_EQ((**two)->transit(), nullptr);

  td::api::TransitConfig transit;
  transit.key = "k";
  transit.auth.method = td::api::TransitAuth::Token{"/nonexistent"};
  for (const char* address : {"HTTPS://vault:8200", "http://vault:8200", "vault:8200"}) {
    transit.address = address;
    // A good keyring is passed along to show that a bad transit address fails the whole load
    // instead of leaving a provider with the keyring alone.
    auto refused = load_key_provider(first, transit);
    ASSERT_FALSE(refused) << address;
    EXPECT_EQ(refused.error(), Failure("secrets.transit.address must be an https:// URL"))
        << address;
  }

  // Transit alone; the client logs in only when first used.
  transit.address = "https://vault:8200";
  // The token file still does not exist, yet loading succeeds, so a wrong token path does not
  // surface here.
  auto alone = load_key_provider(std::nullopt, transit);
  ASSERT_TRUE(alone && *alone);
  EXPECT_NE((**alone)->transit(), nullptr);
  EXPECT_EQ((**alone)->keyring(), nullptr);
  auto missing = require_keyring(***alone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, secrets::WRONG_KEY_TEXT);

  // Unlike the token file, the CA file is needed while the client is built, so a missing one fails
  // the load.
  transit.ca_file = dir_ / "no-ca.pem";
  auto bad_ca = load_key_provider(std::nullopt, transit);
  ASSERT_FALSE(bad_ca);
  EXPECT_TRUE(
      bad_ca.error().message.starts_with("vault transit: " + (dir_ / "no-ca.pem").string() + ": "))
      << bad_ca.error().message;
}

TEST_F(KeyProviderTest, AtomicWritesTakeExactlyTheirModeAndReplaceInOneStep) {
  const fs::path path = dir_ / "new" / "parent" / "secret.key";
  // This umask would cut a mode merely passed to open: 0640 without the bits of 0077 is 0600.
  // Seeing 0640 below shows that the writer sets the mode regardless.
  const mode_t old_umask = ::umask(0077);
  auto written = write_file_atomically(path, "first\n", 0640);
  ::umask(old_umask);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(slurp(path), "first\n");
  EXPECT_EQ(file_mode(path), 0640u);

  // A stale temporary file from an interrupted write is no obstacle.
  spit(path.string() + ".tmp", "half a key", fs::perms(0400));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  written = write_file_atomically(path, "second\n", 0600);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(slurp(path), "second\n");
  // The mode comes from the second call; the 0640 of the replaced file is not carried over.
  EXPECT_EQ(file_mode(path), 0600u);
  // The stale file is not this writer's, and nothing of its own is left.
  EXPECT_EQ(slurp(path.string() + ".tmp"), "half a key");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path.parent_path()))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"secret.key", "secret.key.tmp"}));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // renamed over, not rewritten in place

  // A parent that is a file.
  spit(dir_ / "file", "");
  // The parent directory cannot be created where a regular file already has its name.
  written = write_file_atomically(dir_ / "file" / "x", "y", 0600);
  EXPECT_FALSE(written);
}

TEST(RequirePresent, PassesAValueAndTurnsNothingIntoTheMessage) {
  EXPECT_EQ(require_present(std::optional<int>(4), "no such tenant"),
            (td::Result<int, Failure>(4)));
  auto r = require_present(std::optional<int>(), "no such tenant");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure("no such tenant"));
}

// ---- the retry of a failed Vault transit check ----

class KeyProviderProbeTest : public KeyProviderTest {
 protected:
  // Runs the probe until it ends, or until `give_up` attempts failed.
  // Returns how often the readiness was marked.
  int run_probe(const td::testing::TestDatabase& db, secrets::KeyManagerHandle keys,
                std::atomic<int>& attempts, int give_up) {
    boost::asio::io_context io;
    boost::asio::thread_pool blocking(1);
    // A plain int is enough, because mark_ready runs on the thread that is inside io.run().
    int marked = 0;
    KeyProviderProbe probe{pool_on(db), keys, [&] { ++marked; }, blocking.get_executor(),
                           std::chrono::milliseconds(1)};
    // Set before the coroutine starts, as the first attempt may already call it. The limit takes
    // effect only if the test's Vault hook calls this function, and it refers to locals of
    // run_probe, so it may be called only while run_probe is running.
    stop_after_ = [&, give_up] {
      if (attempts.load() >= give_up) io.stop();
    };
    boost::asio::co_spawn(io, run_key_provider_probe(std::move(probe)), boost::asio::detached);
    io.run();
    // After a stop, a check may still be running on the pool. Joining waits for it before the
    // io_context and the caller's database go away.
    blocking.join();
    return marked;
  }
  std::function<void()> stop_after_;
};

TEST_F(KeyProviderProbeTest, ReadyOnceVaultAnswersAfterFailedAttempts) {
  td::testing::FakeVault vault;
  std::atomic<int> attempts = 0;
  vault.set_hook([&](const td::testing::FakeVaultRequest& request)
                     -> std::optional<td::testing::FakeVaultResponse> {
    if (!request.path.ends_with("/encrypt/tenant-keys")) return std::nullopt;
    // Attempts 1 and 2 get a 503; the third makes the counter 3 and is left to the fake's own
    // answer.
    if (++attempts <= 2) return td::testing::FakeVaultResponse{503, "{}", {}};
    return std::nullopt;
  });
  auto keys = secrets::make_key_manager(std::nullopt, vault.token_client(dir_.string()));
  auto db = td::testing::migrated_database();
  EXPECT_EQ(run_probe(db, keys, attempts, 1000), 1);
  EXPECT_EQ(attempts.load(), 3);
  // The check encrypts and then decrypts, so only the attempt whose encryption succeeded gets as
  // far as decrypting.
  EXPECT_EQ(vault.count("/decrypt/tenant-keys"), 1u);
}

TEST_F(KeyProviderProbeTest, NeverReadyWhileVaultRefuses) {
  td::testing::FakeVault vault;
  std::atomic<int> attempts = 0;
  vault.set_hook([&](const td::testing::FakeVaultRequest& request)
                     -> std::optional<td::testing::FakeVaultResponse> {
    if (!request.path.ends_with("/encrypt/tenant-keys")) return std::nullopt;
    ++attempts;
    // Called after the increment, so with a limit of 4 the fourth refusal already stops the run.
    if (stop_after_) stop_after_();
    return td::testing::FakeVaultResponse{500, "{}", {}};
  });
  auto keys = secrets::make_key_manager(std::nullopt, vault.token_client(dir_.string()));
  auto db = td::testing::migrated_database();
  EXPECT_EQ(run_probe(db, keys, attempts, 4), 0);
  // The run is stopped only once the counter has reached 4, which makes 4 the lower bound.
  EXPECT_GE(attempts.load(), 4);
}

TEST_F(KeyProviderProbeTest, TheCheckRecordsTheKeyringAndRefusesAWrongKey) {
  auto db = td::testing::migrated_database();
  auto pool = pool_on(db);
  auto keys = secrets::make_key_manager(*secrets::parse_keyring(key_line(1)), nullptr);
  EXPECT_TRUE(check_key_provider(pool, *keys));
  // The row is read outside the check's own transaction, which shows that the registration was
  // committed.
  EXPECT_EQ(platform_value(pool, "SELECT string_agg(id::text, ',') FROM secret_key"), "1");
  // The id is 1 again but the key is newly generated, so the refusal rests on the key and not on
  // an unknown id.
  auto other = secrets::make_key_manager(*secrets::parse_keyring(key_line(1)), nullptr);
  EXPECT_FALSE(check_key_provider(pool, *other));
}

}  // namespace
}  // namespace td::taldrin
