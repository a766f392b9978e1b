// `taldrin serve` as an operator runs it: the built program against the
// test cluster (DATABASE_URL) on loopback ports, spoken to with libcurl
// over HTTP/1.1 and HTTP/2 with TLS, and with raw sockets for PROXY
// headers; stopped with SIGTERM.

#include "taldrin/serve.hpp"

#include <curl/curl.h>
#include <thread>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <regex>

#include "taldrin/data_dir.hpp"
#include "testing/answer_check.hpp"
#include "testing/server_process.hpp"
#include "testing/taldrin_program.hpp"
#include "testing/test_pki.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;

// ---------------------------------------------------------------- clients

struct Reply {
  // Stays at CURLE_OK only when the transfer itself succeeded. An HTTP error such as 404 is still
  // CURLE_OK, so tests look at `status` for the answer and at `code` for the connection.
  CURLcode code = CURLE_OK;
  // Remains 0 when no response arrived, so a failed transfer never compares equal to an expected
  // status.
  long status = 0;
  // One of libcurl's CURL_HTTP_VERSION_ constants, not a number such as 11 or 20.
  long http_version = 0;
  std::string body;
  // The header block as received, status line included and lines ending in CRLF; header_value
  // picks single values out of it.
  std::string headers;
  std::string certificate;  // the server certificate's subject, over TLS
};

// The libcurl callback for both body and headers; `out` decides which string grows. libcurl may
// deliver one answer in several pieces, so it appends rather than assigns. It must return the full
// byte count: any smaller number makes libcurl end the transfer with a write error.
std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The defaults give a plain HTTP/1.1 GET without extra headers, so a test names only what differs,
// as in {.method = "DELETE"}.
struct Fetch {
  bool h2 = false;
  // A non-empty value makes libcurl verify the server against this CA and also turns on collection
  // of the certificate details for Reply::certificate. Empty leaves both alone, which suits the
  // plain HTTP listeners.
  std::string ca_pem;
  bool decode = false;  // send Accept-Encoding and decode the answer
  std::string method = "GET";
  std::vector<std::string> headers;  // "name: value"
};

// Makes one request on a handle of its own, so no connection, TLS session or header carries over
// from an earlier call; the certificate test needs that to see a new handshake. A failed transfer
// does not fail the test here: it comes back in `code`, with check_answer left out.
Reply fetch(const std::string& url, const Fetch& how = {}) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30'000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The 2TLS setting offers HTTP/2 during the TLS handshake and falls back to HTTP/1.1 if the
  // server does not choose it. A successful transfer therefore does not prove HTTP/2, and tests
  // compare http_version as well.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   how.h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // This option both sends the request header and unpacks the body. The answer's Content-Encoding
  // header is kept as received, so a test can check for "gzip" there and still read plain text in
  // `body`.
  if (how.decode) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  // Only the method word of the request line changes; libcurl still handles the answer as that of
  // a GET and expects a body where the headers announce one.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, how.method.c_str());
  curl_slist* request_headers = nullptr;
  // The append copies the string and returns the head of the list, which starts as null. With no
  // headers the list stays null, which libcurl takes as no custom headers.
  for (const auto& h : how.headers) request_headers = curl_slist_append(request_headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, request_headers);
  // CURL_BLOB_COPY has libcurl take its own copy when the option is set. The cast is needed only
  // because the blob's data pointer is not const.
  curl_blob ca{const_cast<char*>(how.ca_pem.data()), how.ca_pem.size(), CURL_BLOB_COPY};
  if (!how.ca_pem.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    // Has to be set before the transfer, since the certificate details are gathered during the
    // handshake.
    curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  }
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // A decoded answer no longer holds the bytes its content coding names.
  if (r.code == CURLE_OK && !how.decode)
    check_answer({how.method, url, std::nullopt, r.status, r.headers, r.body});
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.http_version);
  // The list belongs to the handle and is gone after curl_easy_cleanup, so the subject is copied
  // into the reply before that.
  curl_certinfo* info = nullptr;
  if (!how.ca_pem.empty() && curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) == CURLE_OK &&
      info != nullptr && info->num_of_certs > 0) {
    // Entry 0 is the server's own certificate; any issuers sent with it follow. Its fields come as
    // "name:value" strings.
    for (curl_slist* s = info->certinfo[0]; s != nullptr; s = s->next) {
      std::string_view line(s->data);
      // "Subject:" is 8 characters long, so substr(8) leaves just the value. Tests search within
      // it rather than compare it whole.
      if (line.starts_with("Subject:")) r.certificate = std::string(line.substr(8));
    }
  }
  curl_easy_cleanup(c);
  // libcurl does not copy the header list, so it may be freed only once the transfer is over.
  curl_slist_free_all(request_headers);
  return r;
}

// A raw TCP connection to 127.0.0.1, for PROXY headers.
std::string talk(std::uint16_t port, const std::string& bytes) {
  // The socket works below HTTP so that bytes can precede the request line.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // When the connection fails the function returns an empty string, which makes the callers'
  // starts_with checks fail.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Reading goes on until the server closes the connection or an error occurs, so the
    // well-formed requests sent through here carry "Connection: close". With a connection kept
    // open, recv would go on waiting.
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A version 2 PROXY header for a TCP/IPv4 connection from 203.0.113.7:4242.
std::string proxy_header() {
  // The length is given because the signature has a zero byte in fifth place; built from the
  // literal alone, the string would end after 4 bytes.
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  // The last two bytes are the length of what follows, 12: two addresses of 4 bytes and two ports
  // of 2. The whole header is 28 bytes. Adding a field means changing this length too.
  h += std::string("\x21\x11\x00\x0c", 4);
  h += std::string("\xcb\x00\x71\x07", 4);  // source 203.0.113.7
  h += std::string("\x0a\x00\x00\x01", 4);  // destination 10.0.0.1
  h += std::string("\x10\x92\x01\xbb", 4);  // ports 4242 and 443
  return h;
}

// ---------------------------------------------------------------- server

class Serve : public ProgramTest {
 protected:
  // Starts `serve` on the test database with the configuration written so
  // far; returns once it logged `ready_line` (or ended).
  std::unique_ptr<ServerProcess> start(const TestDatabase& db, std::string_view ready_line,
                                       std::string log_filter = "info") {
    // The configuration must be written before this call. NO_COLOR is set because the tests search
    // the output for plain text.
    auto p = std::make_unique<ServerProcess>(
        TALDRIN_BINARY, std::vector<std::string>{"--config", config_.string(), "serve"},
        std::vector<std::string>{"DATABASE_URL=" + url_of(db), "NO_COLOR=1",
                                 "TALDRIN_LOG=" + log_filter});
    // EXPECT rather than ASSERT, because an ASSERT can only be used in a function returning void.
    // After a failure the process is still handed back, and its output is in the failure message.
    EXPECT_TRUE(p->started());
    EXPECT_TRUE(p->wait_for(ready_line)) << p->output();
    return p;
  }

  // Two listeners, plain HTTP, `extra` TOML inside [server].
  void write_server(std::uint16_t management, std::uint16_t agent, std::string_view extra = "") {
    check_served_listeners(management, agent);
    // `extra` follows the two addresses directly, so its keys still belong to [server]. Each call
    // writes the configuration anew; a server that is already running has logged its ready line by
    // then.
    write_config(fmt::format(
        "[server]\nmanagement_listen = \"127.0.0.1:{}\"\nagent_listen = \"127.0.0.1:{}\"\n{}",
        management, agent, extra));
  }

  // Only the scheme depends on `tls`; the CA that an https URL needs is passed separately through
  // Fetch::ca_pem.
  static std::string url(std::uint16_t port, std::string_view path, bool tls = false) {
    return fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", port, path);
  }
};

// Finds the first header of that name, in any letter case, at the start of the text or after a
// CRLF, so "type" does not match inside "content-type". "Allow: GET,HEAD" looked up as "allow"
// gives "GET,HEAD". A missing header gives an empty string, just as an empty value does; the
// metrics test uses this to show that no content coding was applied. The name goes into the
// pattern unescaped, so it must hold no regex characters.
std::string header_value(const std::string& headers, std::string_view name) {
  std::regex re(std::string("(^|\r\n)") + std::string(name) + ": ([^\r]*)", std::regex::icase);
  std::smatch m;
  // Group 1 is the line start, so the value is group 2.
  return std::regex_search(headers, m, re) ? m[2].str() : "";
}

// This test runs without `init`, so the database is migrated but no secret key is configured. That
// is the reason for the 503 from the readiness check further down, while liveness still answers
// 200.
TEST_F(Serve, AnswersTheRootEndpointsOverHttp11AndStopsOnSigterm) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  const auto agent = free_loopback_port();
  write_server(management, agent,
               fmt::format("metrics_listen = \"127.0.0.1:{}\"\n", free_loopback_port()));
  auto server = start(db, "metrics listener");

  auto live = fetch(url(management, "/api/v1/health/live"));
  ASSERT_EQ(live.code, CURLE_OK) << curl_easy_strerror(live.code);
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "");
  EXPECT_EQ(live.http_version, CURL_HTTP_VERSION_1_1);

  // Asking for gzip tests the content coding and the document at once: the header must still say
  // gzip, while the body is already unpacked for the JSON parser.
  auto version = fetch(url(management, "/api/v1/version"), {.decode = true});
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(header_value(version.headers, "content-encoding"), "gzip") << version.headers;
  auto v = boost::json::parse(version.body).as_object();
  EXPECT_EQ(v.at("version"), "1.0.0-rc.9");
  const std::string revision = TALDRIN_SOURCE_REVISION;
  // A build revision made up solely of zeros, such as "0000000", is expected to be reported as
  // "unknown". One other digit, as in "0a00000", is enough for the revision to be expected
  // unchanged.
  const std::string commit =
      revision.find_first_not_of('0') == std::string::npos ? "unknown" : revision;
  EXPECT_EQ(v.at("commit").as_string(), commit);
  // Only the major version is pinned, so any release of PostgreSQL 15 passes.
  EXPECT_TRUE(v.at("postgres").as_string().starts_with("15")) << version.body;
  EXPECT_EQ(v.at("database_mode"), "external");
  // JSON arrays compare element by element, so the order of the modules counts as well as their
  // names.
  EXPECT_EQ(v.at("modules"),
            boost::json::parse(
                R"(["telegraf","elastic-agent","taldrin-agent","vector","logstash","alloy"])"));

  // No deployment key: served, but not ready, the reason withheld from a
  // caller who is no platform administrator. The replica's controller does
  // not start, so it holds no shard.
  auto ready = fetch(url(management, "/api/v1/health/ready"));
  EXPECT_EQ(ready.status, 503);
  // The body is compared as text, so the order of the keys is part of what is checked.
  EXPECT_EQ(ready.body, R"({"ready":false,"shards":[],"checks":{"database":{"ok":true,"detail":null},)"
                        R"("secret_key":{"ok":false,"detail":null}}})");

  // The agent listener has no management routes.
  EXPECT_EQ(fetch(url(agent, "/api/v1/health/live")).status, 404);

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0) << server->output();
  // Taken after wait() so that the lines logged during shutdown are in it.
  const std::string out = server->output();
  for (const char* line :
       {"no secret key: the server is not ready until one is configured",
        "this replica takes no controller shard and no operation until its secret key check "
        "passes",
        "no TLS certificate configured: listeners serve plain HTTP", "management listener",
        "metrics listener", "shutting down: draining requests"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_NE(out.find(fmt::format("127.0.0.1:{}", management)), std::string::npos);
  // These two messages must be absent: the drain is expected to end with no request left and no
  // listener still holding on.
  EXPECT_EQ(out.find("a listener still holds the shutdown handle"), std::string::npos) << out;
  EXPECT_EQ(out.find("requests still running"), std::string::npos) << out;
}

// The three requests to the management listener come before the scrape, and each is made exactly
// once, because the scrape expects a count of 1 for each of them. Another request to the same
// route with the same method and status would break those lines.
TEST_F(Serve, RefusalsAreProblemDocumentsWithTheRequestIdAndTheMetricsListenerShowsRouteDurations) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  const auto agent = free_loopback_port();
  const auto metrics = free_loopback_port();
  write_server(management, agent, fmt::format("metrics_listen = \"127.0.0.1:{}\"\n", metrics));
  auto server = start(db, "metrics listener");

  // An id supplied by the caller has to come back unchanged in both the header and the body. The
  // DELETE below sends none and so gets one made by the server.
  const std::string id = "e2e-request.1";
  auto missing = fetch(url(management, "/api/v1/nothing"), {.headers = {"x-request-id: " + id}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            R"({"type":"about:blank","title":"Not Found","status":404,"code":"not_found",)"
            R"("detail":"endpoint not found","request_id":"e2e-request.1"})");
  EXPECT_EQ(header_value(missing.headers, "content-type"), "application/problem+json");
  EXPECT_EQ(header_value(missing.headers, "x-request-id"), id);

  auto not_allowed = fetch(url(management, "/api/v1/version"), {.method = "DELETE"});
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(header_value(not_allowed.headers, "allow"), "GET,HEAD");
  const std::string made_id = header_value(not_allowed.headers, "x-request-id");
  // 36 characters is the length of a UUID in text form: 32 digits and 4 hyphens. Only the length
  // is checked.
  EXPECT_EQ(made_id.size(), 36u) << not_allowed.headers;
  // The id from the header is built into the expected body, so the two must name the same request.
  EXPECT_EQ(not_allowed.body,
            R"({"type":"about:blank","title":"Method Not Allowed","status":405,)"
            R"("code":"method_not_allowed","detail":"Method Not Allowed","request_id":")" +
                made_id + R"("})");

  EXPECT_EQ(fetch(url(management, "/api/v1/health/live")).status, 200);

  // The scrape offers gzip on purpose: the empty Content-Encoding below shows that this listener
  // does not compress even when asked.
  auto scraped = fetch(url(metrics, "/metrics"), {.decode = true});
  EXPECT_EQ(scraped.status, 200);
  EXPECT_EQ(header_value(scraped.headers, "content-type"), "text/plain; version=0.0.4");
  EXPECT_EQ(header_value(scraped.headers, "content-encoding"), "");
  // The expected lines end in " 1" and a newline, so a count of 10 or 12 would not pass for 1. An
  // unknown path is counted under "unmatched" and not under the path that was asked for.
  for (
      const char* line :
      {"# TYPE taldrin_http_request_duration_seconds histogram\n",
       "taldrin_http_request_duration_seconds_count{route=\"/api/v1/health/live\",method=\"GET\",status=\"200\"} 1\n",
       "taldrin_http_request_duration_seconds_count{route=\"unmatched\",method=\"GET\",status=\"404\"} 1\n",
       "taldrin_http_request_duration_seconds_count{route=\"/api/v1/version\",method=\"DELETE\",status=\"405\"} 1\n"})
    EXPECT_NE(scraped.body.find(line), std::string::npos) << line << scraped.body;
  // The metrics listener has no layers: its own requests are not measured.
  EXPECT_EQ(scraped.body.find("route=\"/metrics\""), std::string::npos);
  EXPECT_EQ(fetch(url(metrics, "/api/v1/health/live")).status, 404);

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0) << server->output();
}

// `init` runs first, so the readiness check answers 200 here, unlike in the test that serves
// without a key.
TEST_F(Serve, ServesHttp2WithTlsAndAReplacedCertificateWithoutARestart) {
  auto db = migrated_database();
  ASSERT_EQ(run_on(db, {"init"}).status, 0);
  TestCa ca("serve test CA");
  const auto cert = dir_ / "tls" / "cert.pem";
  const auto key = dir_ / "tls" / "key.pem";
  // Both files get a fixed modification time after writing. The two installs use times 100 seconds
  // apart, so the second pair differs from the first in its times as well as its content, however
  // fast the test runs.
  auto install = [&](const Pem& pem, long mtime) {
    spit(cert, pem.cert);
    spit(key, pem.key);
    for (const auto& path : {cert, key}) {
      timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
  };
  install(ca.issue("first.test", 2), 1'700'000'000);
  const auto port = free_loopback_port();
  // Giving both listeners the same port makes them one, which logs "listening (management and
  // agents)" instead of a line for each.
  write_server(port, port,
               fmt::format("tls_cert = \"{}\"\ntls_key = \"{}\"\n", cert.string(), key.string()));
  auto server = start(db, "listening (management and agents)");

  // The client trusts the CA and not a particular certificate, so the same settings work before
  // and after the replacement.
  const Fetch h2{.h2 = true, .ca_pem = ca.cert_pem()};
  auto ready = fetch(url(port, "/api/v1/health/ready", true), h2);
  ASSERT_EQ(ready.code, CURLE_OK) << curl_easy_strerror(ready.code) << "\n" << server->output();
  EXPECT_EQ(ready.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_NE(ready.certificate.find("first.test"), std::string::npos) << ready.certificate;
  auto version = fetch(url(port, "/api/v1/version", true), h2);
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.http_version, CURL_HTTP_VERSION_2_0);
  // The same port also serves a client that does not offer HTTP/2; the version is settled per
  // connection.
  auto h1 = fetch(url(port, "/api/v1/health/live", true), {.ca_pem = ca.cert_pem()});
  EXPECT_EQ(h1.status, 200);
  EXPECT_EQ(h1.http_version, CURL_HTTP_VERSION_1_1);

  // The reload task looks every 30 seconds; its log line says when.
  install(ca.issue("second.test", 3), 1'700'000'100);
  ASSERT_TRUE(server->wait_for("server certificate reloaded")) << server->output();
  // A new handle means a new handshake, which is what shows the replaced certificate.
  auto after = fetch(url(port, "/api/v1/health/live", true), h2);
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.certificate.find("second.test"), std::string::npos) << after.certificate;

  // This test stops the server with SIGINT, the signal of Ctrl-C, which must end it with status 0
  // just as SIGTERM does.
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(), 0) << server->output();
}

// A client that comes back offers the session of its last connection, as
// the openssl client does with -sess_out and -sess_in: both listeners take
// it back, in TLS 1.3 and 1.2, with a client certificate and without,
// whether the agent listener requests client certificates or requires them.
TEST_F(Serve, BothListenersResumeTlsSessionsWithAndWithoutAClientCertificate) {
  auto db = migrated_database();
  ASSERT_EQ(run_on(db, {"init"}).status, 0);
  TestCa ca("resume test CA");
  const auto cert = dir_ / "tls" / "cert.pem";
  const auto key = dir_ / "tls" / "key.pem";
  const Pem server_pem = ca.issue("127.0.0.1", 2);
  spit(cert, server_pem.cert);
  spit(key, server_pem.key);
  const Pem agent = ca.issue("agent-1", 3);
  spit(dir_ / "agent.pem", agent.cert);
  spit(dir_ / "agent.key", agent.key);
  // "Connection: close" lets the server end the exchange. The client runs with -ign_eof and so
  // keeps reading after its input has run out. In TLS 1.3 the session ticket arrives only after
  // the handshake, so a client that left at once could have no session to save.
  spit(dir_ / "request.txt",
       "GET /api/v1/health/live HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // One connection of the openssl client; its standard output.
  auto connect = [&](std::uint16_t port, std::string_view version, bool certificate,
                     bool resume) {
    // Both connections of a pair use this one file: the first writes the session with -sess_out
    // and the second reads it with -sess_in. The next pair overwrites it, so the two calls must
    // stay next to each other.
    const std::string session = (dir_ / "session.pem").string();
    std::string command = fmt::format(
        "openssl s_client -connect 127.0.0.1:{} -{} -ign_eof -{} {}{} < {}", port, version,
        resume ? "sess_in" : "sess_out", session,
        certificate ? fmt::format(" -cert {} -key {}", (dir_ / "agent.pem").string(),
                                  (dir_ / "agent.key").string())
                    : std::string(),
        (dir_ / "request.txt").string());
    // Its exit status says nothing here: the server ends the connection
    // without a closing alert, which the client reports as an error.
    auto run = run_program(dir_, "/bin/sh", {"-c", command}, {});
    EXPECT_NE(run.out.find("CONNECTED"), std::string::npos) << command << "\n" << run.err;
    return run.out;
  };
  // Each setting gets a server of its own on fresh ports, stopped before the next one starts.
  for (std::string_view client_auth : {"request", "require"}) {
    const auto management = free_loopback_port();
    const auto agents = free_loopback_port();
    write_server(management, agents,
                 fmt::format("tls_cert = \"{}\"\ntls_key = \"{}\"\nagent_client_auth = \"{}\"\n",
                             cert.string(), key.string(), client_auth));
    auto server = start(db, "agent listener");
    for (auto [port, name] : {std::pair{management, "management"}, std::pair{agents, "agents"}}) {
      for (std::string_view version : {"tls1_3", "tls1_2"}) {
        for (bool certificate : {false, true}) {
          // The one combination with no session to resume: the agent listener requires a
          // certificate and the client has none. It is skipped, not tested for refusal. That
          // leaves 8 pairs of connections under "request" and 6 under "require".
          const bool refused = port == agents && client_auth == "require" && !certificate;
          SCOPED_TRACE(fmt::format("{} listener, client certificates {}, {}, {}", name,
                                   client_auth, version, certificate ? "with one" : "without"));
          if (refused) continue;
          const std::string first = connect(port, version, certificate, false);
          // The newline in front ties the match to the start of a line, and "TLSv1." covers both
          // 1.2 and 1.3.
          EXPECT_NE(first.find("\nNew, TLSv1."), std::string::npos) << first;
          // Any status will do, because the agent listener has no route for this path and does not
          // answer 200. What counts is that HTTP works over the connection, the resumed one
          // included.
          EXPECT_NE(first.find("HTTP/1.1 "), std::string::npos) << first;
          const std::string again = connect(port, version, certificate, true);
          EXPECT_NE(again.find("\nReused, TLSv1."), std::string::npos) << again;
          EXPECT_NE(again.find("HTTP/1.1 "), std::string::npos) << again;
        }
      }
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->output();
  }
}

TEST_F(Serve, APROXYHeaderIsHonouredOnlyFromTrustedNetworks) {
  auto db = migrated_database();
  const std::string request =
      "GET /api/v1/health/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  {
    const auto port = free_loopback_port();
    write_server(port, port, "agent_proxy_from = [\"127.0.0.0/8\"]\n");
    // The log level is raised for taldrin::serve because the client address is read from the log
    // further down.
    auto server = start(db, "listening (management and agents)", "info,taldrin::serve=debug");
    EXPECT_TRUE(talk(port, proxy_header() + request).starts_with("HTTP/1.1 200"))
        << server->output();
    // What the server takes for the client address shows where a broken
    // request is logged.
    EXPECT_TRUE(talk(port, proxy_header() + "NOT HTTP\r\n\r\n").starts_with("HTTP/1.1 400"));
    EXPECT_TRUE(server->wait_for("203.0.113.7:4242")) << server->output();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
  }
  {
    const auto port = free_loopback_port();
    write_server(port, port, "agent_proxy_from = [\"10.0.0.0/8\"]\n");
    auto server = start(db, "listening (management and agents)");
    EXPECT_TRUE(talk(port, proxy_header() + request).starts_with("HTTP/1.1 400"));
    // The same unlisted address is served normally as long as it sends no header.
    EXPECT_TRUE(talk(port, request).starts_with("HTTP/1.1 200"));
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
  }
}

// `management_proxy_from` names the proxies whose X-Forwarded-For is
// trusted; it plays no part in PROXY headers. A separate management
// listener reads none, in either version, from a listed address or an
// unlisted one: the header reaches HTTP, which refuses it. The agent
// listener beside it takes one from `agent_proxy_from`.
TEST_F(Serve, TheManagementListenerReadsNoPROXYHeaderWhateverTheListsHold) {
  auto db = migrated_database();
  const std::string request =
      "GET /api/v1/health/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The text form of the header, with the same addresses and ports as proxy_header().
  const std::string v1 = "PROXY TCP4 203.0.113.7 10.0.0.1 4242 443\r\n";
  for (const char* listed : {"127.0.0.0/8", "10.0.0.0/8"}) {
    SCOPED_TRACE(listed);
    const auto management = free_loopback_port();
    const auto agent = free_loopback_port();
    write_server(management, agent,
                 fmt::format("management_proxy_from = [\"{0}\"]\nagent_proxy_from = [\"{0}\"]\n",
                             listed));
    auto server = start(db, "agent listener");
    EXPECT_TRUE(talk(management, proxy_header() + request).starts_with("HTTP/1.1 400"));
    EXPECT_TRUE(talk(management, v1 + request).starts_with("HTTP/1.1 400"));
    EXPECT_TRUE(talk(management, request).starts_with("HTTP/1.1 200"));
    // (The agent listener has no management routes.)
    EXPECT_TRUE(talk(agent, proxy_header() + request)
                    .starts_with(listed == std::string_view("127.0.0.0/8") ? "HTTP/1.1 404"
                                                                            : "HTTP/1.1 400"));
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
  }
}

TEST_F(Serve, ASecondServeOnABusyPortFailsWithAClearError) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  write_server(management, free_loopback_port());
  auto first = start(db, "agent listener");
  // Rewrites the file the first server was started with, which has logged its ready line by now.
  // The management port stays and the agent port is new, so the management address is the one in
  // conflict.
  write_server(management, free_loopback_port());
  // Logging is off so that standard error holds the error message alone and can be compared whole.
  auto second = run_program(dir_, TALDRIN_BINARY, {"--config", config_.string(), "serve"},
                            {"DATABASE_URL=" + url_of(db), "NO_COLOR=1", "TALDRIN_LOG=off"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            fmt::format("Error: binding 127.0.0.1:{}: Address already in use\n", management));
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(Serve, ServesTheWebPageWithItsEntityTagAndKeepsBlobsUnderTheDataDirectory) {
  auto db = migrated_database();
  const auto port = free_loopback_port();
  write_server(port, free_loopback_port());
  auto server = start(db, "agent listener");
  // Read without waiting, so this line has to be logged before the agent listener's ready line.
  EXPECT_NE(server->output().find("blob store: directory"), std::string::npos) << server->output();
  EXPECT_TRUE(fs::is_directory(dir_ / "state" / "blobs"));

  auto page = fetch(url(port, "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(header_value(page.headers, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(header_value(page.headers, "cache-control"), "no-cache");
  EXPECT_NE(page.body.find("<title>taldrin</title>"), std::string::npos) << page.body;
  const std::string etag = header_value(page.headers, "etag");
  // 64 characters between two quotation marks. The quotes are part of the value, which is why it
  // goes into If-None-Match below as it stands.
  EXPECT_EQ(etag.size(), 66u) << page.headers;

  // The same document for the interface's other pages, over HTTP/1.1 and
  // with the answer a revalidating browser gets; an address that is no page
  // gets it too, as 404.
  auto route = fetch(url(port, "/login"));
  EXPECT_EQ(route.status, 200);
  EXPECT_EQ(route.body, page.body);
  EXPECT_EQ(header_value(route.headers, "etag"), etag);
  auto no_page = fetch(url(port, "/settings/tokens"));
  EXPECT_EQ(no_page.status, 404);
  EXPECT_EQ(no_page.body, page.body);
  auto unchanged = fetch(url(port, "/"), {.headers = {"If-None-Match: " + etag}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_EQ(header_value(unchanged.headers, "etag"), etag);
  auto changed = fetch(url(port, "/"), {.headers = {"If-None-Match: \"stale\""}});
  EXPECT_EQ(changed.status, 200);

  // Stored codings: brotli as stored, gzip decoded by the client.
  auto br = fetch(url(port, "/"), {.headers = {"Accept-Encoding: br"}});
  // The header is set by hand here, so libcurl does not decode the answer and `body` holds the
  // brotli bytes. That is why it must differ from the page, while the gzip answer below, decoded
  // by libcurl, must equal it.
  EXPECT_EQ(header_value(br.headers, "content-encoding"), "br");
  EXPECT_EQ(header_value(br.headers, "vary"), "accept-encoding");
  EXPECT_NE(br.body, page.body);
  auto gz = fetch(url(port, "/"), {.decode = true});
  EXPECT_EQ(header_value(gz.headers, "content-encoding"), "gzip");
  EXPECT_EQ(gz.body, page.body);

  auto asset = fetch(url(port, "/_app/immutable/gone.js"));
  // A missing asset gets a short text instead of the web page, and no-store keeps caches from
  // holding on to the 404.
  EXPECT_EQ(asset.status, 404);
  EXPECT_EQ(asset.body, "UI asset not found");
  EXPECT_EQ(header_value(asset.headers, "cache-control"), "no-store");
  // Under /api an unknown address gets a problem document, not the page that other unknown
  // addresses get.
  auto api = fetch(url(port, "/api"));
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(header_value(api.headers, "content-type"), "application/problem+json");

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0) << server->output();
}

TEST_F(Serve, ABlobStoreThatCannotBeBuiltStopsServe) {
  auto db = migrated_database();
  spit(dir_ / "not-a-dir", "x");
  struct Case {
    std::string toml;
    std::string error;
  };
  // The backend name is case-sensitive: "S3" is unknown, while "s3" is known but lacks its table.
  // The last case names a regular file where a directory is needed.
  const std::vector<Case> cases = {
      {"[blobs]\nbackend = \"S3\"\n", "Error: unknown blobs.backend S3\n"},
      {"[blobs]\nbackend = \"s3\"\n", "Error: blobs.backend = s3 needs [blobs.s3]\n"},
      {fmt::format("[blobs]\ndir = \"{}\"\n", (dir_ / "not-a-dir").string()),
       // The operating system's error is the cause.
       fmt::format("Error: blobs.dir {}\n\nCaused by:\n    Not a directory\n",
                   (dir_ / "not-a-dir").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    // The case's text opens a [blobs] table of its own, so it has to come after the [server] keys.
    write_config(fmt::format(
        "[server]\nmanagement_listen = \"127.0.0.1:{}\"\nagent_listen = \"127.0.0.1:{}\"\n{}",
        free_loopback_port(), free_loopback_port(), c.toml));
    // Runs the program to its end, which fits here because serve is expected to stop by itself.
    auto run = run_on(db, {"serve"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.error);
  }
}

// OpenID Connect on, with a client secret file that does not read or is
// not UTF-8: serve stops with the read error before it listens.
TEST_F(Serve, AnOidcClientSecretThatDoesNotReadStopsServeBeforeItListens) {
  auto db = migrated_database();
  std::filesystem::create_directories(dir_ / "secret-dir");
  // The byte 0xe9 would begin a three-byte sequence in UTF-8, but a newline follows it, so the
  // file is not valid UTF-8.
  spit(dir_ / "latin1", "caf\xe9\n");
  spit(dir_ / "unreadable", "the-secret\n");
  const std::string unreadable = (dir_ / "unreadable").string();
  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {
      {(dir_ / "secret-dir").string(),
       fmt::format("Error: reading {}: Is a directory\n", (dir_ / "secret-dir").string())},
      {(dir_ / "latin1").string(),
       fmt::format("Error: reading {}: stream did not contain valid UTF-8\n",
                   (dir_ / "latin1").string())},
      {(dir_ / "missing").string(),
       fmt::format("Error: reading {}: No such file or directory\n", (dir_ / "missing").string())},
  };
  // Without the right to read it (root reads every file).
  if (::geteuid() != 0) {
    // The mode is changed after the file has been written, as it takes away the owner's write
    // permission too.
    std::filesystem::permissions(unreadable, std::filesystem::perms::none);
    cases.push_back({unreadable, fmt::format("Error: reading {}: Permission denied\n", unreadable)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::uint16_t management = free_loopback_port();
    write_config(fmt::format(
        "[server]\nmanagement_listen = \"127.0.0.1:{}\"\nagent_listen = \"127.0.0.1:{}\"\n"
        "[auth]\noidc_issuer = \"https://idp.example\"\noidc_client_id = \"taldrin\"\n"
        "oidc_client_secret_file = \"{}\"\n",
        management, free_loopback_port(), c.path));
    auto run = run_on(db, {"serve"});
    EXPECT_EQ(run.status, 1);
    // Compares the whole of standard error, so a line logged there before the failure would fail
    // the test as well.
    EXPECT_EQ(run.err, c.error);
  }
  // Without the client id nothing of it is read: the same directory serves.
  write_config(fmt::format(
      "[server]\nmanagement_listen = \"127.0.0.1:{}\"\nagent_listen = \"127.0.0.1:{}\"\n"
      "[auth]\noidc_issuer = \"https://idp.example\"\noidc_client_secret_file = \"{}\"\n",
      free_loopback_port(), free_loopback_port(), (dir_ / "secret-dir").string()));
  auto served = start(db, "agent listener");
  served->signal(SIGTERM);
  EXPECT_EQ(served->wait(), 0) << served->output();
}

// ---------------------------------------------------------------- pieces

TEST(InstanceId, IsTheHostAndEightFreshHexDigits) {
  // The group takes everything up to the last hyphen before the 8 digits, so a host with a hyphen
  // of its own, such as "db-7", comes out whole.
  const std::regex form("([^ ]+)-[0-9a-f]{8}");
  std::smatch m;
  const std::string a = make_instance_id("db-7");
  ASSERT_TRUE(std::regex_match(a, m, form)) << a;
  EXPECT_EQ(m[1], "db-7");
  EXPECT_TRUE(make_instance_id(std::nullopt).starts_with("replica-"));
  // The bytes 0xff and 0xfe never occur in UTF-8, so this name counts as unusable and "replica"
  // takes its place.
  EXPECT_TRUE(make_instance_id(std::string_view("\xff\xfe")).starts_with("replica-"));
  // Same host, two calls: the random digits alone must make the names differ.
  EXPECT_NE(make_instance_id("h"), make_instance_id("h"));
}

TEST(DataDir, TheFirstDirectoryThePostgresUserCannotSearchIsNamed) {
  // The process id keeps runs at the same time out of each other's directories.
  const fs::path root = fs::temp_directory_path() / ("td-data-dir-" + std::to_string(::getpid()));
  fs::create_directories(root / "open" / "inner");
  fs::create_directories(root / "owner_only" / "inner");
  fs::create_directories(root / "group_only" / "inner");
  // The modes are set explicitly because create_directories applies the umask, which could take
  // away the very bits under test.
  fs::permissions(root / "open", fs::perms(0755));
  fs::permissions(root / "owner_only", fs::perms(0700));
  fs::permissions(root / "group_only", fs::perms(0710));
  const uid_t me = ::getuid();
  const gid_t my_group = ::getgid();
  // A user id different from the owner's, so access depends on the group and other bits. No such
  // account has to exist, as the id is only passed as a number.
  const uid_t other = me + 4242;
  struct Case {
    fs::path data_dir;
    uid_t uid;
    std::vector<gid_t> groups;
    // The directory expected to be named, or nothing when the user can reach the data directory.
    std::optional<fs::path> blocked;
  };
  // What counts is the search bit that applies to the user. With 0755 a stranger passes; with 0700
  // only the owner does. With 0710 the same stranger passes once `my_group` is among the groups
  // and is stopped without it.
  const Case cases[] = {
      {root / "open" / "inner" / "state", other, {}, std::nullopt},
      {root / "owner_only" / "inner" / "state", other, {}, root / "owner_only"},
      {root / "owner_only" / "inner" / "state", me, {}, std::nullopt},
      {root / "group_only" / "inner" / "state", other, {my_group}, std::nullopt},
      {root / "group_only" / "inner" / "state", other, {}, root / "group_only"},
      // Directories that do not exist yet are created by the start itself.
      {root / "open" / "missing" / "deeper" / "state", other, {}, std::nullopt},
      // The data directory itself is handed to the user by the start.
      {root / "owner_only", other, {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_unreachable_directory(c.data_dir, c.uid, c.groups), c.blocked) << c.data_dir;
  fs::remove_all(root);
}

TEST_F(Serve, InitAsRootNamesTheDirectoryThePostgresUserCannotEnter) {
  // Only root can set up a directory it owns and then start PostgreSQL as another user, so the
  // test is skipped elsewhere.
  if (::geteuid() != 0 || ::getpwnam("taldrin-pg") == nullptr)
    GTEST_SKIP() << "needs root and taldrin-pg";
  const fs::path locked = dir_ / "locked";
  fs::create_directories(locked);
  // Owned by root with mode 0700, so taldrin-pg cannot search it. The data directory below it does
  // not exist yet, and the error has to name this parent.
  fs::permissions(locked, fs::perms(0700));
  spit(config_, fmt::format("[database]\ndata_dir = \"{}\"\n[secrets]\nkey_file = \"{}\"\n",
                            (locked / "state").string(), key_file_.string()));
  auto r = run({"init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fmt::format(
                "the PostgreSQL user taldrin-pg cannot enter {}, which holds database.data_dir",
                locked.string())),
            std::string::npos)
      << r.err;
  // The message also has to carry the command that opens the directory to the user.
  EXPECT_NE(r.err.find(fmt::format("chmod o+x {}", locked.string())), std::string::npos) << r.err;
}

}  // namespace
}  // namespace td::taldrin
