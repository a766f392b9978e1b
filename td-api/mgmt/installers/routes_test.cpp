#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "testing/api_app.hpp"
#include "testing/fake_http.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/setup_executable.hpp"

namespace td::api::mgmt::installers {
namespace {

namespace exe = testing::setup_executable;
namespace fs = std::filesystem;

std::string as_text(const exe::Buffer& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A download host whose answers declare `declared` bytes and send only
// `sent` of them before closing.
class DeclaringHost {
 public:
  DeclaringHost(std::size_t declared, std::string sent)
      : declared_(declared), sent_(std::move(sent)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listen_fd_, 8);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DeclaringHost() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string seen;
      char buffer[4096];
      while (seen.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared_) +
                               "\r\nConnection: close\r\n\r\n" + sent_;
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  std::size_t declared_;
  std::string sent_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class Installers : public testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    caller_ = seed_tenant_caller("acme", "viewer");
  }

  void put_template(std::string_view arch, const exe::Buffer& bytes) {
    fs::create_directories(dir_.path() / arch);
    std::ofstream(dir_.path() / arch / "taldrin-setup.exe", std::ios::binary) << as_text(bytes);
  }

  testing::HttpReply fetch(std::string_view arch, std::vector<std::string> headers = {}) {
    headers.push_back(caller_.bearer());
    return get("/api/v1/installers/windows/" + std::string(arch), std::move(headers));
  }

  static std::string problem_code(const testing::HttpReply& reply) {
    const auto at = reply.body.find("\"code\":\"");
    if (at == std::string::npos) return "";
    return reply.body.substr(at + 8, reply.body.find('"', at + 8) - at - 8);
  }

  testing::TempDir dir_{"td-installers-"};
  testing::SeededCaller caller_;
};

TEST_F(Installers, TemplatesFromTheDirectoryAreServedWithTheirDigestAndSigning) {
  config_.server.installer_dir = dir_.path();
  start();
  const exe::Buffer plain = exe::unsigned_file();
  const exe::Buffer signed_ = exe::signed_file(exe::win_certificate(
      exe::content_info({exe::certificate({exe::extension(exe::tag_area())})})));
  put_template("amd64", plain);
  put_template("arm64", signed_);

  for (const auto& [arch, bytes, signing] :
       {std::tuple{"amd64", plain, "unsigned"}, std::tuple{"arm64", signed_, "authenticode"}}) {
    SCOPED_TRACE(arch);
    auto reply = fetch(arch);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, as_text(bytes));
    EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
    EXPECT_EQ(reply.header("cache-control"), "private, no-cache");
    EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=\"TaldrinSetup.exe\"");
    EXPECT_EQ(reply.header("x-taldrin-installer-signing"), signing);
    EXPECT_EQ(reply.header("x-taldrin-sha256"), core::hex_encode(core::sha256(bytes)));
    const std::string etag = reply.header("etag");

    for (const std::string& match : {etag, std::string("*")}) {
      auto again = fetch(arch, {"If-None-Match: " + match});
      EXPECT_EQ(again.status, 304);
      EXPECT_EQ(again.body, "");
      EXPECT_EQ(again.header("etag"), etag);
      EXPECT_EQ(again.header("x-taldrin-installer-signing"), signing);
    }
  }
  // Replacing the file counts at once.
  const exe::Buffer other = exe::unsigned_file(exe::tag_area(), {.plus = true});
  put_template("amd64", other);
  EXPECT_EQ(fetch("amd64").body, as_text(other));
}

TEST_F(Installers, RefusalsNameTheirCause) {
  config_.server.installer_dir = dir_.path();
  start();
  put_template("amd64", exe::unsigned_file(exe::tag_area("profile=acme")));
  for (const char* arch : {"x86", "AMD64"}) {
    auto reply = fetch(arch);
    EXPECT_EQ(reply.status, 404) << arch;
    EXPECT_NE(reply.body.find("installer architecture not found"), std::string::npos);
  }
  // A filled tag, and no file at all.
  for (const char* arch : {"amd64", "arm64"}) {
    auto reply = fetch(arch);
    EXPECT_EQ(reply.status, 503) << arch;
    EXPECT_EQ(problem_code(reply), "installer.unavailable");
    EXPECT_NE(reply.body.find("Install the prepared templates in server.installer_dir."),
              std::string::npos);
  }
  EXPECT_EQ(get("/api/v1/installers/windows/amd64").status, 401);
}

TEST_F(Installers, WithoutADirectoryTheTemplateIsDownloadedOncePerArchitecture) {
  const exe::Buffer plain = exe::unsigned_file();
  config_.server.installer_sha256.amd64 = core::hex_encode(core::sha256(plain));
  config_.server.installer_sha256.arm64 = std::string(64, 'a');
  start();
  std::atomic<int> downloads = 0;
  std::atomic<bool> filled = false;
  testing::FakeHttpServer host;
  host.set_handler([&](const testing::SeenRequest& seen) {
    ++downloads;
    const std::string want =
        "/taldrin/" + state_->version + "/taldrin-setup-" + state_->version + "-windows-amd64.exe";
    if (seen.target != want) return testing::Answer{404, "", {}};
    return testing::Answer{
        200, as_text(filled ? exe::unsigned_file(exe::tag_area("filled")) : plain), {}};
  });
  state_->installer_download_base = host.url("");

  // A template with a filled tag is refused and not kept.
  filled = true;
  EXPECT_EQ(fetch("amd64").status, 503);
  filled = false;
  for (int i = 0; i < 3; ++i) {
    auto reply = fetch("amd64");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, as_text(plain));
  }
  EXPECT_EQ(downloads, 2);
  // The host has no arm64 template: 503, tried again next time.
  EXPECT_EQ(fetch("arm64").status, 503);
  EXPECT_EQ(fetch("arm64").status, 503);
  EXPECT_EQ(downloads, 4);
}

// Requests that arrive while the template downloads wait for that one
// download, and each is answered with it.
TEST_F(Installers, ConcurrentRequestsWaitForOneDownload) {
  const exe::Buffer plain = exe::unsigned_file();
  config_.server.installer_sha256.amd64 = core::hex_encode(core::sha256(plain));
  start();
  std::atomic<int> downloads = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testing::FakeHttpServer host;
  host.set_handler([&](const testing::SeenRequest&) {
    ++downloads;
    released.wait();
    return testing::Answer{200, as_text(plain), {}};
  });
  state_->installer_download_base = host.url("");

  std::vector<std::future<testing::HttpReply>> replies;
  for (int i = 0; i < 6; ++i)
    replies.push_back(std::async(std::launch::async, [&] { return fetch("amd64"); }));
  while (downloads == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  release.set_value();
  for (auto& reply : replies) {
    const auto got = reply.get();
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, as_text(plain));
  }
  EXPECT_EQ(downloads, 1);
}

TEST_F(Installers, ADownloadIsServedOnlyWhenItsDigestIsConfigured) {
  const exe::Buffer plain = exe::unsigned_file();
  const std::string digest = core::hex_encode(core::sha256(plain));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other = digest;
  other[0] = other[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::optional<std::string> amd64;
    int status;
    int downloads;
  };
  for (const auto& c : {Case{"no digest: nothing is downloaded", std::nullopt, 503, 0},
                        Case{"another digest", other, 503, 1},
                        Case{"not a digest", std::string("sha256:") + digest, 503, 1},
                        Case{"upper-case digest", upper, 200, 1}}) {
    SCOPED_TRACE(c.name);
    config_.server.installer_sha256 = {.amd64 = c.amd64, .arm64 = digest};
    start();
    std::atomic<int> downloads = 0;
    testing::FakeHttpServer host;
    host.set_handler([&](const testing::SeenRequest&) {
      ++downloads;
      return testing::Answer{200, as_text(plain), {}};
    });
    state_->installer_download_base = host.url("");
    auto reply = fetch("amd64");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 503) {
      EXPECT_EQ(problem_code(reply), "installer.unavailable");
    }
    EXPECT_EQ(downloads, c.downloads);
  }
}

// The declared size is compared before the body is read: a host that
// declares one byte too many and sends nothing is refused at once.
TEST_F(Installers, ADeclaredSizeAboveTheBoundIsRefusedBeforeReading) {
  config_.server.installer_sha256.amd64 = std::string(64, '0');
  start();
  struct Case {
    std::size_t declared;
    bool refused_unread;
  };
  for (const auto& c :
       {Case{67'108'865, true}, Case{std::size_t{1} << 40, true}, Case{67'108'864, false}}) {
    SCOPED_TRACE(c.declared);
    td::testing::LogCapture log;
    DeclaringHost host(c.declared, "MZ");
    state_->installer_download_base = host.url();
    auto reply = fetch("amd64");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(problem_code(reply), "installer.unavailable");
    std::vector<std::string> failed;
    for (const auto& line : log.lines())
      if (line.find("installer download failed") != std::string::npos) failed.push_back(line);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].find("body declared larger than 67108864 bytes") != std::string::npos,
              c.refused_unread)
        << failed[0];
  }
}

TEST_F(Installers, AnUnreachableDownloadHostIsUnavailable) {
  config_.server.installer_sha256.amd64 = std::string(64, '0');
  start();
  state_->installer_download_base = "http://127.0.0.1:1";
  auto reply = fetch("amd64");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(problem_code(reply), "installer.unavailable");
}

}  // namespace
}  // namespace td::api::mgmt::installers
