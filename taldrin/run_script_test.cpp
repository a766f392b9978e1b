// scripts/run in a checkout of its own whose build script and server are
// stand-ins (the server a small listener on the configured management
// port): the build it asks for, the announcement that it serves only once
// its own server answers, a port another program holds, the ports
// TALDRIN_RUN_PORT moves, and Ctrl-C passed on to the server, whose
// status the script ends with.

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testing/fake_http.hpp"
#include "testing/files.hpp"
#include "testing/server_process.hpp"

namespace td::taldrin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::slurp;
using testing::spit;

constexpr auto kExecutable = fs::perms(0755);

// The server's stand-in: it listens on the management port of its
// configuration, turns every connection away unanswered until the file
// `say` exists, then answers each request 200, and ends at SIGTERM (with
// the status STAND_IN_STATUS, 0 without it).
constexpr std::string_view kStandInServer = R"PY(
import os, re, signal, socket, sys
config, say = sys.argv[1], sys.argv[2]
port = int(re.search(r'^management_listen = "127\.0\.0\.1:(\d+)"$', open(config).read(), re.M).group(1))
def stop(*_):
    print("stand-in serve stopped", flush=True)
    sys.exit(int(os.environ.get("STAND_IN_STATUS", "0")))
signal.signal(signal.SIGTERM, stop)
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(8)
print(f"stand-in serve listens on {port}", flush=True)
while True:
    connection, _ = server.accept()
    with connection:
        if not os.path.exists(say):
            print("turned away", flush=True)
            continue
        head = b""
        while b"\r\n\r\n" not in head and head.startswith(b"GET "[:len(head)]):
            data = connection.recv(1024)
            if not data:
                break
            head += data
        if not head.startswith(b"GET "):
            continue  # a TLS hello, say
        print("answered " + head.split(b"\r\n")[0].decode(errors="replace"), flush=True)
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
)PY";

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "scripts");
    fs::copy_file(fs::path(TD_SOURCE_DIR) / "scripts" / "run", root_ / "scripts" / "run");
    // The build that was asked for, and the server.
    spit(root_ / "scripts" / "build",
         fmt::format("#!/bin/bash\nprintf '%s' \"${{TARGETS-everything}}\" > '{}'\n",
                     (dir_.path() / "built").string()),
         kExecutable);
    spit(root_ / "build" / "taldrin" / "stand-in.py", std::string(kStandInServer));
    spit(root_ / "build" / "taldrin" / "taldrin",
         fmt::format(R"(#!/bin/bash
case " $* " in
  *" init "*) echo "stand-in init"; exit 0 ;;
  *" serve "*) exec python3 "$(dirname "$0")/stand-in.py" "$2" '{}' ;;
esac
exit 1
)",
                     say_.string()),
         kExecutable);
  }

  // scripts/run with TALDRIN_RUN_PORT set to `port` (unset when 0), and
  // the `extra` environment.
  std::unique_ptr<testing::ServerProcess> run(std::uint16_t port,
                                              std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"HOME=" + dir_.path().string(), "LANG=C.UTF-8"};
    if (port != 0) env.push_back("TALDRIN_RUN_PORT=" + std::to_string(port));
    env.insert(env.end(), extra.begin(), extra.end());
    auto started = std::make_unique<testing::ServerProcess>((root_ / "scripts" / "run").string(),
                                                            std::vector<std::string>{}, env);
    EXPECT_TRUE(started->started());
    return started;
  }

  // Serves on `port` at once, then stops at Ctrl-C; the output.
  std::string serve_and_stop(std::uint16_t port) {
    spit(say_, "");
    auto served = run(port);
    EXPECT_TRUE(served->wait_for("remove var/ to start over")) << served->output();
    served->signal(SIGINT);
    EXPECT_EQ(served->wait(), 0) << served->output();
    return served->output();
  }

  std::string config() const { return slurp(root_ / "var" / "taldrin.toml"); }

  testing::TempDir dir_{"td-run-script-"};
  fs::path root_ = dir_.path() / "checkout";
  fs::path say_ = dir_.path() / "say";
};

TEST_F(RunScript, BuildsTheProgramsAndAnnouncesItsServerOnceItAnswers) {
  const std::uint16_t port = testing::free_loopback_port(/*pair=*/true);
  auto run = this->run(port);
  ASSERT_TRUE(run->wait_for(fmt::format("stand-in serve listens on {}", port))) << run->output();

  // Polls that get no answer announce nothing.
  ASSERT_TRUE(run->wait_for("turned away")) << run->output();
  EXPECT_THAT(run->output(), Not(HasSubstr("Serving on")));
  spit(say_, "");
  ASSERT_TRUE(run->wait_for("remove var/ to start over")) << run->output();
  const std::string output = run->output();
  const auto announced = output.find(fmt::format("Serving on http://127.0.0.1:{} ", port));
  ASSERT_NE(announced, std::string::npos) << output;
  EXPECT_LT(output.find("turned away"), announced) << output;
  EXPECT_LT(output.find("answered GET /api/v1/health/live HTTP/1.1"), announced) << output;
  EXPECT_LT(output.find("stand-in init"), output.find("stand-in serve listens")) << output;

  // Ctrl-C stops the server, and the script ends as the server did.
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(), 0) << run->output();
  EXPECT_THAT(run->output(), HasSubstr("stand-in serve stopped"));
  EXPECT_EQ(slurp(dir_.path() / "built"), "taldrin taldctl_program");
}

// The script ends as its server did, also when the server had ended, and
// the shell had collected it, before the script looked again after Ctrl-C,
// as on a loaded machine where the script runs again only later. Its shell
// is made that slow here: its `kill -TERM` of the server returns once the
// server has ended.
TEST_F(RunScript, EndsAsItsServerDidWhenTheServerEndedBeforeTheScriptLooked) {
  const fs::path slow_kill = dir_.path() / "slow-kill.bash";
  spit(slow_kill, R"(kill() {
  builtin kill "$@"
  local status=$?
  if [ "$1" = -TERM ]; then wait "$2" 2>/dev/null || true; fi
  return $status
}
)");
  spit(say_, "");
  const std::uint16_t port = testing::free_loopback_port(/*pair=*/true);
  for (const int status : {0, 3}) {
    SCOPED_TRACE(status);
    auto run = this->run(port, {"BASH_ENV=" + slow_kill.string(),
                                "STAND_IN_STATUS=" + std::to_string(status)});
    ASSERT_TRUE(run->wait_for("remove var/ to start over")) << run->output();
    run->signal(SIGINT);
    EXPECT_EQ(run->wait(), status) << run->output();
    EXPECT_THAT(run->output(), HasSubstr("stand-in serve stopped"));
  }
}

// Another program answers on the management port (another server, a
// second scripts/run): the script says so and who it is, and ends without
// starting its own.
TEST_F(RunScript, APortAnotherProgramHoldsIsNamedAndNothingServes) {
  spit(say_, "");
  testing::FakeHttpServer other({}, [](const testing::SeenRequest&) {
    return testing::Answer{200, "<html>another server</html>", {{"Content-Type", "text/html"}}};
  });
  auto run = this->run(other.port());
  EXPECT_EQ(run->wait(), 1) << run->output();
  const std::string output = run->output();
  EXPECT_THAT(output, HasSubstr(fmt::format(
                          "error: 127.0.0.1:{} (server.management_listen in {}) is taken by ",
                          other.port(), (root_ / "var" / "taldrin.toml").string())));
  EXPECT_THAT(output, HasSubstr(fmt::format(" (pid {}): stop it, or serve on other ports: "
                                            "TALDRIN_RUN_PORT={} scripts/run\n",
                                            ::getpid(), other.port() + 1000)));
  EXPECT_THAT(output, Not(HasSubstr("Serving on")));
  EXPECT_THAT(output, Not(HasSubstr("stand-in serve")));
  EXPECT_TRUE(other.requests().empty());

  // The next run on other ports moves those of the configuration the first
  // one wrote, and serves there.
  const std::uint16_t port = testing::free_loopback_port(/*pair=*/true);
  const std::string moved = serve_and_stop(port);
  EXPECT_THAT(moved, HasSubstr(fmt::format("Serving on http://127.0.0.1:{} ", port)));
  EXPECT_THAT(config(), HasSubstr(fmt::format("management_listen = \"127.0.0.1:{}\"\n", port)));
}

TEST_F(RunScript, TheRunPortMovesThePortsOfTheConfigurationItWrote) {
  const std::uint16_t first = testing::free_loopback_port(/*pair=*/true);
  const std::uint16_t second = testing::free_loopback_port(/*pair=*/true);
  EXPECT_THAT(serve_and_stop(first), Not(HasSubstr("Moved the ports")));
  const std::string written = config();

  // Moved, and said; the same port again (or none) moves nothing.
  const std::string moved = serve_and_stop(second);
  EXPECT_THAT(moved, HasSubstr(fmt::format(
                         "Moved the ports in {} to {} (management) and {} (agents).\n",
                         (root_ / "var" / "taldrin.toml").string(), second, second + 1)));
  EXPECT_THAT(moved, HasSubstr(fmt::format("Serving on http://127.0.0.1:{} ", second)));
  std::string expected = written;
  for (const auto& [from, to] :
       {std::pair<int, int>{first, second}, std::pair<int, int>{first + 1, second + 1}})
    for (std::size_t at; (at = expected.find(fmt::format("127.0.0.1:{}\"", from))) !=
                         std::string::npos;)
      expected.replace(at, fmt::format("127.0.0.1:{}", from).size(),
                       fmt::format("127.0.0.1:{}", to));
  EXPECT_EQ(config(), expected);
  for (const std::uint16_t again : {second, std::uint16_t{0}}) {
    const std::string output = serve_and_stop(again);
    EXPECT_THAT(output, Not(HasSubstr("Moved the ports"))) << again;
    EXPECT_THAT(output, HasSubstr(fmt::format("Serving on http://127.0.0.1:{} ", second)));
  }
  EXPECT_EQ(config(), expected);

  // Addresses chosen by hand stay: the run is refused, and says how.
  std::string edited = expected;
  const std::string written_url = "agent_url = \"http://127.0.0.1";
  edited.replace(edited.find(written_url), written_url.size(), "agent_url = \"https://edge");
  spit(root_ / "var" / "taldrin.toml", edited);
  auto refused = run(first);
  EXPECT_EQ(refused->wait(), 1) << refused->output();
  EXPECT_THAT(refused->output(),
              HasSubstr(fmt::format(
                  "error: TALDRIN_RUN_PORT={} cannot move the ports of {}: its [server] addresses "
                  "are not the ones scripts/run writes. Set management_listen, agent_listen, "
                  "public_url and agent_url there yourself, or run without TALDRIN_RUN_PORT.\n",
                  first, (root_ / "var" / "taldrin.toml").string())));
  EXPECT_THAT(refused->output(), Not(HasSubstr("stand-in serve")));
  EXPECT_EQ(config(), edited);
}

}  // namespace
}  // namespace td::taldrin
