/*
 * Exercises loading a PEM certificate with its key, the store that reloads the pair when file
 * times change, and the TLS configurations built from that store. The fixture's CA issues
 * certificates that the tests write to a directory of their own, with modification times the tests
 * choose. The handshake test drives an OpenSSL client and a listener's context in one thread over
 * a BIO pair. It feeds the session of one connection into the next to check resumption and which
 * client certificates the server then has.
 */
#include "td-api/tls.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "td-api/tls_context.hpp"
#include "testing/test_pki.hpp"

namespace td::api {
namespace {

namespace fs = std::filesystem;

class TlsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("td-tls-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the full path, from which the expected error texts are built. A second write of the
  // same name replaces the content, but the file's time changes only if another `mtime_seconds` is
  // passed.
  std::string write(const std::string& name, const std::string& text,
                    long mtime_seconds = 1'000'000) {
    auto path = (dir_ / name).string();
    // The temporary stream closes the file at the end of this statement. If it were still open, a
    // later flush would overwrite the time set below.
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
  // The leaf followed by the CA certificate makes the chain of two that is counted below.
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
  // Each row breaks one thing, and the message starts with the path of the file at fault. For a
  // mismatched pair that is the key file, with the certificate's path at the end.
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
  // Both files start at time 1000, so the writes at 2000 and 3000 below count as changes.
  std::string cert = write("cert.pem", first.cert, 1000);
  std::string key = write("key.pem", first.key, 1000);
  auto store = CertStore::load(cert, key);
  ASSERT_TRUE(store) << store.error().message;
  auto k1 = (*store)->current();

  // One line per event: the message, then " name=value" for each field, as in "server certificate
  // reloaded cert=<path>".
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
  // Failing a second time, rather than answering unchanged, shows that a failed attempt does not
  // record the new file time as loaded.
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

  // Two failures, then two reloads. The unchanged calls and the one with the removed key report
  // nothing.
  ASSERT_EQ(events.size(), 4u);
  // Compared by prefix because the message goes on with the certificate's path.
  EXPECT_TRUE(events[0].starts_with("server certificate not reloaded error=" + key +
                                    ": the private key does not match"))
      << events[0];
  EXPECT_EQ(events[2], "server certificate reloaded cert=" + cert);
}

TEST_F(TlsFiles, ClientAuthValuesAllBuildAConfiguration) {
  auto leaf = ca_.issue("server");
  auto store = CertStore::load(write("c.pem", leaf.cert), write("k.pem", leaf.key));
  ASSERT_TRUE(store);
  // Only building is checked here; what each mode does with client certificates is left to the
  // handshake test below.
  EXPECT_TRUE(management_tls_config(*store));
  for (auto mode : {AgentClientAuth::none, AgentClientAuth::request, AgentClientAuth::require})
    EXPECT_TRUE(agent_tls_config(*store, mode));
}

// A client's handshake with a listener's TLS configuration over a pair of
// in-memory pipes: what the server saw of the client and the session the
// client keeps for its next connection.
struct Handshake {
  // While this is false the other fields keep their defaults, so a refused handshake has no
  // session to offer again.
  bool ok = false;
  bool resumed = false;
  std::vector<std::string> client_chain;  // DER, leaf first, as the server has it
  std::shared_ptr<SSL_SESSION> session;
};

// Reads the first certificate in the text, or gives null if there is none. The caller frees the
// result.
X509* x509_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// The first i2d_X509 call only measures. The second writes and moves the pointer it is given past
// the end, hence the separate `p`.
std::string der_of(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  std::string out(static_cast<std::size_t>(std::max(len, 0)), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

// `client`: the leaf, then the chain the client sends with it.
Handshake connect(const TlsConfig& server_config, int version,
                  const std::optional<std::pair<testing::Pem, std::string>>& client,
                  const std::shared_ptr<SSL_SESSION>& resume) {
  Handshake out;
  // A new client context for each call, so nothing but `resume` carries over from an earlier
  // connection. A client context does not verify the server by default, so the test CA need not be
  // installed.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> cctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  SSL_CTX_set_min_proto_version(cctx.get(), version);
  SSL_CTX_set_max_proto_version(cctx.get(), version);
  if (client) {
    X509* leaf = x509_of(client->first.cert);
    BIO* bio = BIO_new_mem_buf(client->first.key.data(), static_cast<int>(client->first.key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    SSL_CTX_use_certificate(cctx.get(), leaf);
    SSL_CTX_use_PrivateKey(cctx.get(), key);
    X509* middle = x509_of(client->second);
    // add1 takes a reference of its own, as the two use calls above do, so all three objects can
    // be freed here.
    SSL_CTX_add1_chain_cert(cctx.get(), middle);
    X509_free(middle);
    X509_free(leaf);
    EVP_PKEY_free(key);
  }
  SSL* c = SSL_new(cctx.get());
  // Made from the listener's own context, which outlives this call: what it needs to resume a
  // session must still be there at the next connect.
  SSL* s = SSL_new(tls_context(server_config).native_handle());
  BIO *cbio = nullptr, *sbio = nullptr;
  // What one end writes the other reads; size 0 picks OpenSSL's default buffer.
  BIO_new_bio_pair(&cbio, 0, &sbio, 0);
  // Each SSL takes over its end of the pair, and SSL_free releases it, so the BIOs are not freed
  // separately.
  SSL_set_bio(c, cbio, cbio);
  SSL_set_bio(s, sbio, sbio);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  if (resume) SSL_set_session(c, resume.get());
  bool client_done = false, server_done = false, failed = false;
  // Each side runs until it needs bytes from the other, then the other gets its turn. The limit
  // ends a handshake that stalls without an error, and `ok` stays false.
  for (int round = 0; round < 50 && !(client_done && server_done) && !failed; ++round) {
    // `done` is a pointer, so setting it through the copied pair still reaches the flag outside
    // the loop.
    for (auto [ssl, done] : {std::pair{c, &client_done}, std::pair{s, &server_done}}) {
      if (*done) continue;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
      } else {
        const int err = SSL_get_error(ssl, rc);
        // Wanting to read or write only means that it is the peer's turn. Anything else, such as a
        // missing certificate the server requires, ends the handshake.
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
  }
  out.ok = client_done && server_done && !failed;
  if (out.ok) {
    // The client reads what the server sent after the handshake (its
    // session tickets), and the server a byte the client sends.
    char byte = 'x';
    SSL_write(c, &byte, 1);
    SSL_read(s, &byte, 1);
    SSL_write(s, &byte, 1);
    // In TLS 1.3 this read takes in the tickets, so the session must be fetched after it.
    SSL_read(c, &byte, 1);
    out.resumed = SSL_session_reused(s) == 1;
    // What the listener hands to the request.
    out.client_chain = client_certificate_chain(s);
    // get1 adds a reference, which the deleter gives back, so the session outlives the SSL freed
    // below.
    out.session.reset(SSL_get1_session(c), &SSL_SESSION_free);
    // Closed as peers close, or the session is dropped as a failed one.
    SSL_shutdown(c);
    SSL_shutdown(s);
    SSL_shutdown(c);
  }
  // The error queue belongs to the thread and SSL_get_error consults it: entries left by a refused
  // handshake could make the next connect take a plain wait for a failure.
  ERR_clear_error();
  SSL_free(c);
  SSL_free(s);
  return out;
}

TEST_F(TlsFiles, ASessionResumesOnItsListenerWithTheClientCertificateOfItsFirstHandshake) {
  auto leaf = ca_.issue("server");
  auto store = CertStore::load(write("c.pem", leaf.cert), write("k.pem", leaf.key));
  ASSERT_TRUE(store);
  // The client's leaf is issued by an intermediate under `ca_`, so the server should see two
  // certificates and not just the leaf.
  testing::TestCa middle("agents intermediate", ca_, 9);
  const auto agent = middle.issue("agent-7");
  const std::pair<testing::Pem, std::string> with_cert{agent, middle.cert_pem()};
  X509* agent_leaf = x509_of(agent.cert);
  X509* middle_cert = x509_of(middle.cert_pem());
  const std::vector<std::string> sent = {der_of(agent_leaf), der_of(middle_cert)};
  X509_free(agent_leaf);
  X509_free(middle_cert);

  // The two flags give the expected outcome: asking decides whether the server sees a chain,
  // requiring whether a client without one is refused.
  struct Listener {
    std::string name;
    std::shared_ptr<const TlsConfig> config;
    bool asks_for_certificates;
    bool requires_certificates;
  };
  const std::vector<Listener> listeners = {
      {"management", *management_tls_config(*store), false, false},
      {"agents none", *agent_tls_config(*store, AgentClientAuth::none), false, false},
      {"agents request", *agent_tls_config(*store, AgentClientAuth::request), true, false},
      {"agents require", *agent_tls_config(*store, AgentClientAuth::require), true, true},
  };
  for (const auto& listener : listeners) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      for (bool certificate : {false, true}) {
        SCOPED_TRACE(listener.name + (version == TLS1_3_VERSION ? " TLS 1.3" : " TLS 1.2") +
                     (certificate ? " with" : " without") + " a client certificate");
        std::optional<std::pair<testing::Pem, std::string>> client;
        if (certificate) client = with_cert;
        auto first = connect(*listener.config, version, client, nullptr);
        // A refused client has no session, so the resumption checks are skipped.
        if (listener.requires_certificates && !certificate) {
          EXPECT_FALSE(first.ok);
          continue;
        }
        ASSERT_TRUE(first.ok);
        EXPECT_FALSE(first.resumed);
        // A client sends its certificate only when asked, so the listeners that do not ask see an
        // empty chain even from a client that has one.
        const auto seen =
            certificate && listener.asks_for_certificates ? sent : std::vector<std::string>{};
        EXPECT_EQ(first.client_chain.size(), seen.size());
        // EXPECT_TRUE keeps raw DER out of the failure output; the size check before it tells how
        // many certificates came.
        EXPECT_TRUE(first.client_chain == seen);
        ASSERT_TRUE(first.session);
        ASSERT_EQ(SSL_SESSION_is_resumable(first.session.get()), 1);
        // Twice: a resumed session resumes again.
        auto second = connect(*listener.config, version, client, first.session);
        ASSERT_TRUE(second.ok);
        EXPECT_TRUE(second.resumed);
        // A resumed handshake does not send the certificates again, so both the leaf and the
        // intermediate must come from the session.
        EXPECT_EQ(second.client_chain.size(), seen.size());
        EXPECT_TRUE(second.client_chain == seen);
        auto third = connect(*listener.config, version, client, second.session);
        ASSERT_TRUE(third.ok);
        EXPECT_TRUE(third.resumed);
        EXPECT_EQ(third.client_chain.size(), seen.size());
        EXPECT_TRUE(third.client_chain == seen);
        // Offered to another listener it is not taken: a full handshake
        // under that listener's own rule.
        for (const auto& other : listeners) {
          if (other.name == listener.name) continue;
          auto elsewhere = connect(*other.config, version, client, first.session);
          // The other listener's rule alone decides. Without a certificate, a session from "agents
          // none" must fail at "agents require", since resuming it would skip the demand for one;
          // with a certificate each listener accepts.
          EXPECT_EQ(elsewhere.ok, certificate || !other.requires_certificates) << other.name;
          EXPECT_FALSE(elsewhere.resumed) << other.name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace td::api
