/*
 * Drives audit log deliveries end to end against a database and local servers. The first two tests
 * check the address parser and the message format on their own. The rest go through one fixture:
 * create sinks, append events, run deliver_audit_sinks_now, then compare what a collector or
 * webhook server received with the cursor and last error stored on the sink. Order matters in that
 * path: a sink made without a start position begins at the chain's end, so events have to be
 * appended after it. Collectors read on their own threads, so received data is waited for rather
 * than read at once.
 */
#include "td-controllers/jobs/audit_sinks.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/json/parse.hpp>

#include "td-secrets/data_keys.hpp"
#include "td-secrets/deployment_keys.hpp"
#include "td-secrets/sealed.hpp"
#include "testing/controllers.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_https.hpp"
#include "testing/secrets_db.hpp"
#include "testing/test_pki.hpp"

namespace td::controllers {
namespace {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;

TEST(SyslogAddress, SplitsAtTheLastColonAndReadsAPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.10", "syslog address must be host:port"},
      {"192.0.2.10:", "cannot parse integer from empty string"},
      {"192.0.2.10:+", "invalid digit found in string"},
      {"192.0.2.10:-1", "invalid digit found in string"},
      {"192.0.2.10:5x", "invalid digit found in string"},
      {"192.0.2.10:70000", "number too large to fit in target type"},
      {"192.0.2.10:+514", "192.0.2.10 514"},
      {"logs.example:6514", "logs.example 6514"},
      {"::1:514", "::1 514"},
      {"[::1]:514", "::1 514"},
      {"[2001:db8::7]:+6514", "2001:db8::7 6514"},
      {"[::1]:", "cannot parse integer from empty string"},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_syslog_address(text);
    EXPECT_EQ(parsed ? fmt::format("{} {}", parsed->host, parsed->port) : parsed.error().message,
              expected)
        << text;
  }
}

TEST(SyslogMessage, IsAnRfc5424AuditMessageFramedByItsLength) {
  store::AuditRow row;
  row.seq = 7;
  row.ts = core::parse_rfc3339("2026-01-02T03:04:05.5Z").value();
  row.actor_kind = "system";
  row.action = "agent.forget";
  row.object_kind = "agent";
  row.object_id = "a";
  row.details = boost::json::object();
  row.hash = {0xab, 0x01};
  const std::string message = audit_syslog_message(row);
  const std::string prefix = "<110>1 2026-01-02T03:04:05.5Z taldrin taldrin - audit - ";
  ASSERT_TRUE(message.starts_with(prefix)) << message;
  // Parsing the whole remainder also proves that nothing follows the JSON object, since trailing
  // text would make the parser throw.
  auto json = boost::json::parse(message.substr(prefix.size())).as_object();
  EXPECT_EQ(json.at("seq"), 7);
  EXPECT_EQ(json.at("ts"), "2026-01-02T03:04:05.5Z");
  // Fields without a value are written as null and not left out; at() would throw if the member
  // were missing.
  for (const char* absent : {"actor_id", "on_behalf_of", "request_id", "source_ip"})
    EXPECT_TRUE(json.at(absent).is_null()) << absent;
  EXPECT_EQ(json.at("hash"), "ab01");
  const std::string long_message(300, 'x');
  // The count is in bytes and covers the message alone: 300 bytes give "300 " and then the
  // message, 304 bytes in the frame.
  EXPECT_EQ(octet_counted(long_message), "300 " + long_message);
}

// Accepts connections on 127.0.0.1 one after another, plain or TLS, and
// keeps what each sent until it closed.
class SyslogReceiver {
 public:
  // Port 0 lets the kernel pick a free port, which address() reports afterwards. The acceptor
  // already listens when the constructor returns, so a sender can connect before the thread
  // reaches its first accept.
  explicit SyslogReceiver(std::optional<testing::Pem> tls = std::nullopt,
                          const char* ip = "127.0.0.1")
      : acceptor_(io_, {asio::ip::make_address(ip), 0}),
        tls_(asio::ssl::context::tls_server) {
    if (tls) {
      tls_.use_certificate_chain(asio::buffer(tls->cert));
      tls_.use_private_key(asio::buffer(tls->key), asio::ssl::context::pem);
    }
    // Started in the constructor's body, when the members the thread uses, including those
    // declared after thread_, are initialized. The TLS choice is captured by value because the
    // parameter `tls` is gone once the constructor returns.
    thread_ = std::thread([this, with_tls = tls.has_value()] {
      for (;;) {
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        // Checked before any handshake or read, so the destructor's own connection ends the thread
        // and is not recorded.
        if (ec || stopping_) return;
        std::string data;
        if (with_tls) {
          asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, tls_);
          stream.handshake(asio::ssl::stream_base::server, ec);
          // Reads until the sender closes; the resulting error is the normal end and is ignored. A
          // failed handshake skips the read and still records an empty string, so refused
          // connections count in connections(). The receiver does not answer a TLS close, which
          // the delivery tolerates because its shutdown result is discarded.
          if (!ec) asio::read(stream, asio::dynamic_buffer(data), ec);
        } else {
          asio::read(socket, asio::dynamic_buffer(data), ec);
        }
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(data));
      }
    });
  }
  ~SyslogReceiver() {
    // The flag has to be set before the connection below: the thread is usually blocked in accept,
    // and that connection wakes it to see the flag. The join then waits for a connection still
    // being read, so a sender that keeps one open would hold the destructor.
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  // host:port, an IPv6 host in brackets.
  std::string address() const {
    const auto endpoint = acceptor_.local_endpoint();
    const std::string ip = endpoint.address().to_string();
    if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", ip, endpoint.port());
    return fmt::format("{}:{}", ip, endpoint.port());
  }
  Strings connections() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // The connections once `n` have been read to their end: a sender may
  // have closed one the receiving thread is still reading. Gives up after
  // a minute with what it has.
  Strings connections(std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      auto seen = connections();
      if (seen.size() >= n || std::chrono::steady_clock::now() > give_up) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ssl::context tls_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  Strings received_;
};

// The sequence numbers of the events in a stream of frames.
std::vector<std::int64_t> framed_seqs(std::string_view stream) {
  std::vector<std::int64_t> out;
  while (!stream.empty()) {
    // Walks the frames by their length prefix. For "300 " and 300 bytes, the space is at index 3,
    // the message starts at 4, and 3 + 1 + 300 = 304 bytes are dropped before the next frame. A
    // wrong length would misplace the next frame's start, so the framing is tested along with the
    // numbers.
    const auto space = stream.find(' ');
    const auto length = std::stoul(std::string(stream.substr(0, space)));
    const std::string_view message = stream.substr(space + 1, length);
    // The syslog header holds no brace, so the first one opens the event's JSON.
    const auto json = message.substr(message.find('{'));
    out.push_back(boost::json::parse(json).as_object().at("seq").as_int64());
    stream.remove_prefix(space + 1 + length);
  }
  return out;
}

class AuditSinks : public testing::ControllerTest {
 protected:
  void SetUp() override {
    testing::ControllerTest::SetUp();
    context_ = make_context("audit");
    // A key manager without a keyring is enough for sinks that have no credential, as their
    // delivery returns before using the keys. The credential test installs a real keyring instead.
    context_->keys = secrets::make_key_manager(std::nullopt, nullptr);
    tenant_ = make_tenant("t");
  }
  template <class F>
  auto as(const Uuid& t, F&& body) {
    return store::transact(*pool_, store::TxScope::tenant(t), std::forward<F>(body));
  }
  // `count` events of the tenant, each with these details.
  void events(int count, const boost::json::value& details = boost::json::object()) {
    // The events share one transaction and become visible together at the commit. The ASSERT
    // macros leave only this helper, not the calling test, and need it to return void.
    auto tx = tenant(tenant_);
    for (int i = 0; i < count; ++i) {
      store::NewAuditEvent event = store::default_audit_event();
      event.actor_kind = "system";
      event.action = "test.event";
      event.object_kind = "test";
      event.object_id = std::to_string(i);
      event.details = details;
      ASSERT_TRUE(store::append_audit_event(tx, tenant_, event));
    }
    ASSERT_TRUE(tx.commit());
  }
  // Starting after the chain's current end unless told otherwise.
  Uuid sink(const char* kind, const std::string& config,
            std::optional<std::int64_t> after = std::nullopt,
            std::optional<Uuid> credential = std::nullopt, Uuid id = Uuid::v7()) {
    // The caller may choose the id because a credential is sealed under the sink's id and so has
    // to exist before the sink does. The configuration is stored as given; a bad one shows up only
    // at delivery. Failure throws, since a function returning a value cannot use ASSERT.
    auto made = as(tenant_, [&](store::Tx& tx) {
      return store::create_audit_sink(tx, tenant_, id,
                                      {kind, boost::json::parse(config), credential, after});
    });
    if (!made) throw std::runtime_error(made.error().message);
    return id;
  }
  // cursor, last error (or "-"), and whether an attempt was recorded.
  std::string state(const Uuid& id) {
    auto row =
        as(tenant_, [&](store::Tx& tx) { return store::find_audit_sink_by_id(tx, tenant_, id); });
    if (!row || !*row) throw std::runtime_error("no sink");
    // After a success this reads like "12 - attempted"; after a failure the cursor stays and the
    // error text takes the dash's place.
    return fmt::format("{} {} {}", (*row)->cursor_seq, (*row)->last_error.value_or("-"),
                       (*row)->last_attempt_at ? "attempted" : "untried");
  }

  // Tests change its keys, CA file, denied networks and time limit directly; each delivery run
  // reads them afresh, so a change takes effect at the next run.
  std::shared_ptr<ControllerContext> context_;
  Uuid tenant_;
};

TEST_F(AuditSinks, SyslogGetsAtMost500EventsPerRunInOrder) {
  // The tenant's creation may have audited already; count from its end.
  SyslogReceiver receiver;
  // Read before the sink is made, this is also the sink's starting cursor. With a head of 3, the
  // 600 events are 4 to 603: the first run sends 4 to 503 and the second 504 to 603.
  auto head = as(tenant_, [&](store::Tx& tx) { return store::read_audit_head_seq(tx, tenant_); });
  ASSERT_TRUE(head);
  const Uuid id = sink("syslog", fmt::format(R"({{"address": "{}"}})", receiver.address()));
  events(600);
  const std::int64_t last = *head + 600;

  ASSERT_TRUE(deliver_audit_sinks_now(*context_, tenant_));
  ASSERT_TRUE(deliver_audit_sinks_now(*context_, tenant_));
  ASSERT_TRUE(deliver_audit_sinks_now(*context_, tenant_));  // nothing due: no connection
  // The idle third run leaves the row as the second one wrote it, because an empty batch returns
  // before the cursor is touched.
  EXPECT_EQ(state(id), fmt::format("{} - attempted", last));
  // Two connections for three runs: each run with events opens its own, and the run without any
  // opens none.
  const Strings connections = receiver.connections(2);
  ASSERT_EQ(connections.size(), 2u);
  std::vector<std::int64_t> first, second;
  for (std::int64_t s = *head + 1; s <= last; ++s) (s <= *head + 500 ? first : second).push_back(s);
  EXPECT_EQ(framed_seqs(connections[0]), first);
  EXPECT_EQ(framed_seqs(connections[1]), second);
}

TEST_F(AuditSinks, SyslogReachesACollectorAtABracketedIpv6Address) {
  // The brackets are part of the configured text only; the parser removes them, and the bare "::1"
  // is what gets checked and connected to.
  SyslogReceiver receiver(std::nullopt, "::1");
  ASSERT_TRUE(receiver.address().starts_with("[::1]:")) << receiver.address();
  const Uuid id = sink("syslog", fmt::format(R"({{"address": "{}"}})", receiver.address()));
  events(2);
  ASSERT_TRUE(deliver_audit_sinks_now(*context_, tenant_));
  const std::string after = state(id);
  EXPECT_NE(after.find(" - attempted"), std::string::npos) << after;
  const Strings connections = receiver.connections(1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(framed_seqs(connections[0]).size(), 2u);
}

TEST_F(AuditSinks, SyslogOverTlsChecksTheCollectorsCertificate) {
  testing::TestCa trusted("trusted"), stranger("stranger");
  const std::string ca_file = ::testing::TempDir() + "/audit-sink-ca.pem";
  // OpenSSL's default verify paths honor SSL_CERT_FILE, and the delivery loads them for each TLS
  // connection, so setting the variable just before the run makes this authority a system root. It
  // is unset after the run so that later tests in the process do not inherit it. The temporary
  // stream closes at the end of this statement, so the file is complete before it is read.
  std::ofstream(ca_file) << trusted.cert_pem();
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  SyslogReceiver good(trusted.issue({}));
  SyslogReceiver bad(stranger.issue({}));
  const Uuid ok =
      sink("syslog", fmt::format(R"({{"address": "{}", "tls": true}})", good.address()));
  const Uuid refused =
      sink("syslog", fmt::format(R"({{"address": "{}", "tls": true}})", bad.address()));
  auto head = as(tenant_, [&](store::Tx& tx) { return store::read_audit_head_seq(tx, tenant_); });
  ASSERT_TRUE(head);
  events(3);
  ASSERT_TRUE(deliver_audit_sinks_now(*context_, tenant_));
  ::unsetenv("SSL_CERT_FILE");

  ASSERT_EQ(good.connections(1).size(), 1u);
  EXPECT_EQ(framed_seqs(good.connections()[0]).size(), 3u);
  EXPECT_EQ(state(ok), fmt::format("{} - attempted", *head + 3));
  // The cursor still equals the head: a failed handshake moves nothing, and the other sink's
  // success does not change that.
  EXPECT_TRUE(state(refused).starts_with(std::to_string(*head) + " ")) << state(refused);
  EXPECT_NE(state(refused).find("certificate verify failed"), std::string::npos) << state(refused);
  // The receiver may or may not have recorded the refused connection by now, so the number is left
  // open. Whatever is there must be empty, as no frame may go out before the certificate is
  // accepted.
  for (const auto& data : bad.connections()) EXPECT_EQ(data, "");
}

TEST_F(AuditSinks, CollectorsOfAPrivateAuthorityAreReachedOnceTheNotificationsCaFileNamesIt) {
  testing::FakeHttpsServer hook([](const testing::SeenRequest&) { return testing::Answer{204, ""}; });
  testing::TestCa private_ca("collectors");
  SyslogReceiver collector(private_ca.issue({}));
  SyslogReceiver plain;
  const std::string dir = ::testing::TempDir();
  const std::filesystem::path ca_file = dir + "/audit-collectors-ca.pem";
  // One file carries both authorities, so the same setting serves the webhook and the syslog
  // collector.
  std::ofstream(ca_file) << hook.ca_pem() << private_ca.cert_pem();
  const std::filesystem::path missing = dir + "/audit-collectors-missing.pem";

  const Uuid webhook = sink("webhook", fmt::format(R"({{"url": "{}"}})", hook.url("/audit")));
  const Uuid syslog =
      sink("syslog", fmt::format(R"({{"address": "{}", "tls": true}})", collector.address()));
  const Uuid unencrypted =
      sink("syslog", fmt::format(R"({{"address": "{}", "tls": false}})", plain.address()));
  auto head = as(tenant_, [&](store::Tx& tx) { return store::read_audit_head_seq(tx, tenant_); });
  ASSERT_TRUE(head);
  events(1);

  struct Case {
    std::optional<std::filesystem::path> ca_file;
    std::string webhook_error, syslog_error;  // a part of each sink's last error
  };
  // The first case connects and fails during certificate verification. The second fails while
  // reading the file, before any socket is opened, so the collector sees just one refused
  // handshake from the two runs.
  const Case cases[] = {
      {std::nullopt, "unable to get local issuer certificate", "certificate verify failed"},
      {missing, "cannot read " + missing.string(), "cannot read " + missing.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca_file ? c.ca_file->string() : "(system roots only)");
    context_->notification_ca_file = c.ca_file;
    // The run itself succeeds although two sinks fail, because delivery errors are stored on their
    // sinks and do not stop the others.
    ASSERT_TRUE(deliver_audit_sinks_now(*context_, tenant_));
    EXPECT_TRUE(state(webhook).starts_with(std::to_string(*head) + " ")) << state(webhook);
    EXPECT_NE(state(webhook).find(c.webhook_error), std::string::npos) << state(webhook);
    EXPECT_TRUE(state(syslog).starts_with(std::to_string(*head) + " ")) << state(syslog);
    EXPECT_NE(state(syslog).find(c.syslog_error), std::string::npos) << state(syslog);
  }
  // A collector without TLS never needs the file.
  EXPECT_EQ(state(unencrypted), fmt::format("{} - attempted", *head + 1));
  EXPECT_TRUE(hook.requests().empty());

  context_->notification_ca_file = ca_file;
  ASSERT_TRUE(deliver_audit_sinks_now(*context_, tenant_));
  EXPECT_EQ(state(webhook), fmt::format("{} - attempted", *head + 1));
  EXPECT_EQ(state(syslog), fmt::format("{} - attempted", *head + 1));
  ASSERT_EQ(hook.requests().size(), 1u);
  // The refused handshake, then the delivery.
  const Strings received = collector.connections(2);
  ASSERT_FALSE(received.empty());
  // The last entry is looked at because the refused handshake left an empty one before it.
  EXPECT_EQ(framed_seqs(received.back()), std::vector<std::int64_t>{*head + 1});
}

// Any 2xx answer is a delivery, whatever body comes with it: the body is
// not read.
TEST_F(AuditSinks, AWebhookAnsweringWithALargeBodyHasTheEventsDelivered) {
  testing::FakeHttpServer hook;
  hook.set_answers({{200, std::string(100000, 'x'), {}}});
  const Uuid id = sink("webhook", fmt::format(R"({{"url": "{}"}})", hook.url("/audit")));
  auto head = as(tenant_, [&](store::Tx& tx) { return store::read_audit_head_seq(tx, tenant_); });
  ASSERT_TRUE(head);
  events(2);
  ASSERT_TRUE(deliver_audit_sinks_now(*context_, tenant_));
  EXPECT_EQ(state(id), fmt::format("{} - attempted", *head + 2));
  EXPECT_EQ(hook.requests().size(), 1u);
}

// The request goes to the URL as browsers read it, in its written form.
TEST_F(AuditSinks, AWebhookUrlIsReadAsBrowsersReadIt) {
  testing::FakeHttpServer hook;
  hook.set_answers({{204, "", {}}});
  const Uuid id = sink("webhook", fmt::format(R"({{"url": " HTTP://0x7f.1:{}/a/../%7Eaudit?x=a b#f "}})",
                                              hook.port()));
  auto head = as(tenant_, [&](store::Tx& tx) { return store::read_audit_head_seq(tx, tenant_); });
  ASSERT_TRUE(head);
  events(1);
  ASSERT_TRUE(deliver_audit_sinks_now(*context_, tenant_));
  EXPECT_EQ(state(id), fmt::format("{} - attempted", *head + 1));
  const auto requests = hook.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/%7Eaudit?x=a%20b");
}

TEST_F(AuditSinks, WebhooksGetOnePostWithTheCredentialAndRedirectsAreNotFollowed) {
  context_->keys = secrets::make_key_manager(testing::test_keyring({{1, 7}}), nullptr);
  {
    auto tx = platform();
    // The order is needed: the deployment keyring is registered first, then the tenant's data key
    // is created under it, and only then can a value be sealed for the tenant.
    ASSERT_TRUE(secrets::register_deployment_keyring(tx, *context_->keys));
    ASSERT_TRUE(secrets::create_tenant_data_key(tx, *context_->keys, tenant_));
    ASSERT_TRUE(tx.commit());
  }
  // Fixed in advance because the sealing label below contains it. Delivery opens the credential
  // with the same "audit_sink/" label and the sink's id, so the sink has to be created with
  // exactly this id.
  const Uuid id = Uuid::v7();
  auto credential = as(tenant_, [&](store::Tx& tx) -> StoreResult<Uuid> {
    auto sealed =
        secrets::seal_tenant_value(tx, *context_->keys, tenant_, "audit_sink/" + id.to_string(),
                                   secrets::as_bytes("Bearer s3cret"));
    if (!sealed) return store_fail(store::StoreError::internal(sealed.error().text()));
    return *sealed;
  });
  ASSERT_TRUE(credential) << credential.error().message;

  testing::FakeHttpServer hook, moved, elsewhere;
  // Answers are handed out in order: the first run gets the 500 and the second the 204, so one
  // sink shows both a failure and its retry.
  hook.set_answers({{500, "oops", {}}, {204, "", {}}});
  moved.set_answers({{302, "", {{"Location", elsewhere.url("/x")}}}});
  sink("webhook", fmt::format(R"({{"url": "{}"}})", hook.url("/audit")), std::nullopt, *credential,
       id);
  const Uuid redirected = sink("webhook", fmt::format(R"({{"url": "{}"}})", moved.url("/")));
  auto head = as(tenant_, [&](store::Tx& tx) { return store::read_audit_head_seq(tx, tenant_); });
  ASSERT_TRUE(head);
  events(2);

  ASSERT_TRUE(deliver_audit_sinks_now(*context_, tenant_));
  EXPECT_EQ(state(id),
            fmt::format("{} webhook answered 500 Internal Server Error attempted", *head));
  EXPECT_EQ(state(redirected), fmt::format("{} webhook answered 302 Found attempted", *head));
  // A 302 lies outside 200 to 299 and is recorded as a failure; neither the events nor a request
  // reaches the address it names.
  EXPECT_TRUE(elsewhere.requests().empty());

  ASSERT_TRUE(deliver_audit_sinks_now(*context_, tenant_));
  EXPECT_EQ(state(id), fmt::format("{} - attempted", *head + 2));
  const auto requests = hook.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both attempts must look alike: the failed run left the cursor in place, so the second sends
  // the same two events with the same header. The credential's text is the whole header value,
  // "Bearer" included.
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/audit");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer s3cret");
    ASSERT_TRUE(r.body.starts_with(R"({"events":[{"seq":)")) << r.body;
    const boost::json::value body = boost::json::parse(r.body);
    const auto& sent = body.as_object().at("events").as_array();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].as_object().at("seq").as_int64(), *head + 1);
    EXPECT_EQ(sent[1].as_object().at("seq").as_int64(), *head + 2);
  }
}

// A collector that takes connections and then neither answers nor reads:
// the kernel completes the connection and fills its small receive buffer,
// nothing more. With `queue_full`, one connection of its own already fills
// its queue, so that a further connection is never completed.
class SilentCollector {
 public:
  explicit SilentCollector(bool queue_full = false) : acceptor_(io_), first_(io_) {
    acceptor_.open(asio::ip::tcp::v4());
    // Set before listening, because connections take their buffer size from the listening socket.
    // Nothing here calls accept, so connections stay in the kernel's queue and no byte is ever
    // read.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    // On Linux a backlog of 0 still admits one completed connection. first_ takes that place, and
    // the next connection attempt stays pending until the sender gives up.
    acceptor_.listen(queue_full ? 0 : 16);
    if (queue_full) first_.connect(acceptor_.local_endpoint());
  }
  std::string address() const {
    return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
  }
  // Resets every connection it holds.
  void close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket first_;
};

// Bytes enough to fill the sender's largest send buffer and the
// collector's receive buffer, so that a plain write has to wait.
std::size_t more_than_socket_buffers() {
  // The third number in tcp_wmem is the largest send buffer; if the file cannot be opened, the
  // preset 4 MiB remains. With that value the result is 2 * 4 + 1 = 9 MiB.
  std::size_t low = 0, initial = 0, high = 4u << 20;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> low >> initial >> high;
  return 2 * high + (1u << 20);
}

TEST_F(AuditSinks, ASilentCollectorFailsTheDeliveryOnceItsTimeLimitPasses) {
  SilentCollector silent, full(true);
  // The limit applies to each delivery separately, so the three sinks take about 900 ms in turn.
  // As 300 is not a whole number of seconds, the error text gives it in milliseconds.
  context_->audit_delivery_timeout = std::chrono::milliseconds(300);
  struct Case {
    std::string config, text;
  };
  // Each case stalls at a different step. The kernel completes the first two connections, so TLS
  // waits for a handshake answer and the plain sink writes until the buffers are full. The third
  // never gets past connect, so its TLS setting plays no part.
  const Case cases[] = {
      {fmt::format(R"({{"address": "{}", "tls": true}})", silent.address()),
       "syslog delivery timed out after 300 ms (TLS handshake)"},
      {fmt::format(R"({{"address": "{}", "tls": false}})", silent.address()),
       "syslog delivery timed out after 300 ms (write)"},
      {fmt::format(R"({{"address": "{}", "tls": true}})", full.address()),
       "syslog delivery timed out after 300 ms (connect)"},
  };
  std::vector<Uuid> ids;
  for (const auto& c : cases) ids.push_back(sink("syslog", c.config));
  auto head = as(tenant_, [&](store::Tx& tx) { return store::read_audit_head_seq(tx, tenant_); });
  ASSERT_TRUE(head);
  // Few events, each large, so that the plain sink's batch outgrows the
  // socket buffers.
  constexpr int count = 20;
  // At 9 MiB this is 471,859 bytes for each of the 20 events; together with the framing and the
  // other fields they exceed the buffers.
  const std::string filler(more_than_socket_buffers() / count, 'x');
  ASSERT_NO_FATAL_FAILURE(events(count, boost::json::object{{"filler", filler}}));

  auto run =
      std::async(std::launch::async, [&] { return deliver_audit_sinks_now(*context_, tenant_); });
  // A generous bound: a delivery that waits for the collector for ever is
  // released by resetting its connections, and the test fails.
  const bool returned = run.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  if (!returned) {
    silent.close();
    full.close();
  }
  // EXPECT and not ASSERT, so that the result is still collected below and the run has finished
  // before the sinks are read.
  EXPECT_TRUE(returned);
  ASSERT_TRUE(run.get());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].config);
    EXPECT_EQ(state(ids[i]), fmt::format("{} {} attempted", *head, cases[i].text));
  }
}

TEST_F(AuditSinks, DeniedDestinationsAndBadConfigurationsAreRecordedOnTheSink) {
  SyslogReceiver receiver;
  // The check looks at the resolved address at each delivery, so any spelling of a loopback
  // address is covered.
  context_->egress_deny = {*api::IpNetwork::parse("127.0.0.0/8")};
  auto head = as(tenant_, [&](store::Tx& tx) { return store::read_audit_head_seq(tx, tenant_); });
  ASSERT_TRUE(head);
  const Uuid denied = sink("syslog", fmt::format(R"({{"address": "{}"}})", receiver.address()));
  const Uuid no_port = sink("syslog", R"({"address": "192.0.2.10"})");
  // This URL parses but has an empty host, which the delivery rejects before it looks up a port or
  // an address. The malformed and relative URLs further down fail in the parser, and its message
  // is stored unchanged.
  const Uuid no_host = sink("webhook", R"({"url": "file:///x"})");
  // The host as browsers read the URL: 0x7f.1 is 127.0.0.1.
  const Uuid other_form = sink("webhook", R"({"url": "http://0x7f.1:9/"})");
  const Uuid bad_host = sink("webhook", R"({"url": "http://exa mple/"})");
  const Uuid relative = sink("webhook", R"({"url": "/audit"})");
  events(1);
  ASSERT_TRUE(deliver_audit_sinks_now(*context_, tenant_));
  EXPECT_EQ(state(denied),
            fmt::format("{} 127.0.0.1 resolves to 127.0.0.1, which egress.deny forbids attempted",
                        *head));
  EXPECT_EQ(state(no_port), fmt::format("{} syslog address must be host:port attempted", *head));
  EXPECT_EQ(state(no_host), fmt::format("{} webhook URL without host attempted", *head));
  EXPECT_EQ(state(other_form),
            fmt::format("{} 127.0.0.1 resolves to 127.0.0.1, which egress.deny forbids attempted",
                        *head));
  EXPECT_EQ(state(bad_host),
            fmt::format("{} invalid domain character attempted", *head));
  EXPECT_EQ(state(relative), fmt::format("{} relative URL without a base attempted", *head));
  // The destination is checked before a socket is opened, so the denied collector sees no
  // connection at all.
  EXPECT_TRUE(receiver.connections().empty());
}

}  // namespace
}  // namespace td::controllers
