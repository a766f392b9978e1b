// The real `taldrin serve` under clients that dawdle or send what the
// store cannot hold: slow bodies cannot keep a correct sign-in or an
// agent's post out, heads, bodies and idle connections run out of time,
// NUL characters are bad input (and count against the sign-in throttle),
// secrets given with the wrong type are never quoted back, and an IPv6
// form of a denied IPv4 address is denied.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/encoding.hpp"
#include "testing/api_app.hpp"
#include "testing/served_program.hpp"
#include "testing/sign_in.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using namespace std::chrono_literals;

// A plain TCP connection to a loopback port, written and read by hand;
// from `source` (host order, 127.0.0.0/8 is all loopback) when given.
class Raw {
 public:
  explicit Raw(std::uint16_t port, std::uint32_t source = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (source != 0) {
      addr.sin_addr.s_addr = htonl(source);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    }
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  Raw(Raw&& other) noexcept : fd_(other.fd_), connected_(other.connected_) { other.fd_ = -1; }
  Raw(const Raw&) = delete;
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Whatever arrives until the server closes or `limit` passes; `closed`
  // says which.
  std::string read_until_closed(std::chrono::milliseconds limit, bool* closed = nullptr) const {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    if (closed) *closed = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The status line of the first of `connections` that the server answers
// (or closes) within `limit`; empty when none does.
std::string first_answer(const std::vector<Raw>& connections, std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  for (const auto& c : connections) fds.push_back({c.fd(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), static_cast<int>(limit.count())) <= 0) return {};
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    std::string text = connections[i].read_until_closed(5s);
    return text.substr(0, text.find("\r\n"));
  }
  return {};
}

// The loopback address of the i-th of many clients, none 127.0.0.1.
std::uint32_t client_address(int i) {
  return (std::uint32_t{127} << 24) | (std::uint32_t(1 + i / 250) << 8) |
         std::uint32_t(1 + i % 250);
}

std::string slow_body_head(std::string_view path) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n{{",
      path);
}

// "<status> <code> <detail>" of a problem answer.
std::string problem(const HttpReply& reply) {
  auto body = boost::json::parse(reply.body);
  return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
         std::string(body.at("detail").as_string());
}

class HostileClients : public ServedProgramTest {
 protected:
  std::string management_url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", management_, path);
  }
  HttpReply sign_in(std::string body) const {
    return http_fetch(management_url("/api/v1/auth/local/login"),
                      {.method = "POST",
                       .headers = {"Content-Type: application/json"},
                       .body = std::move(body)});
  }
  HttpReply correct_sign_in() const {
    return sign_in(fmt::format(R"({{"username":"{}","password":"{}"}})", ADMIN_NAME,
                               ADMIN_PASSWORD));
  }
};

// Every sign-in place held by a body that never comes (from addresses of
// their own): a newcomer takes the place of the slowest (answered 408), so
// the correct sign-in passes.
TEST_F(HostileClients, SlowSignInBodiesCannotKeepOutACorrectSignIn) {
  std::vector<Raw> slow;
  for (int i = 0; i < 65; ++i) {
    slow.emplace_back(management_, client_address(i));
    ASSERT_TRUE(slow.back().connected());
    ASSERT_TRUE(slow.back().send(slow_body_head("/api/v1/auth/local/login")));
  }
  // The 65th finds every place taken: one of the holders gives its up.
  EXPECT_EQ(first_answer(slow, 20s), "HTTP/1.1 408 Request Timeout");
  for (int i = 0; i < 3; ++i) {
    auto login = correct_sign_in();
    EXPECT_EQ(login.status, 204) << login.body;
  }
}

TEST_F(HostileClients, SlowAgentBodiesCannotKeepOutAnAgentsPost) {
  std::vector<Raw> slow;
  for (int i = 0; i < 257; ++i) {
    slow.emplace_back(agent_, client_address(i));
    ASSERT_TRUE(slow.back().connected());
    ASSERT_TRUE(slow.back().send(slow_body_head("/agent/v1/vector/enroll")));
  }
  EXPECT_EQ(first_answer(slow, 20s), "HTTP/1.1 408 Request Timeout");
  // Read whole, then refused for want of a credential: not "overloaded".
  auto beat = http_fetch(agent_url("/agent/v1/vector/heartbeat"),
                         {.method = "POST",
                          .headers = {"Content-Type: application/json"},
                          .body = std::string("[]")});
  EXPECT_EQ(beat.status, 401) << beat.body;
}

// One address whose bodies all keep up (faster than a place needs) holds
// an eighth of the agent listener's places at most: a real-sized agent
// report (115 KB, more than a body read without a place) from another
// address finds a place and is read whole, then refused for want of a
// credential, not "overloaded".
TEST_F(HostileClients, OneAddressKeepingUpCannotTakeEveryAgentPlace) {
  const std::uint32_t flooder = (std::uint32_t{127} << 24) | 2;
  std::vector<Raw> flood;
  for (int i = 0; i < 257; ++i) {
    flood.emplace_back(agent_, flooder);
    ASSERT_TRUE(flood.back().connected());
    ASSERT_TRUE(flood.back().send(
        "POST /agent/v1/vector/telemetry HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: 16777216\r\n\r\n"));
  }
  // About 200 KiB/s each, for as long as the test runs.
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    const std::string piece(4096, ' ');
    while (!stop) {
      for (const auto& f : flood) (void)f.send(piece);
      std::this_thread::sleep_for(20ms);
    }
  });
  // Once the places are taken, the flood's bodies past what it may hold
  // are refused.
  EXPECT_EQ(first_answer(flood, 20s), "HTTP/1.1 503 Service Unavailable");
  const auto report = http_fetch(agent_url("/agent/v1/vector/telemetry"),
                                 {.method = "POST",
                                  .headers = {"Content-Type: application/json"},
                                  .body = "[" + std::string(115'000, ' ') + "]"});
  stop = true;
  pump.join();
  EXPECT_EQ(report.status, 401) << report.body;
}

// The status line of each connection's answer, read until the server
// closes it (every request asks for that).
std::vector<std::string> status_lines(const std::vector<Raw>& connections) {
  std::vector<std::string> lines;
  for (const auto& c : connections) {
    std::string text = c.read_until_closed(60s);
    lines.push_back(text.substr(0, text.find("\r\n")));
  }
  return lines;
}

std::string whole_request(std::string_view path, std::string_view body,
                          std::string_view extra_headers = "") {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n{}"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      path, extra_headers, body.size(), body);
}

// Bodies may take a minute, so that the slow ones below end only when
// they lose their places.
class LongBodyTimes : public HostileClients {
 protected:
  std::string extra_config() const override { return "body_timeout = 60\n"; }
};

// With every place held by a body that never comes (each from an address
// of its own: one address holds an eighth of the places at most), a burst
// of clients half again as many as the places, each sending its body with
// its head, is served whole: none is refused for want of a place, none
// evicted.
TEST_F(LongBodyTimes, ABurstOfWholeBodiesIsServedWhileSlowBodiesHoldEveryPlace) {
  struct Case {
    std::string name;
    std::uint16_t port;
    std::string slow_path;
    int places;
    std::string request;
    std::string served;
  };
  const std::vector<Case> cases{
      {"sign-in", management_, "/api/v1/auth/local/login", 64,
       whole_request("/api/v1/auth/local/login",
                     fmt::format(R"({{"username":"{}","password":"{}"}})", ADMIN_NAME,
                                 ADMIN_PASSWORD)),
       "HTTP/1.1 204 No Content"},
      // Read whole, then refused for want of a credential.
      {"heartbeat", agent_, "/agent/v1/vector/enroll", 256,
       whole_request("/agent/v1/vector/heartbeat", "[]", "Authorization: Bearer nobody\r\n"),
       "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Raw> slow;
    for (int i = 0; i <= c.places; ++i) {
      slow.emplace_back(c.port, client_address(i));
      ASSERT_TRUE(slow.back().connected());
      ASSERT_TRUE(slow.back().send(slow_body_head(c.slow_path)));
    }
    // One more than the places: once one gives its place up, all are held.
    ASSERT_EQ(first_answer(slow, 20s), "HTTP/1.1 408 Request Timeout");
    std::vector<Raw> burst;
    for (int i = 0; i < c.places * 3 / 2; ++i) {
      burst.emplace_back(c.port);
      ASSERT_TRUE(burst.back().connected());
    }
    for (const auto& b : burst) ASSERT_TRUE(b.send(c.request));
    const auto lines = status_lines(burst);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], c.served) << i;
    // The slow holders kept their places: none was answered meanwhile
    // but the one evicted above.
    int answered = 0;
    for (const auto& s : slow) {
      pollfd p{s.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) ++answered;
    }
    EXPECT_EQ(answered, 1);
  }
}

TEST_F(HostileClients, NulInTextIsBadInputAndCountsAgainstTheThrottle) {
  const std::string nul_name = R"({"username":"a\u0000b","password":"x"})";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(problem(sign_in(nul_name)),
              "400 invalid_body username: invalid value: text with a NUL character (U+0000)");
  // Counted like five wrong passwords for that name.
  EXPECT_EQ(sign_in(nul_name).status, 429);

  AdminSession admin(management_);
  ASSERT_TRUE(admin.ok());
  for (std::string_view path :
       {"/api/v1/users?q=a%00b", "/api/v1/audit/events?action=x%00", "/api/v1/audit/events?actor_id=%00",
        "/api/v1/audit/events?object_kind=%00", "/api/v1/spec/history?path=a%00"}) {
    auto reply = admin.ask("GET", path);
    EXPECT_EQ(reply.status, 400) << path << ": " << reply.body;
    EXPECT_NE(reply.body.find("invalid_query"), std::string::npos) << path << ": " << reply.body;
  }
  for (auto [path, body] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"/api/v1/change-sets", R"({"title":"a\u0000"})"},
           {"/api/v1/service-accounts", R"({"name":"x\u0000y"})"}}) {
    auto reply = admin.ask("POST", path, std::string(body));
    EXPECT_EQ(reply.status, 400) << path << ": " << reply.body;
    EXPECT_NE(reply.body.find("invalid_body"), std::string::npos) << path << ": " << reply.body;
  }
  EXPECT_EQ(server_->output().find("ERROR"), std::string::npos) << server_->output();
}

// What the store cannot hold is refused where the request is read, never
// taken to the database: U+0000 in a path segment (a path rejection), and
// a runs cursor at an instant before the earliest the database stores.
TEST_F(HostileClients, NulInAPathAndCursorsTheStoreCannotHoldAreBadInput) {
  AdminSession admin(management_);
  ASSERT_TRUE(admin.ok());
  const std::string nul_refusal =
      "400 invalid_request Invalid URL: cannot read `{}`: invalid value: text with a NUL "
      "character (U+0000)";
  struct Case {
    std::string method;
    std::string path;
    std::string param;
  };
  const std::vector<Case> paths = {
      {"GET", "/api/v1/hosts/a%00b", "id"},
      {"PATCH", "/api/v1/hosts/a%00b", "id"},
      {"DELETE", "/api/v1/hosts/a%00b", "id"},
      {"GET", "/api/v1/connections/a%00b", "id"},
      {"PATCH", "/api/v1/connections/a%00b", "id"},
      {"DELETE", "/api/v1/connections/a%00b", "id"},
      {"GET", "/api/v1/connections/a%00b/runs", "id"},
      {"GET", "/api/v1/connections/a%00b/records", "id"},
      {"POST", "/api/v1/connections/a%00b/run", "id"},
      {"GET", "/api/v1/tests/a%00b/runs", "name"},
      {"GET", "/api/v1/tests/a%00b/history", "name"},
      {"GET", "/api/v1/targets/a%00b/runs", "name"},
      {"GET", "/api/v1/monitors/a%00b", "name"},
      {"GET", "/api/v1/monitors/a%00b/runs", "name"},
      {"POST", "/api/v1/monitors/a%00b/runs", "name"},
  };
  for (const auto& c : paths) {
    const bool with_body =
        c.method == "PATCH" || (c.method == "POST" && c.path.ends_with("/runs"));
    auto reply = admin.ask(c.method, c.path, with_body ? std::string("{}") : std::string());
    EXPECT_EQ(problem(reply), fmt::format(fmt::runtime(nul_refusal), c.param))
        << c.method << " " << c.path;
  }
  // Microseconds since 1970 and a run id, as the run lists write them: the
  // first instant the database holds passes, the one before it does not,
  // nor the earliest of the cursor's own range.
  const auto cursor = [](std::string_view micros) {
    std::string text = core::base64url_encode(
        fmt::format("{}/0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b", micros));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
  };
  for (std::string_view list :
       {"/api/v1/tests/web/runs", "/api/v1/monitors/web/runs", "/api/v1/suite-runs"}) {
    for (std::string_view micros : {"-210866803200000001", "-377705023201000000"}) {
      auto reply = admin.ask("GET", fmt::format("{}?cursor={}", list, cursor(micros)));
      EXPECT_EQ(problem(reply), "400 invalid_cursor invalid cursor") << list << " " << micros;
    }
    auto kept = admin.ask("GET", fmt::format("{}?cursor={}", list, cursor("-210866803200000000")));
    EXPECT_NE(kept.status, 400) << list << ": " << kept.body;
    EXPECT_LT(kept.status, 500) << list << ": " << kept.body;
  }
  EXPECT_EQ(server_->output().find("ERROR"), std::string::npos) << server_->output();
}

TEST_F(HostileClients, SecretsGivenWithTheWrongTypeAreNotQuoted) {
  constexpr std::string_view number = "12345678901234567890";
  auto login = sign_in(fmt::format(R"({{"username":"root","password":{}}})", number));
  EXPECT_EQ(login.status, 400);
  EXPECT_EQ(login.body.find(number), std::string::npos) << login.body;
  EXPECT_NE(login.body.find("password: invalid type"), std::string::npos) << login.body;

  AdminSession admin(management_);
  ASSERT_TRUE(admin.ok());
  // Secret values are written by a secret-admin: a service account of the
  // administrator's.
  const std::string bearer = appoint_service_account(admin, "keeper", "secret-admin").header;
  ASSERT_FALSE(bearer.empty());
  auto change_set = admin.ask("POST", "/api/v1/change-sets", R"({"title":"rotate"})");
  ASSERT_EQ(change_set.status, 201) << change_set.body;
  const auto id = boost::json::parse(change_set.body).at("id");
  const std::string change_set_id =
      id.is_string() ? std::string(id.as_string()) : std::to_string(id.as_int64());
  auto staged = http_fetch(management_url("/api/v1/change-sets/" + change_set_id + "/secrets/relay"),
                           {.method = "PUT",
                            .headers = {bearer, "Content-Type: application/json"},
                            .body = fmt::format(R"({{"value":{}}})", number)});
  EXPECT_EQ(staged.status, 400) << staged.body;
  EXPECT_EQ(staged.body.find(number), std::string::npos) << staged.body;

  for (auto [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/v1/audit/sinks",
            fmt::format(R"({{"kind":"webhook","config":{{"url":"https://198.51.100.8/"}},"credential":{}}})",
                        number)},
           {"POST", "/api/v1/connections",
            fmt::format(R"({{"name":"inv","kind":"inventory","credential":{}}})", number)},
           {"POST", "/api/v1/connections",
            fmt::format(R"({{"name":"inv","kind":"inventory","credential":"{}\u0000"}})", number)}}) {
    auto reply = admin.ask(method, path, body);
    EXPECT_EQ(reply.status, 400) << path << ": " << reply.body;
    EXPECT_EQ(reply.body.find(number), std::string::npos) << path << ": " << reply.body;
  }
}

// Every field of a request body whose name says it may hold a secret, as
// the API document lists them, is either one of the cases here or named as
// holding none; and no refusal of a case quotes the value given, whatever
// its type.
TEST_F(HostileClients, NoRefusalOfARecordHoldingASecretQuotesTheValue) {
  const std::regex secret_name("secret|token|password|key|credential", std::regex::icase);
  std::set<std::string> found;
  {
    std::ifstream in(std::string(TD_SOURCE_DIR) + "/docs/openapi.yaml");
    const auto document = boost::json::parse(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    const auto& schemas = document.at("components").at("schemas").as_object();
    // The objects of a record chosen by one of its members are named as
    // the record.
    std::map<std::string, std::string> chosen_in;
    for (const auto& [name, schema] : schemas)
      if (const auto* choice = schema.as_object().if_contains("discriminator"))
        if (const auto* mapping = choice->as_object().if_contains("mapping"))
          for (const auto& [_, ref] : mapping->as_object()) {
            const std::string_view text = ref.as_string();
            chosen_in.emplace(std::string(text.substr(text.rfind('/') + 1)), std::string(name));
          }
    // The schemas a request body names, and those they name in turn.
    std::vector<std::string> todo;
    std::function<void(const boost::json::value&)> refs = [&](const boost::json::value& v) {
      if (const auto* o = v.if_object()) {
        for (const auto& [key, member] : *o) {
          if (key == "$ref" && member.is_string()) {
            const std::string_view ref = member.get_string();
            todo.emplace_back(ref.substr(ref.rfind('/') + 1));
          } else {
            refs(member);
          }
        }
      } else if (const auto* a = v.if_array()) {
        for (const auto& item : *a) refs(item);
      }
    };
    for (const auto& [path, item] : document.at("paths").as_object())
      for (const auto& [method, operation] : item.as_object())
        if (const auto* o = operation.if_object(); o && o->contains("requestBody"))
          refs(o->at("requestBody"));
    std::set<std::string> seen;
    while (!todo.empty()) {
      const std::string name = todo.back();
      todo.pop_back();
      const auto* schema = schemas.if_contains(name);
      if (schema == nullptr || !seen.insert(name).second) continue;
      refs(*schema);
      if (const auto* properties = schema->as_object().if_contains("properties"))
        for (const auto& [property, _] : properties->as_object())
          if (std::regex_search(std::string(property), secret_name))
            found.insert((chosen_in.contains(name) ? chosen_in.at(name) : name) + "." +
                         std::string(property));
    }
  }
  // Named so, but no secret.
  const std::set<std::string> no_secret{
      "ChatRowWrite.key",          "ConnectionCreate.label_keys",
      "ConnectionUpdate.label_keys", "ExploreOpenRequest.secrets",  // names of secrets
      "FleetCheckinRequest.ack_token",  // the last action list the agent saw
      "InputRecord.key",           "LlmProviderWrite.api_key_set",
      "ModelApi.max_output_tokens", "OAuthClientRegistration.token_endpoint_auth_method",
      "SelectorRequirement.key",   "StartSuiteRunRequest.idempotency_key",
      "TelegrafEnrollRequest.tls_key"};  // a path on the host

  AdminSession admin(management_);
  ASSERT_TRUE(admin.ok());
  const auto made = [&](std::string_view path, std::string_view body) {
    auto reply = admin.ask("POST", path, std::string(body));
    EXPECT_EQ(reply.status, 201) << path << ": " << reply.body;
    return reply.status == 201 ? std::string(boost::json::parse(reply.body).at("id").as_string())
                               : std::string("none");
  };
  const std::string sink =
      made("/api/v1/audit/sinks",
           R"({"kind":"webhook","config":{"url":"https://198.51.100.8/"},"credential":"c"})");
  const std::string connection =
      made("/api/v1/connections", R"({"name":"inv","kind":"inventory","credential":"c"})");

  constexpr std::string_view number = "556677889900";
  struct Case {
    std::string field;  // schema.property
    std::string method, path;
    std::string body;   // @ where the value goes
    bool form = false;  // application/x-www-form-urlencoded
    std::uint16_t port = 0;  // 0: the management listener
  };
  const std::vector<Case> cases{
      {"AuditSinkCreate.credential", "POST", "/api/v1/audit/sinks",
       R"({"kind":"webhook","config":{"url":"https://198.51.100.8/"},"credential":@})"},
      {"AuditSinkUpdate.credential", "PATCH", "/api/v1/audit/sinks/" + sink, R"({"credential":@})"},
      {"ConnectionCreate.credential", "POST", "/api/v1/connections",
       R"({"name":"inv2","kind":"inventory","credential":@})"},
      {"ConnectionUpdate.credential", "PATCH", "/api/v1/connections/" + connection,
       R"({"credential":@})"},
      {"DiscoverRequest.credential", "POST", "/api/v1/connections/grafana-cloud/discover",
       R"({"credential":@})"},
      {"HttpAuth.password", "POST", "/api/v1/explore-sessions",
       R"({"start_url":"https://198.51.100.7/","browser":{"httpAuth":{"user":"u","password":@,)"
       R"("hosts":[]}}})"},
      {"FleetEnrollRequest.replace_token", "POST", "/api/fleet/agents/enroll",
       R"({"type":"PERMANENT","replace_token":@})", false, agent_},
      {"LlmProviderWrite.api_key", "PUT", "/api/v1/assistant/providers",
       R"({"items":[{"name":"p","kind":"openai-compatible","base_url":"https://198.51.100.9/v1",)"
       R"("api_key":@,"models":[]}]})"},
      {"LocalLogin.password", "POST", "/api/v1/auth/local/login",
       R"({"username":"root","password":@})"},
      // Another name: the refusals above count against the throttle.
      {"LocalLogin.password", "POST", "/api/v1/auth/directory/login",
       R"({"username":"someone","password":@})"},
      {"OAuthRevocation.token", "POST", "/oauth/revoke", "token=@", true},
      {"OAuthRevocation.client_secret", "POST", "/oauth/revoke",
       "token=x&client_id=00000000-0000-7000-8000-000000000000&client_secret=@", true},
      {"OAuthTokenRequest.refresh_token", "POST", "/oauth/token",
       "grant_type=refresh_token&client_id=00000000-0000-7000-8000-000000000000&refresh_token=@",
       true},
      {"OAuthTokenRequest.client_secret", "POST", "/oauth/token",
       "grant_type=refresh_token&client_id=00000000-0000-7000-8000-000000000000&refresh_token=x&"
       "client_secret=@",
       true},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) covered.insert(c.field);
  for (const auto& field : found)
    EXPECT_TRUE(covered.contains(field) || no_secret.contains(field))
        << field << " may hold a secret: add a case for it, or name it as holding none";

  // The value as each type a reader may refuse, and as text with what
  // text may not hold.
  const std::vector<std::string> json_forms{
      std::string(number), "-" + std::string(number), std::string(number) + ".5",
      "[" + std::string(number) + "]", R"({"k":)" + std::string(number) + "}",
      "\"" + std::string(number) + R"(\u0000")"};
  const std::vector<std::string> form_forms{std::string(number), std::string(number) + "%00",
                                            std::string(number) + "%ZZ"};
  for (const auto& c : cases) {
    for (const auto& value : c.form ? form_forms : json_forms) {
      SCOPED_TRACE(c.method + " " + c.path + " " + value);
      std::string body = c.body;
      body.replace(body.find('@'), 1, value);
      const auto port = c.port != 0 ? c.port : management_;
      auto reply = http_fetch(
          fmt::format("http://127.0.0.1:{}{}", port, c.path),
          {.method = c.method,
           .headers = {admin.who().cookie, admin.who().csrf,
                       c.form ? "Content-Type: application/x-www-form-urlencoded"
                              : "Content-Type: application/json"},
           .body = body});
      // The number itself reaches the record's reader.
      if (value == number && !c.form) {
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_NE(reply.body.find("invalid type"), std::string::npos) << reply.body;
      }
      EXPECT_GE(reply.status, 400) << reply.body;
      EXPECT_LT(reply.status, 500) << reply.body;
      EXPECT_EQ(reply.body.find(number), std::string::npos) << reply.body;
    }
  }
}

TEST_F(HostileClients, NatSixtyFourAndSixToFourFormsOfADeniedAddressAreDenied) {
  AdminSession admin(management_);
  ASSERT_TRUE(admin.ok());
  for (std::string_view address : {"[64:ff9b::7f00:1]:514", "[2002:7f00:1::1]:514",
                                   "[64:ff9b::a9fe:a9fe]:514", "[2002:a9fe:a9fe::]:514"}) {
    auto reply = admin.ask(
        "POST", "/api/v1/audit/sinks",
        fmt::format(R"({{"kind":"syslog","config":{{"address":"{}"}}}})", address));
    EXPECT_EQ(reply.status, 422) << address << ": " << reply.body;
    EXPECT_NE(reply.body.find("egress.denied"), std::string::npos) << address << ": " << reply.body;
  }
  auto allowed = admin.ask("POST", "/api/v1/audit/sinks",
                           R"({"kind":"syslog","config":{"address":"[64:ff9b::c633:6407]:514"}})");
  EXPECT_EQ(allowed.status, 201) << allowed.body;
}

// Short times, so that running out of them is quick to see.
class ShortTimes : public HostileClients {
 protected:
  std::string extra_config() const override {
    return "header_timeout = 1\nbody_timeout = 1\nidle_timeout = 2\nwrite_timeout = 1\n";
  }
};

TEST_F(ShortTimes, HeadsAndBodiesRunOutOfTime) {
  // A head that never ends, one dribbling a byte at a time, and a body
  // that never comes: each answered 408 and closed.
  Raw stuck(management_);
  ASSERT_TRUE(stuck.send("GET /api/v1/health/live HTTP/1.1\r\nHo"));
  Raw body(management_);
  ASSERT_TRUE(body.send(slow_body_head("/api/v1/auth/local/login")));
  bool closed = false;
  EXPECT_TRUE(stuck.read_until_closed(10s, &closed).starts_with("HTTP/1.1 408"));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(body.read_until_closed(10s, &closed).starts_with("HTTP/1.1 408"));
  EXPECT_TRUE(closed);

  Raw dribble(management_);
  const std::string head = "GET /api/v1/health/live HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " +
                           std::string(200, 'a');
  std::string answer;
  std::size_t sent = 0;
  // One byte, then wait up to 300 ms for the server's answer.
  for (; sent < head.size() && answer.empty(); ++sent) {
    if (!dribble.send(head.substr(sent, 1))) break;
    answer = dribble.read_until_closed(300ms, &closed);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer;
  EXPECT_LT(sent, head.size());
}

TEST_F(ShortTimes, IdleConnectionsAreClosed) {
  bool closed = false;
  Raw silent(management_);
  EXPECT_EQ(silent.read_until_closed(10s, &closed), "");
  EXPECT_TRUE(closed);

  // After an answer, the kept-alive connection is closed once idle.
  Raw kept(management_);
  ASSERT_TRUE(kept.send("GET /api/v1/health/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(kept.read_until_closed(10s, &closed).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(closed);

  // HTTP/2 with no stream open: GOAWAY, then the close.
  Raw h2(agent_);
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  preface += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // empty SETTINGS
  ASSERT_TRUE(h2.send(preface));
  const std::string frames = h2.read_until_closed(10s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(frames.find(std::string("\x07\x00\x00\x00\x00\x00", 6)), std::string::npos)
      << "no GOAWAY frame";
}

// An HTTP/2 client that asks for the web app's script on forty streams and
// keeps every stream's window shut: after the write time its streams are
// reset (CANCEL) and the connection ends with GOAWAY, instead of holding
// the answers for as long as the client likes.
TEST_F(ShortTimes, AnswersHeldUpByAShutWindowAreDropped) {
  Raw h2(management_);
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // SETTINGS: SETTINGS_INITIAL_WINDOW_SIZE 0.
  bytes += std::string("\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00", 15);
  // GET /_app/app.js from the static table and literals (no indexing),
  // on streams 1, 3, ...
  const std::string block = std::string("\x82\x86\x04\x0c/_app/app.js\x01\x09") + "127.0.0.1";
  for (std::uint32_t id = 1; id < 80; id += 2) {
    bytes += std::string("\x00\x00", 2) + static_cast<char>(block.size()) + "\x01\x05" +
             std::string(3, '\0') + static_cast<char>(id) + block;
  }
  ASSERT_TRUE(h2.send(bytes));
  bool closed = false;
  const std::string frames = h2.read_until_closed(20s, &closed);
  EXPECT_TRUE(closed);
  // RST_STREAM on stream 1 with CANCEL (8), and GOAWAY.
  EXPECT_NE(frames.find(std::string("\x00\x00\x04\x03\x00\x00\x00\x00\x01\x00\x00\x00\x08", 13)),
            std::string::npos)
      << "no reset of stream 1";
  EXPECT_NE(frames.find(std::string("\x07\x00\x00\x00\x00\x00", 6)), std::string::npos)
      << "no GOAWAY frame";
}

class ZeroTimes : public ProgramTest {};

TEST_F(ZeroTimes, AZeroConnectionSettingStopsServe) {
  auto db = migrated_database();
  write_server_config(free_loopback_port(), free_loopback_port(), {}, "header_timeout = 0\n");
  ASSERT_NO_FATAL_FAILURE(init_admin(db));
  auto served = run_on(db, {"serve"});
  EXPECT_NE(served.status, 0);
  EXPECT_NE((served.out + served.err).find("server.header_timeout must be at least 1"),
            std::string::npos)
      << served.out << served.err;
}

}  // namespace
}  // namespace td::taldrin
