/*
 * Checks the settings reader and the enrollment client through their public functions. The
 * settings tests feed in a map instead of the real environment, starting from the smallest set of
 * variables that is accepted and adding or removing some per case. The enrollment tests run
 * against a local fake HTTP server and a fresh temporary directory, with the pause between
 * attempts replaced by a hook that records it. That hook also lets a test change files or release
 * a held answer between two attempts, so retries are tested without real waiting.
 */
#include "td-connector/runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "testing/fake_http.hpp"

namespace td::connector {

// GoogleTest finds this through the namespace of its argument, so it stands outside the unnamed
// namespace below. A failed comparison then prints an error as "message" <- "cause" instead of raw
// bytes.
void PrintTo(const ConnectorError& e, std::ostream* os) {
  *os << '"' << e.message << '"';
  for (const auto& cause : e.causes) *os << " <- \"" << cause << '"';
}

namespace {

namespace fs = std::filesystem;
using td::testing::Answer;
using td::testing::FakeHttpServer;
using td::testing::SeenRequest;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Settings

using Env = std::map<std::string, std::string>;

// The map is captured by copy, so the returned function stays usable when its argument was a
// temporary, as with the results of with().
EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The smallest environment the reader accepts. Tests for a missing variable erase or empty an
// entry in a copy of it.
const Env kRequired = {{"TALDRIN_AGENT_URL", "https://agents.example:8443"},
                       {"TALDRIN_CLUSTER", "prod-eu"},
                       {"POD_NAME", "taldrin-connector-0"},
                       {"TALDRIN_CONNECTOR_URL", "http://taldrin-connector.obs:8080"}};

// Takes env by value, so the shared constant is never changed. An entry in `more` replaces one of
// the same name.
Env with(Env env, const Env& more) {
  for (const auto& [k, v] : more) env[k] = v;
  return env;
}

ConnectorSettings read_ok(const Env& env) {
  auto s = read_connector_settings(lookup(env));
  // ASSERT macros work only in functions returning void, so an unexpected failure is thrown;
  // GoogleTest reports the exception as a failure of the running test.
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*s);
}

// Pins the default of each setting, so that a changed default shows up here and not first in a
// deployment.
TEST(ConnectorSettings, DefaultsWithOnlyTheRequiredVariables) {
  const auto s = read_ok(kRequired);
  EXPECT_EQ(s.cache_secret, "taldrin-connector-cache");
  EXPECT_EQ(s.agent_url, "https://agents.example:8443");
  EXPECT_FALSE(s.enrollment_token);
  EXPECT_EQ(s.cluster, "prod-eu");
  EXPECT_EQ(s.pod_name, "taldrin-connector-0");
  EXPECT_TRUE(s.approved_workloads.empty());
  EXPECT_EQ(s.lease, "taldrin-connector");
  EXPECT_FALSE(s.restart_pods);
  EXPECT_EQ(s.listen, (SocketAddress{"0.0.0.0", 8080, false, 0}));
  EXPECT_FALSE(s.ca_cert);
  EXPECT_FALSE(s.tls);
  EXPECT_EQ(s.server_image, "");
  EXPECT_EQ(s.vector_service_account, "");
  EXPECT_EQ(s.connector_url, "http://taldrin-connector.obs:8080");
  EXPECT_EQ(s.vector_label, (Label{"taldrin.io/connector", "taldrin-connector"}));
  EXPECT_FALSE(s.run_as_user);
  EXPECT_TRUE(s.image_pull_secrets.empty());
  EXPECT_TRUE(s.workload_images.empty());
  // Not empty even by default, because the reader adds the name of the cache Secret itself.
  EXPECT_EQ(s.protected_secrets, (std::set<std::string>{"taldrin-connector-cache"}));
  EXPECT_FALSE(s.openshift);
  EXPECT_FALSE(s.route_annotations);
  EXPECT_FALSE(s.workload_pod_labels);
  EXPECT_FALSE(s.pod_monitors);
}

// Sets the optional variables together, with values that also exercise the parsing: blanks and
// repeats in lists, a second "=" in the label, a plus sign before the user.
TEST(ConnectorSettings, EveryVariableSet) {
  const auto s = read_ok(with(
      kRequired, {
                     {"TALDRIN_CACHE_SECRET", "my-cache"},
                     {"TALDRIN_ENROLLMENT_TOKEN", "enr-123"},
                     {"TALDRIN_APPROVED_WORKLOADS", " a, ,b,a "},
                     {"TALDRIN_LEASE", "my-lease"},
                     {"TALDRIN_RESTART_PODS", "true"},
                     {"TALDRIN_LISTEN", "[::1]:9090"},
                     {"TALDRIN_CA_CERT", "/ca.pem"},
                     {"TALDRIN_TLS_CERT", "/tls.crt"},
                     {"TALDRIN_TLS_KEY", "/tls.key"},
                     {"TALDRIN_SERVER_IMAGE", "registry/taldrin:1"},
                     {"TALDRIN_VECTOR_SERVICE_ACCOUNT", "vector"},
                     {"TALDRIN_VECTOR_LABEL", "app=vector=yes"},
                     {"TALDRIN_RUN_AS_USER", "+1000"},
                     {"TALDRIN_IMAGE_PULL_SECRETS", "pull-b, pull-a,pull-b"},
                     {"TALDRIN_WORKLOAD_IMAGES", "vector:0.40 ,\tvector:0.41"},
                     {"TALDRIN_PROTECTED_SECRETS", "keep-me"},
                     {"TALDRIN_PLATFORM", "openshift"},
                     {"TALDRIN_ROUTE_ANNOTATIONS", R"({"haproxy.router/timeout":"60s","a":"b"})"},
                     {"TALDRIN_WORKLOAD_POD_LABELS", R"({"team":"obs"})"},
                     {"TALDRIN_POD_MONITORS", "true"},
                 }));
  EXPECT_EQ(s.cache_secret, "my-cache");
  ASSERT_TRUE(s.enrollment_token);
  EXPECT_EQ(s.enrollment_token->view(), "enr-123");
  // " a, ,b,a " loses its blanks, its empty entry and the repeated "a".
  EXPECT_EQ(s.approved_workloads, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(s.lease, "my-lease");
  EXPECT_TRUE(s.restart_pods);
  EXPECT_EQ(s.listen, (SocketAddress{"::1", 9090, true, 0}));
  EXPECT_EQ(s.ca_cert, "/ca.pem");
  // Comparing an optional with a plain value also fails when the optional is empty, so no separate
  // test for presence is needed.
  EXPECT_EQ(s.tls, (TlsFiles{"/tls.crt", "/tls.key"}));
  EXPECT_EQ(s.server_image, "registry/taldrin:1");
  EXPECT_EQ(s.vector_service_account, "vector");
  // The split is at the first "=", so the second one stays in the value.
  EXPECT_EQ(s.vector_label, (Label{"app", "vector=yes"}));
  EXPECT_EQ(s.run_as_user, 1000);
  // Lists keep their order and repeats; sets collapse them.
  EXPECT_EQ(s.image_pull_secrets, (std::vector<std::string>{"pull-b", "pull-a", "pull-b"}));
  EXPECT_EQ(s.workload_images, (std::vector<std::string>{"vector:0.40", "vector:0.41"}));
  // The pull Secrets are the connector's too: no Workload mounts them.
  EXPECT_EQ(s.protected_secrets,
            (std::set<std::string>{"keep-me", "my-cache", "pull-a", "pull-b"}));
  EXPECT_TRUE(s.openshift);
  EXPECT_EQ(s.route_annotations,
            (std::map<std::string, std::string>{{"haproxy.router/timeout", "60s"}, {"a", "b"}}));
  EXPECT_EQ(s.workload_pod_labels, (std::map<std::string, std::string>{{"team", "obs"}}));
  EXPECT_TRUE(s.pod_monitors);
}

// Checks which variable is named when several are missing; this depends on the reading order in
// read_connector_settings.
TEST(ConnectorSettings, RequiredVariablesInOrder) {
  // Each row removes (or empties) variables; the first missing one in
  // reading order is named.
  struct Case {
    std::vector<std::string> unset;
    std::optional<std::string> empty;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"TALDRIN_AGENT_URL", "TALDRIN_CLUSTER", "POD_NAME", "TALDRIN_CONNECTOR_URL"},
       std::nullopt,
       "TALDRIN_AGENT_URL is not set"},
      {{}, "TALDRIN_AGENT_URL", "TALDRIN_AGENT_URL is not set"},
      {{"TALDRIN_CLUSTER", "TALDRIN_CONNECTOR_URL"}, std::nullopt, "TALDRIN_CLUSTER is not set"},
      {{}, "POD_NAME", "POD_NAME is not set"},
      {{"TALDRIN_CONNECTOR_URL"}, std::nullopt, "TALDRIN_CONNECTOR_URL is not set"},
  };
  for (const auto& c : cases) {
    Env env = kRequired;
    // Erasing a variable and setting it to "" are separate columns, to show that both count as
    // unset.
    for (const auto& name : c.unset) env.erase(name);
    if (c.empty) env[*c.empty] = "";
    auto s = read_connector_settings(lookup(env));
    ASSERT_FALSE(s) << c.message;
    // Compares the whole error, so an unexpected cause would fail the row too.
    EXPECT_EQ(s.error(), (ConnectorError{c.message, {}}));
  }
  // Text that is not UTF-8 counts as unset.
  auto s = read_connector_settings(lookup(with(kRequired, {{"TALDRIN_CLUSTER", "\xff"}})));
  // The byte 0xff never occurs in UTF-8, so the required variable is reported as missing although
  // it has a value.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "TALDRIN_CLUSTER is not set");
  // 0xc3 opens a two-byte sequence that is cut off here. For an optional variable this leads to
  // the default, not to an error.
  EXPECT_EQ(read_ok(with(kRequired, {{"TALDRIN_LEASE", "l\xc3"}})).lease, "taldrin-connector");
}

// Runs the address parser by way of the settings, so the wrapping of its message under
// "TALDRIN_LISTEN" is checked along with it.
TEST(ConnectorSettings, ListenAddress) {
  struct Case {
    std::string text;
    // nullopt marks a text that must be refused.
    std::optional<SocketAddress> address;
  };
  // The rows mark the limits of the syntax. "065535" passes because the value of the port is
  // limited, not its digits, while 65536, a sign or a trailing space fails. "::1:8080" fails
  // because without brackets the text is cut at its first colon, which leaves an empty host.
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", SocketAddress{"127.0.0.1", 8080, false, 0}},
      {"0.0.0.0:0", SocketAddress{"0.0.0.0", 0, false, 0}},
      {"10.0.0.1:065535", SocketAddress{"10.0.0.1", 65535, false, 0}},
      {"[::]:8080", SocketAddress{"::", 8080, true, 0}},
      {"[2001:DB8::1]:443", SocketAddress{"2001:db8::1", 443, true, 0}},
      {"[fe80::1%3]:80", SocketAddress{"fe80::1", 80, true, 3}},
      {"[::ffff:1.2.3.4]:1", SocketAddress{"::ffff:1.2.3.4", 1, true, 0}},
      {"localhost:8080", std::nullopt},
      {"connector.svc:80", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:80 ", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"127.0.1:80", std::nullopt},
      {"::1:8080", std::nullopt},
      {"[::1]8080", std::nullopt},
      {"[::1]", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"[1.2.3.4]:80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = read_connector_settings(lookup(with(kRequired, {{"TALDRIN_LISTEN", c.text}})));
    if (c.address) {
      ASSERT_TRUE(s) << c.text << ": " << s.error().message;
      EXPECT_EQ(s->listen, *c.address) << c.text;
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error(), (ConnectorError{"TALDRIN_LISTEN", {"invalid socket address syntax"}}))
          << c.text;
    }
  }
  // A bad address is reported before a later required variable is missing.
  Env env = with(kRequired, {{"TALDRIN_LISTEN", "nowhere"}});
  // Both the address and the connector URL are now unusable. The address is read first, so its
  // error is the one returned.
  env.erase("TALDRIN_CONNECTOR_URL");
  EXPECT_EQ(read_connector_settings(lookup(env)).error().message, "TALDRIN_LISTEN");
}

// Covers values that are odd but do not stop the reading; each row states one rule and checks just
// the setting it concerns.
TEST(ConnectorSettings, LenientValues) {
  struct Case {
    Env vars;
    std::function<void(const ConnectorSettings&)> check;
  };
  using S = const ConnectorSettings&;
  // The text beside each case names it in failure output, since a line inside a lambda alone would
  // not tell which row ran.
  const std::vector<std::pair<std::string, Case>> cases = {
      {"connector url loses every trailing slash",
       {{{"TALDRIN_CONNECTOR_URL", "http://c:8080//"}},
        [](S s) { EXPECT_EQ(s.connector_url, "http://c:8080"); }}},
      {"connector url of slashes only is set, and empty",
       {{{"TALDRIN_CONNECTOR_URL", "///"}}, [](S s) { EXPECT_EQ(s.connector_url, ""); }}},
      {"values are used untrimmed",
       {{{"TALDRIN_CLUSTER", " c "}, {"TALDRIN_LEASE", " l"}},
        [](S s) {
          // Only list entries are trimmed; a single value keeps its blanks.
          EXPECT_EQ(s.cluster, " c ");
          EXPECT_EQ(s.lease, " l");
        }}},
      {"label without equals sign",
       {{{"TALDRIN_VECTOR_LABEL", "novalue"}},
        [](S s) {
          // Without "=" the whole value is ignored and the default label is used; the text does
          // not become a key.
          EXPECT_EQ(s.vector_label, (Label{"taldrin.io/connector", "taldrin-connector"}));
        }}},
      {"label with empty key or value",
       {{{"TALDRIN_VECTOR_LABEL", "=v"}},
        [](S s) {
          // An empty key is passed through as given, since the reader splits the label but does
          // not judge it.
          EXPECT_EQ(s.vector_label, (Label{"", "v"}));
        }}},
      {"label with empty value",
       {{{"TALDRIN_VECTOR_LABEL", "k="}},
        [](S s) {
          EXPECT_EQ(s.vector_label, (Label{"k", ""}));
        }}},
      {"negative user",
       {{{"TALDRIN_RUN_AS_USER", "-5"}}, [](S s) { EXPECT_EQ(s.run_as_user, -5); }}},
      {"user with a letter",
       {{{"TALDRIN_RUN_AS_USER", "1000a"}}, [](S s) { EXPECT_FALSE(s.run_as_user); }}},
      {"user with two signs",
       {{{"TALDRIN_RUN_AS_USER", "+-1"}}, [](S s) { EXPECT_FALSE(s.run_as_user); }}},
      {"user with white space",
       {{{"TALDRIN_RUN_AS_USER", " 1"}}, [](S s) { EXPECT_FALSE(s.run_as_user); }}},
      {"user beyond 64 bits",
       {{{"TALDRIN_RUN_AS_USER", "9223372036854775808"}},
        [](S s) { EXPECT_FALSE(s.run_as_user); }}},
      {"user at the 64-bit limit",
       {{{"TALDRIN_RUN_AS_USER", "-9223372036854775808"}},
        [](S s) { EXPECT_EQ(s.run_as_user, INT64_MIN); }}},
      {"flags are case-sensitive words",
       {{{"TALDRIN_RESTART_PODS", "True"},
         {"TALDRIN_POD_MONITORS", "1"},
         {"TALDRIN_PLATFORM", "OpenShift"}},
        [](S s) {
          // A flag is on only for its exact word, so "True", "1" and "OpenShift" all leave it off.
          EXPECT_FALSE(s.restart_pods);
          EXPECT_FALSE(s.pod_monitors);
          EXPECT_FALSE(s.openshift);
        }}},
      {"flag with white space",
       {{{"TALDRIN_RESTART_PODS", "true "}}, [](S s) { EXPECT_FALSE(s.restart_pods); }}},
      {"certificate without key",
       {{{"TALDRIN_TLS_CERT", "/tls.crt"}}, [](S s) { EXPECT_FALSE(s.tls); }}},
      {"key without certificate",
       {{{"TALDRIN_TLS_KEY", "/tls.key"}, {"TALDRIN_TLS_CERT", ""}},
        [](S s) { EXPECT_FALSE(s.tls); }}},
      {"annotations that do not parse",
       {{{"TALDRIN_ROUTE_ANNOTATIONS", "{"}}, [](S s) { EXPECT_FALSE(s.route_annotations); }}},
      {"annotations that are not an object",
       {{{"TALDRIN_ROUTE_ANNOTATIONS", R"(["a"])"}},
        [](S s) { EXPECT_FALSE(s.route_annotations); }}},
      {"pod labels with a value that is not text",
       {{{"TALDRIN_WORKLOAD_POD_LABELS", R"({"a":"b","n":1})"}},
        [](S s) { EXPECT_FALSE(s.workload_pod_labels); }}},
      {"empty object",
       {{{"TALDRIN_WORKLOAD_POD_LABELS", "{}"}},
        [](S s) { EXPECT_EQ(s.workload_pod_labels, (std::map<std::string, std::string>{})); }}},
      {"blank list",
       {{{"TALDRIN_APPROVED_WORKLOADS", " , ,"}},
        [](S s) { EXPECT_TRUE(s.approved_workloads.empty()); }}},
      {"protected secrets listing the cache secret",
       {{{"TALDRIN_PROTECTED_SECRETS", "taldrin-connector-cache,x"}},
        [](S s) {
          // The reader adds the cache Secret to the set again, which changes nothing for a name
          // already listed.
          EXPECT_EQ(s.protected_secrets, (std::set<std::string>{"taldrin-connector-cache", "x"}));
        }}},
  };
  for (const auto& [name, c] : cases) {
    // Adds the row's name to failures raised within the lambda.
    SCOPED_TRACE(name);
    // The required variables come from the shared base, so a row lists just the ones it is about.
    c.check(read_ok(with(kRequired, c.vars)));
  }
}

// ---------------------------------------------------------------------------
// Enrollment

TEST(Enrollment, Paths) {
  // These two helpers only transform text, so neither a server nor the fixture is needed.
  EXPECT_EQ(enrollment_url("http://c:8080"), "http://c:8080/enroll");
  EXPECT_EQ(enrollment_url("http://c:8080//"), "http://c:8080/enroll");
  EXPECT_EQ(enrollment_url("http://c/base/"), "http://c/base/enroll");
  EXPECT_EQ(bootstrap_temporary_path("/etc/vector/bootstrap.toml"), "/etc/vector/bootstrap.new");
  EXPECT_EQ(bootstrap_temporary_path("/etc/vector/bootstrap"), "/etc/vector/bootstrap.new");
  // Just the last extension is replaced; "a.b" stays as it is.
  EXPECT_EQ(bootstrap_temporary_path("/etc/vector/a.b.toml"), "/etc/vector/a.b.new");
  // A leading dot does not begin an extension, so ".new" is appended to the whole name.
  EXPECT_EQ(bootstrap_temporary_path("/etc/vector/.hidden"), "/etc/vector/.hidden.new");
  EXPECT_EQ(bootstrap_temporary_path("out.toml"), "out.new");
}

// Gives each test its own directory with a token file, an output path and a server. The enroll
// helper runs the client with these and collects its printed lines and pauses. Tests change the
// members before calling it, to point at a missing file or shorten the timeout.
class Enroll : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() /
           ("td-connector-enroll-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left behind.
    fs::remove_all(dir_);
    // The output gets a directory of its own, so that listing it shows just the bootstrap and any
    // temporary file, without the token.
    fs::create_directories(dir_ / "vector");
    token_file_ = (dir_ / "token").string();
    out_ = (dir_ / "vector" / "bootstrap.toml").string();
    // Ends in a newline on purpose: requests must carry the token without it.
    write(token_file_, "tok.en.sig\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const std::string& path, const std::string& text) {
    // The unnamed stream closes at the end of the statement, so the content is in the file before
    // the next step reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> files_in(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The member paths and the timeout are read at the time of the call, so a test may change them
  // first, or between two calls.
  ConnectorResult<void> enroll(std::string connector_url, int max_attempts = 300) {
    EnrollPacing pacing;
    pacing.max_attempts = max_attempts;
    // Replaces the real sleep, which would cost two seconds per retry. The pause asked for is
    // recorded, and then the test's own hook runs, at a point where one attempt has ended and the
    // next has not begun.
    pacing.wait = [this](std::chrono::milliseconds pause) {
      waits_.push_back(pause);
      if (on_wait_) on_wait_();
    };
    pacing.request_timeout = request_timeout_;
    EnrollOutput output{.out = [this](std::string_view l) { out_lines_.emplace_back(l); },
                        .err = [this](std::string_view l) { err_lines_.emplace_back(l); }};
    return enroll_pod({std::move(connector_url), token_file_, out_}, output, pacing);
  }

  fs::path dir_;
  std::string token_file_;
  std::string out_;
  std::chrono::milliseconds request_timeout_ = 30s;
  // Empty unless a test sets it, hence the check before the call.
  std::function<void()> on_wait_;
  std::vector<std::chrono::milliseconds> waits_;
  std::vector<std::string> out_lines_;
  std::vector<std::string> err_lines_;
  FakeHttpServer server_;
};

TEST_F(Enroll, WritesTheBootstrapAndPrintsTheInstance) {
  // This is the decoded text. In the answer below the same characters appear as JSON escapes, so
  // the comparison also covers the decoding.
  const std::string bootstrap = "[sources.in]\ntype = \"stdin\"\n# secret: s3cr3t\n";
  server_.set_answers({{200, R"({"bootstrap":"[sources.in]\ntype = \"stdin\"\n# secret: s3cr3t\n",)"
                             R"("instance_id":"inst-42"})"}});
  // Asks for a URL built with "//", while the request must still arrive at exactly "/enroll".
  auto r = enroll(server_.url("//"));
  ASSERT_TRUE(r) << r.error().message;

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/enroll");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  // The newline of the token file is gone from the body.
  EXPECT_EQ(seen[0].body, R"({"token":"tok.en.sig"})");

  EXPECT_EQ(slurp(out_), bootstrap);
  struct stat st {};
  ASSERT_EQ(::stat(out_.c_str(), &st), 0);
  // The mask includes the special bits as well, so nothing beyond reading and writing by the owner
  // may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The temporary "bootstrap.new" must be gone after the rename.
  EXPECT_EQ(files_in(dir_ / "vector"), (std::vector<std::string>{"bootstrap.toml"}));
  EXPECT_EQ(out_lines_, (std::vector<std::string>{"enrolled as instance inst-42"}));
  EXPECT_TRUE(err_lines_.empty());
  // placeholder
  EXPECT_TRUE(waits_.empty());
}

TEST_F(Enroll, RetriesWhileTheConnectorIsNotReady) {
  // Two answers that call for a retry, then one that succeeds; the last has no instance id.
  server_.set_answers({{503, "not ready"}, {502, ""}, {200, R"({"bootstrap":"b = 1\n"})"}});
  auto r = enroll(server_.url());
  ASSERT_TRUE(r) << r.error().message;
  // The numbers start at 0. The second line ends in a blank because the separator is printed even
  // before an empty body.
  EXPECT_EQ(err_lines_, (std::vector<std::string>{"attempt 0: 503 Service Unavailable not ready",
                                                  "attempt 1: 502 Bad Gateway "}));
  // The default pause, once per failed attempt and none after the success.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{2s, 2s}));
  // No instance id in the answer.
  EXPECT_EQ(out_lines_, (std::vector<std::string>{"enrolled as instance ?"}));
  EXPECT_EQ(slurp(out_), "b = 1\n");
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(Enroll, ReadsTheTokenAnewForEveryAttempt) {
  server_.set_answers({{500, "boom"}, {200, R"({"bootstrap":"","instance_id":7})"}});
  // Runs after the first failure and before the second read, as when a token is rotated while the
  // client waits. The new token has white space on both sides, which must be trimmed as well.
  on_wait_ = [this] { write(token_file_, "  rotated\t\n"); };
  ASSERT_TRUE(enroll(server_.url()));
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"token":"tok.en.sig"})");
  EXPECT_EQ(seen[1].body, R"({"token":"rotated"})");
  // The id in the answer is the number 7, not text, so it prints as "?".
  EXPECT_EQ(out_lines_, (std::vector<std::string>{"enrolled as instance ?"}));
  // An empty bootstrap is still text: it is accepted and gives an empty file.
  EXPECT_EQ(slurp(out_), "");
}

TEST_F(Enroll, TokenIsSentAsJsonText) {
  // The file holds a"b\c; the quote and the backslash must both arrive escaped, or the body would
  // not be valid JSON.
  write(token_file_, "a\"b\\c\n");
  server_.set_answers({{200, R"({"bootstrap":"x"})"}});
  ASSERT_TRUE(enroll(server_.url()));
  EXPECT_EQ(server_.requests().at(0).body, R"({"token":"a\"b\\c"})");
}

TEST_F(Enroll, RefusalEndsAtOnce) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The first row has a readable reason. The others, HTML, a number and an empty body, leave the
  // reason empty but must still end the run as a refusal.
  for (const auto& c : std::vector<Case>{
           {R"({"error":"pod is not managed by this connector"})",
            "the connector refused this pod: pod is not managed by this connector"},
           {"<html>forbidden</html>", "the connector refused this pod: "},
           {R"({"error":5})", "the connector refused this pod: "},
           {"", "the connector refused this pod: "},
       }) {
    // A server of its own per row, so that the count of requests starts at zero.
    FakeHttpServer server;
    server.set_answers({{403, c.body}});
    auto r = enroll(server.url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ConnectorError{c.message, {}}));
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // The fixture collects pauses and lines over all rows, so one check after the loop shows that no
  // row was retried.
  EXPECT_TRUE(waits_.empty());
  EXPECT_TRUE(err_lines_.empty());
  EXPECT_FALSE(fs::exists(out_));
}

// A 2xx answer without a usable bootstrap ends the run, and it must do so before the output file
// is touched.
TEST_F(Enroll, BadAnswersLeaveTheBootstrapUntouched) {
  write(out_, "old");
  struct Case {
    std::string body;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"bootstrap":5,"instance_id":"i"})", "no bootstrap in the answer"},
           {R"({"instance_id":"i"})", "no bootstrap in the answer"},
           {R"(["bootstrap"])", "no bootstrap in the answer"},
           {"<html>", "expected value at line 1 column 1"},
           {"nope", "expected ident at line 1 column 2"},
           {R"({"bootstrap":"x"} extra)", "trailing characters at line 1 column 19"},
       }) {
    FakeHttpServer server;
    server.set_answers({{200, c.body}});
    auto r = enroll(server.url());
    ASSERT_FALSE(r) << c.body;
    // The columns count from 1. In "nope" the "n" could begin "null", so the fault lies at column
    // 2; in the last row the object fills 17 columns, then comes a blank, and the extra text
    // begins at 19.
    EXPECT_EQ(r.error(), (ConnectorError{c.message, {}})) << c.body;
  }
  // Checked after all rows: the earlier content survives and no temporary file was left.
  EXPECT_EQ(slurp(out_), "old");
  EXPECT_EQ(files_in(dir_ / "vector"), (std::vector<std::string>{"bootstrap.toml"}));
  EXPECT_TRUE(out_lines_.empty());
}

TEST_F(Enroll, ReplacesAnExistingBootstrapAndIgnoresALeftOverTemporaryFile) {
  write(out_, "old");
  // A temporary file of an earlier run, here even a link to another file,
  // is replaced, never written through.
  const std::string victim = (dir_ / "victim").string();
  // This file stands behind the link, to show whether anything is written through it.
  write(victim, "keep");
  fs::create_symlink(victim, dir_ / "vector" / "bootstrap.new");
  server_.set_answers({{200, R"({"bootstrap":"new","instance_id":"i"})"}});
  ASSERT_TRUE(enroll(server_.url()));
  EXPECT_EQ(slurp(out_), "new");
  // unlink removes the link itself and not its target, so this content must be unchanged.
  EXPECT_EQ(slurp(victim), "keep");
  // The rename puts the newly created regular file in place.
  EXPECT_FALSE(fs::is_symlink(out_));
  EXPECT_EQ(files_in(dir_ / "vector"), (std::vector<std::string>{"bootstrap.toml"}));
}

TEST_F(Enroll, WriteFailureIsTheSystemsError) {
  // The missing directory makes the open fail. The unlink before it also finds nothing, but that
  // error is expected and passed over.
  out_ = (dir_ / "absent" / "bootstrap.toml").string();
  server_.set_answers({{200, R"({"bootstrap":"x"})"}});
  auto r = enroll(server_.url());
  ASSERT_FALSE(r);
  // The system's text is the message itself here, with no causes, unlike the token errors, which
  // carry it as a cause.
  EXPECT_EQ(r.error(), (ConnectorError{"No such file or directory", {}}));
  EXPECT_TRUE(out_lines_.empty());
}

// Three ways a token can be unusable: no such file, a directory, and bytes that are not UTF-8.
// Each fails under the same "reading PATH" message with a cause of its own.
TEST_F(Enroll, UnreadableTokenFailsBeforeAnyRequest) {
  token_file_ = (dir_ / "missing-token").string();
  auto r = enroll(server_.url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ConnectorError{"reading " + token_file_, {"No such file or directory"}}));
  EXPECT_TRUE(server_.requests().empty());

  // A directory does not read either.
  token_file_ = dir_.string();
  r = enroll(server_.url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ConnectorError{"reading " + token_file_, {"Is a directory"}}));
  EXPECT_TRUE(server_.requests().empty());

  // A token that is not UTF-8 text cannot be sent as JSON text.
  token_file_ = (dir_ / "token").string();
  write(token_file_, "\xff\xfe");
  r = enroll(server_.url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            (ConnectorError{"reading " + token_file_, {"stream did not contain valid UTF-8"}}));
  // The server is shared by all three runs, so its empty list shows that none of them sent
  // anything.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Enroll, TokenFileThatDisappearsLaterStopsTheRetries) {
  server_.set_answers({{503, ""}});
  // Removes the file during the first pause, so the second attempt fails while reading, before it
  // sends a request.
  on_wait_ = [this] { fs::remove(token_file_); };
  auto r = enroll(server_.url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "reading " + token_file_);
  // One request and one pause: a token error ends the run although attempts remain.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(waits_.size(), 1u);
}

TEST_F(Enroll, GivesUpAfterTheLastAttempt) {
  std::string url;
  {
    FakeHttpServer closed;
    // The port was in use a moment ago and is closed at the end of the block, so connecting to it
    // fails quickly.
    url = closed.url();
  }  // nothing listens there any more
  auto r = enroll(url, 3);
  ASSERT_FALSE(r);
  // The text is the same for any pacing, here after just three attempts.
  EXPECT_EQ(r.error(),
            (ConnectorError{"the connector did not enroll this pod in ten minutes", {}}));
  ASSERT_EQ(err_lines_.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const std::string prefix = "attempt " + std::to_string(i) + ": ";
    EXPECT_TRUE(err_lines_[i].starts_with(prefix)) << err_lines_[i];
    // The wording after the prefix depends on the system, so it is only required not to be empty.
    EXPECT_GT(err_lines_[i].size(), prefix.size()) << err_lines_[i];
  }
  // Three pauses for three attempts: one follows the last attempt too.
  EXPECT_EQ(waits_.size(), 3u);
  EXPECT_FALSE(fs::exists(out_));
}

// Holds back the first answer until the client has timed out, then lets the second attempt
// succeed.
TEST_F(Enroll, AnswerThatTakesTooLongIsRetried) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int answered = 0;
  server_.set_handler([&](const SeenRequest&) {
    std::unique_lock lock(m);
    // Only the first request waits; later ones are answered at once. The predicate keeps the wait
    // from hanging if release was set before it began, and from ending on a spurious wakeup.
    if (answered++ == 0) cv.wait(lock, [&] { return release; });
    return Answer{200, R"({"bootstrap":"late"})"};
  });
  auto let_go = [&] {
    {
      // The flag is set under the mutex the handler waits with, so the notification cannot fall
      // between its test and its sleep.
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
  };
  // The server's held answer is let go in any case before the test ends.
  struct LetGo {
    std::function<void()> f;
    // Runs even when an ASSERT leaves the test early. The guard is declared after the mutex and
    // the condition variable, so it is destroyed before them.
    ~LetGo() { f(); }
  } guard{let_go};
  // Short, so that the test does not wait the usual 30 seconds for the held answer.
  request_timeout_ = 200ms;
  // Releases the held answer in the pause after the timeout, when the first attempt has already
  // been given up.
  on_wait_ = let_go;
  ASSERT_TRUE(enroll(server_.url()));
  ASSERT_EQ(err_lines_.size(), 1u);
  // Looks for part of the message only, leaving the rest of its wording free.
  EXPECT_NE(err_lines_[0].find("timed out"), std::string::npos) << err_lines_[0];
  EXPECT_EQ(slurp(out_), "late");
}

}  // namespace
}  // namespace td::connector
