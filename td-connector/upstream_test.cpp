// The client of the server's connector API: addressing, credentials,
// replies, and the peers it refuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "testing/kube_client.hpp"
#include "td-connector/upstream.hpp"
#include "testing/fake_http.hpp"
#include "testing/test_pki.hpp"

namespace td::connector {
namespace {

namespace json = boost::json;
using testing::Answer;
using testing::FakeHttpServer;

const core::Uuid kInstance = *core::Uuid::parse("0190a5c2-7f3e-7b4c-9a1d-2e3f4a5b6c7d");

// Throws when the client cannot be built, so that a broken setup ends the test with the error's
// text instead of a null pointer.
std::shared_ptr<UpstreamClient> client_for(const std::string& url,
                                           const std::optional<std::string>& ca = std::nullopt) {
  auto made = build_upstream_client(url, ca, std::nullopt);
  if (!made) throw std::runtime_error(error_text(made.error()));
  return *made;
}

// Runs each call that needs the credential before there is one, then enrolls on the same client to
// show that the enrollment token needs none.
TEST(Upstream, NothingIsSentBeforeEnrollment) {
  FakeHttpServer server;
  // Two trailing slashes must both go, or the target checked below would begin with more than one.
  auto client = client_for(server.url("//"));
  EXPECT_EQ(client->base_url(), server.url());
  EXPECT_FALSE(client->is_enrolled());
  const std::string not_enrolled = "the connector is not enrolled yet";
  EXPECT_EQ(client->post_json("/agent/v1/connector/report", json::object()).error().message,
            not_enrolled);
  EXPECT_EQ(client->get_path("/agent/v1/connector/workloads").error().message, not_enrolled);
  EXPECT_EQ(client->poll_sessions().error().message, not_enrolled);
  EXPECT_EQ(client->fetch_vector_config(kInstance).error().message, not_enrolled);
  EXPECT_EQ(client->forward_vector_post("heartbeat", kInstance, {}, "[]").error().message,
            not_enrolled);
  EXPECT_EQ(client->current_credential().error().message, not_enrolled);
  // The errors above came from the client itself: the server has seen no request at all.
  EXPECT_TRUE(server.requests().empty());

  server.set_answers({{201, R"({"token":"tdc_x"})", {{"Content-Type", "application/json"}}}});
  // The reply carries a token but the client does not store it; handing it to set_credential is
  // left to the caller.
  auto enrolled = client->post_enrollment("enroll-token", json::object{{"cluster", "prod"}});
  ASSERT_TRUE(enrolled) << error_text(enrolled.error());
  EXPECT_EQ(enrolled->status, 201);
  EXPECT_EQ(reply_json(*enrolled).at("token"), "tdc_x");
  const auto seen = server.requests();
  // Exactly one request: the refused calls were not queued up and sent after enrollment.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/agent/v1/connector/enroll") << "no doubled slash";
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer enroll-token");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "taldrin-connector/1.0.0-rc.9");
  EXPECT_EQ(seen[0].body, R"({"cluster":"prod"})");
}

// Covers the swap of a credential between two calls and the filter on a pod's headers, both read
// back from what the server received.
TEST(Upstream, CredentialAndForwardedHeaders) {
  FakeHttpServer server;
  server.set_answers({{202, ""}});
  auto client = client_for(server.url());
  client->set_credential("tdc_one");
  ASSERT_TRUE(client->is_enrolled());
  ASSERT_TRUE(client->get_path("/agent/v1/connector/workloads"));
  // Replaces the credential on a live client; the first request must show the old one and the
  // second the new one.
  client->set_credential("tdc_two");
  // Each header tests one branch of the filter: listed names with good values pass, a listed name
  // with 0x7F, one above the limit of 0x7E, is dropped, and the unlisted cookie is dropped. The
  // body holds bytes outside ASCII and must arrive unchanged.
  auto forwarded = client->forward_vector_post(
      "heartbeat", kInstance,
      {{"content-type", "application/json"},
       {"content-encoding", "zstd"},
       {"user-agent", "Vector/0.40"},
       {"x-taldrin-artifact", std::string("bad\x7F", 4)},
       {"x-taldrin-telemetry-version", "1"},
       {"cookie", "never"}},
      std::string("\x28\xB5\x2F\xFD", 4));
  ASSERT_TRUE(forwarded);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer tdc_one");
  const auto& post = seen[1];
  EXPECT_EQ(post.target, "/agent/v1/connector/vector/heartbeat");
  EXPECT_EQ(post.headers.at("authorization"), "Bearer tdc_two");
  EXPECT_EQ(post.headers.at("x-taldrin-instance"), kInstance.to_string());
  EXPECT_EQ(post.headers.at("content-encoding"), "zstd");
  EXPECT_EQ(post.headers.at("user-agent"), "Vector/0.40") << "the pod's own";
  EXPECT_EQ(post.headers.at("x-taldrin-telemetry-version"), "1");
  EXPECT_FALSE(post.headers.contains("x-taldrin-artifact")) << "a byte outside visible ASCII";
  EXPECT_FALSE(post.headers.contains("cookie"));
  EXPECT_EQ(post.body, std::string("\x28\xB5\x2F\xFD", 4));
}

TEST(Upstream, WhatCountsAsAnAnswerOfTheServer) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> type;
    bool answer;
  };
  // The rows sit on the edges of the rule: 200 and 299 close the range of good statuses whatever
  // the type, and "application/problem+jso" is one character short of the prefix. Outside 2xx the
  // status itself does not matter, only the type.
  const Case cases[] = {
      {200, std::nullopt, true},
      {299, "text/html", true},
      {404, "application/problem+json", true},
      {502, "application/problem+json; charset=utf-8", true},
      {502, "text/html", false},
      {401, "application/problem+jso", false},
      {503, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    UpstreamReply reply;
    reply.status = c.status;
    reply.content_type = c.type;
    EXPECT_EQ(is_answer(reply), c.answer);
  }
  FakeHttpServer server;
  // The 0x01 at the end of the type makes send_request leave content_type empty, while status and
  // body still come through.
  server.set_answers({{502, "<html/>", {{"Content-Type", "text/html\x01"}}}});
  auto client = client_for(server.url());
  client->set_credential("tdc");
  auto reply = client->get_path("/x");
  ASSERT_TRUE(reply) << "any status is a reply";
  EXPECT_EQ(reply->status, 502);
  EXPECT_FALSE(reply->content_type);
  // The body is HTML, so parsing gives null rather than an error.
  EXPECT_TRUE(reply_json(*reply).is_null());
}

// A listener whose queue is full: the kernel answers no further SYN, so
// a connection to it never comes up.
class FullListener {
 public:
  // Binds to loopback with port 0, so the kernel picks a free port and parallel runs do not
  // collide; getsockname then writes the chosen port into address, which the fillers connect to.
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no listener");
    port_ = ntohs(address.sin_port);
    // Nothing ever calls accept, so these connections stay in the queue of a listener opened with
    // backlog 0 and use up its room.
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, because a blocking connect would hang here as soon as the queue is full. The
      // result is ignored: a connection still in progress is expected.
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
      // The descriptors are kept open until the destructor, since closing them early could free
      // the queue.
      fillers_.push_back(filler);
    }
  }
  // A copy would close the same descriptors a second time.
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  ~FullListener() {
    for (const int filler : fillers_) ::close(filler);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// First checks the request builder without a network, then measures a real call against a peer
// that does not complete the connection.
TEST(UpstreamRequests, EveryCallHasTheConnectTimeOut) {
  for (auto timeout : {kRelayPostTimeout, kConfigFetchTimeout, kCallTimeout, kSessionPollTimeout}) {
    // The four time-outs differ, from 10 to 40 seconds, yet the connect time-out must be 10
    // seconds in each request.
    const auto request = upstream_http_request("GET", "https://td.example/agent/v1/x", timeout);
    EXPECT_EQ(request.connect_timeout, std::chrono::milliseconds(10'000));
    EXPECT_EQ(request.timeout, std::chrono::milliseconds(timeout));
  }

  // A server whose connection never comes up: the call ends at the connect
  // time-out, well before its own time-out of 30 seconds would.
  FullListener silent;
  // Plain http, so that the TCP connection is the only thing to wait for.
  auto client = client_for("http://127.0.0.1:" + std::to_string(silent.port()));
  // Without a credential get_path would fail at once and the time measured would prove nothing.
  client->set_credential("tdc");
  const auto started = std::chrono::steady_clock::now();
  auto reply = client->get_path("/agent/v1/connector/workloads");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply);
  const std::string& message = reply.error().message;
  // Only the start and end are compared, as the port and the elapsed time between them vary from
  // run to run.
  EXPECT_TRUE(message.starts_with("Failed to connect to 127.0.0.1 port ") &&
              message.ends_with(": Timeout was reached"))
      << message;
  // Had only the call's own time-out applied, the connection would have
  // been waited for that long.
  EXPECT_LT(took, kCallTimeout);
}

class UpstreamTls : public KubeTest {};

// Tries the same peer with three kinds of trust: none added, the wrong CA and the right CA. Only
// the last may get a reply.
TEST_F(UpstreamTls, RefusesAServerItCannotVerify) {
  // Any HTTPS peer will do: the stand-in API server with its own CA.
  kube_.set_hook([](const testing::KubeRequest&) -> std::optional<testing::KubeAnswer> {
    // The peer would answer 200 to anything, so a failed call can only come from the client's
    // side.
    return testing::KubeAnswer{200, "{}"};
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(kube_.port());
  auto untrusted = client_for(url);
  untrusted->set_credential("tdc");
  EXPECT_FALSE(untrusted->get_path("/agent/v1/connector/workloads"));

  testing::TestCa other("another CA");
  // A well-formed certificate of an unrelated CA: building the client succeeds, and the refusal
  // must come when the connection is made.
  std::ofstream(dir_ / "other.pem") << other.cert_pem();
  auto wrong_ca = client_for(url, (dir_ / "other.pem").string());
  wrong_ca->set_credential("tdc");
  EXPECT_FALSE(wrong_ca->get_path("/agent/v1/connector/workloads"));
  // The handshake failed before any request was sent, so the bearer credential did not leave the
  // client either.
  EXPECT_TRUE(kube_.requests().empty()) << "nothing reached the peer";

  std::ofstream(dir_ / "right.pem") << kube_.ca_pem();
  auto trusted = client_for(url, (dir_ / "right.pem").string());
  trusted->set_credential("tdc");
  // The counterpart to the refusals: with the right CA the same URL works, which shows that trust
  // was what stopped the other two.
  auto reply = trusted->get_path("/agent/v1/connector/workloads");
  ASSERT_TRUE(reply) << error_text(reply.error());
  EXPECT_EQ(reply->status, 200);
}

// Feeds build_tls_http_client each kind of bad file and checks the exact message, since that text
// is what tells an operator which file to mend.
TEST_F(UpstreamTls, RefusesBadTrustAndIdentityFiles) {
  std::ofstream(dir_ / "empty.pem") << "nothing here\n";
  std::ofstream(dir_ / "ca.pem") << kube_.ca_pem();
  // The certificate and key come from one issue and match. The key in other-key.pem comes from a
  // separate issue, so it is valid PEM but belongs to another certificate.
  const testing::Pem leaf = testing::TestCa("client CA").issue(testing::LeafOptions{});
  std::ofstream(dir_ / "cert.pem") << leaf.cert;
  std::ofstream(dir_ / "key.pem") << leaf.key;
  std::ofstream(dir_ / "other-key.pem") << testing::TestCa("x").issue(testing::LeafOptions{}).key;
  const auto p = [&](const char* name) { return (dir_ / name).string(); };
  // An empty optional means that the option is not given, and an empty message means that the
  // build must succeed.
  struct Case {
    const char* what;
    std::optional<std::string> ca, cert, key;
    std::string message;
    std::vector<std::string> causes;  // checked when the message is "reading {path}"
  };
  // A path that does not read carries the file reader's own cause.
  const Case cases[] = {
      {"CA file missing", p("none.pem"), {}, {}, "reading " + p("none.pem"), {"No such file or directory"}},
      {"CA path a directory", dir_.string(), {}, {}, "reading " + dir_.string(), {"Is a directory"}},
      {"CA file without a certificate", p("empty.pem"), {}, {}, p("empty.pem") + " holds no PEM certificate", {}},
      {"certificate without key", {}, p("cert.pem"), {}, "a client certificate needs both the certificate and the key", {}},
      {"certificate file missing", {}, p("none.pem"), p("key.pem"), "reading " + p("none.pem"), {"No such file or directory"}},
      {"certificate path a directory", {}, dir_.string(), p("key.pem"), "reading " + dir_.string(), {"Is a directory"}},
      {"key file missing", {}, p("cert.pem"), p("none.pem"), "reading " + p("none.pem"), {"No such file or directory"}},
      {"key path a directory", {}, p("cert.pem"), dir_.string(), "reading " + dir_.string(), {"Is a directory"}},
      {"key of another certificate", {}, p("cert.pem"), p("other-key.pem"), "the client certificate and key", {}},
      {"a good pair", p("ca.pem"), p("cert.pem"), p("key.pem"), "", {}},
  };
  // Each row breaks one thing only, so its message can have a single source. The last row sets all
  // three files and shows that good trust and a good identity work together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto built = build_tls_http_client(c.ca, c.cert, c.key);
    if (c.message.empty()) {
      EXPECT_TRUE(built) << error_text(built.error());
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message, c.message);
      // Other failures may carry the TLS library's own wording as the cause, so causes are
      // compared only for files that could not be read.
      if (c.message.starts_with("reading ")) {
        EXPECT_EQ(built.error().causes, c.causes);
      }
    }
  }
}

}  // namespace
}  // namespace td::connector
