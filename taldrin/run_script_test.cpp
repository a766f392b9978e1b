// scripts/run in a checkout of its own whose build script and server are
// stand-ins: the build it asks for, the announcement that it serves only
// once the listener answers, and Ctrl-C passed on to the server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/files.hpp"
#include "testing/server_process.hpp"

namespace td::taldrin {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

constexpr auto kExecutable = fs::perms(0755);

// A listening socket on 127.0.0.1:`port` in place of the server's.
class Listener {
 public:
  explicit Listener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(fd_, 8) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool listening() const { return listening_; }

  // The next connection, or -1 when none comes within a minute (a broken
  // script must not hang the test run).
  int accept() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 60'000) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_;
  bool listening_ = false;
};

// What the client sent first, up to the end of an HTTP request head.
std::string request_head(int connection) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd ready{connection, POLLIN, 0};
    if (::poll(&ready, 1, 60'000) != 1) break;
    const ssize_t n = ::read(connection, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
    if (!head.starts_with("GET ")) break;  // a TLS hello, say
  }
  return head;
}

TEST(RunScript, BuildsTheProgramsAndAnnouncesTheServerOnceItAnswers) {
  testing::TempDir dir("td-run-script-");
  const fs::path root = dir.path() / "checkout";
  fs::create_directories(root / "scripts");
  fs::copy_file(fs::path(TD_SOURCE_DIR) / "scripts" / "run", root / "scripts" / "run");
  // The build that was asked for, and a server that starts, says so, prints
  // a line when the test asks for one and ends at SIGTERM.
  spit(root / "scripts" / "build",
       fmt::format("#!/bin/bash\nprintf '%s' \"${{TARGETS-everything}}\" > '{}'\n",
                   (dir.path() / "built").string()),
       kExecutable);
  spit(root / "build" / "taldrin" / "taldrin",
       fmt::format(R"(#!/bin/bash
case " $* " in
  *" init "*) echo "stand-in init"; exit 0 ;;
  *" serve "*)
    trap 'echo "stand-in serve stopped"; exit 0' TERM
    echo "stand-in serve started"
    while :; do
      if [ -e '{0}' ]; then rm '{0}'; echo "not answered yet"; fi
      sleep 0.05
    done ;;
esac
exit 1
)",
                   (dir.path() / "say").string()),
       kExecutable);

  const std::uint16_t port = testing::free_loopback_port(/*pair=*/true);
  Listener listener(port);
  ASSERT_TRUE(listener.listening());
  testing::ServerProcess run((root / "scripts" / "run").string(), {},
                             {"HOME=" + dir.path().string(), "LANG=C.UTF-8",
                              "TALDRIN_RUN_PORT=" + std::to_string(port)});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for("stand-in serve started")) << run.output();

  // Polls that get no answer announce nothing: turned away until the
  // server has printed a line after them.
  const int first = listener.accept();
  ASSERT_GE(first, 0) << run.output();
  ::close(first);
  spit(dir.path() / "say", "");
  int answered = -1;
  for (;;) {
    const int connection = listener.accept();
    ASSERT_GE(connection, 0) << run.output();
    const std::string head = request_head(connection);
    if (run.output().find("not answered yet") == std::string::npos || !head.starts_with("GET ")) {
      ::close(connection);
      continue;
    }
    EXPECT_TRUE(head.starts_with("GET /api/v1/health/live HTTP/1.1\r\n")) << head;
    const std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::write(connection, ok.data(), ok.size());
    answered = connection;
    break;
  }
  ASSERT_TRUE(run.wait_for("remove var/ to start over")) << run.output();
  ::close(answered);
  const std::string output = run.output();
  const auto announced = output.find(fmt::format("Serving on http://127.0.0.1:{} ", port));
  ASSERT_NE(announced, std::string::npos) << output;
  EXPECT_LT(output.find("not answered yet"), announced) << output;
  EXPECT_LT(output.find("stand-in init"), output.find("stand-in serve started")) << output;

  // Ctrl-C stops the server, and the script ends as the server did.
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0) << run.output();
  EXPECT_NE(run.output().find("stand-in serve stopped"), std::string::npos) << run.output();
  EXPECT_EQ(slurp(dir.path() / "built"), "taldrin taldctl_program");
}

}  // namespace
}  // namespace td::taldrin
