#include "td-api/tls.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "testing/test_pki.hpp"

namespace td::api {
namespace {

namespace fs = std::filesystem;

class TlsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("td-tls-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text,
                    long mtime_seconds = 1'000'000) {
    auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::trunc) << text;
    // Explicit times: two writes within one kernel tick would share one.
    timespec times[2] = {{mtime_seconds, 0}, {mtime_seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }

  fs::path dir_;
  testing::TestCa ca_{"test CA"};
};

TEST_F(TlsFiles, LoadingFindsTheChainAndTheKeyOrSaysWhatIsMissing) {
  auto leaf = ca_.issue("server");
  auto other = ca_.issue("other", 3);
  std::string cert = write("cert.pem", leaf.cert + ca_.cert_pem());
  std::string key = write("key.pem", leaf.key);

  auto loaded = load_certified_key(cert, key);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ((*loaded)->chain_der().size(), 2u);

  // A certificate section before the PKCS#8 key is skipped.
  auto mixed = load_certified_key(cert, write("mixed.pem", leaf.cert + leaf.key));
  EXPECT_TRUE(mixed) << mixed.error().message;

  struct Case {
    std::string cert, key, error;
  };
  std::string key_only = write("key-only.pem", leaf.key);
  std::vector<Case> cases = {
      {key_only, key, key_only + ": no certificate"},
      {cert, write("no-key.pem", leaf.cert), dir_.string() + "/no-key.pem: no private key"},
      {cert, write("other-key.pem", other.key),
       dir_.string() + "/other-key.pem: the private key does not match the certificate " + cert},
      {(dir_ / "absent.pem").string(), key,
       (dir_ / "absent.pem").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = load_certified_key(c.cert, c.key);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(TlsFiles, ReloadFollowsModificationTimesAndKeepsTheOldKeyOnFailure) {
  auto first = ca_.issue("first");
  std::string cert = write("cert.pem", first.cert, 1000);
  std::string key = write("key.pem", first.key, 1000);
  auto store = CertStore::load(cert, key);
  ASSERT_TRUE(store) << store.error().message;
  auto k1 = (*store)->current();

  std::vector<std::string> events;
  server::EventSink sink = [&](server::EventLevel, std::string_view message,
                               std::initializer_list<server::EventField> f) {
    std::string line(message);
    for (const auto& field : f) line += " " + std::string(field.name) + "=" + field.value;
    events.push_back(line);
  };

  // Unchanged files: nothing happens.
  EXPECT_EQ((*store)->reload(sink), CertStore::ReloadOutcome::unchanged);
  EXPECT_EQ((*store)->current(), k1);

  // A certificate that does not match the unchanged key: warned, old key kept,
  // and tried again on the next call.
  auto second = ca_.issue("second", 5);
  write("cert.pem", second.cert, 2000);
  EXPECT_EQ((*store)->reload(sink), CertStore::ReloadOutcome::failed);
  EXPECT_EQ((*store)->reload(sink), CertStore::ReloadOutcome::failed);
  EXPECT_EQ((*store)->current(), k1);

  // The matching key arrives: reloaded.
  write("key.pem", second.key, 2000);
  EXPECT_EQ((*store)->reload(sink), CertStore::ReloadOutcome::reloaded);
  auto k2 = (*store)->current();
  EXPECT_NE(k2, k1);
  EXPECT_EQ((*store)->reload(sink), CertStore::ReloadOutcome::unchanged);

  // Touching without a change of content reloads too.
  write("key.pem", second.key, 3000);
  EXPECT_EQ((*store)->reload(sink), CertStore::ReloadOutcome::reloaded);

  // A file that cannot be stat'ed: silently nothing.
  fs::remove(key);
  EXPECT_EQ((*store)->reload(sink), CertStore::ReloadOutcome::unchanged);

  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].starts_with("server certificate not reloaded error=" + key +
                                    ": the private key does not match"))
      << events[0];
  EXPECT_EQ(events[2], "server certificate reloaded cert=" + cert);
}

TEST_F(TlsFiles, ClientAuthValuesAllBuildAConfiguration) {
  auto leaf = ca_.issue("server");
  auto store = CertStore::load(write("c.pem", leaf.cert), write("k.pem", leaf.key));
  ASSERT_TRUE(store);
  EXPECT_TRUE(management_tls_config(*store));
  for (std::string_view mode : {"none", "require", "Require", "optional", ""})
    EXPECT_TRUE(agent_tls_config(*store, mode));
}

}  // namespace
}  // namespace td::api
