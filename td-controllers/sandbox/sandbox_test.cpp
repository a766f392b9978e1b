/*
 * Runs small shell scripts through run_validator_sandbox and checks which outcome comes back:
 * completed, timed out or not started. The fixture gives each test a directory of its own and
 * points TMPDIR into it, so a run that leaves its work directory behind shows up as an entry
 * there. Further tests feed ensure_validator_binary from an in-memory blob store and call
 * find_in_path under changed PATH values. Since TMPDIR and PATH belong to the whole process, they
 * are set before the calls under test and put back or unset afterwards.
 */
#include "td-controllers/sandbox/sandbox.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "testing/memory_blobs.hpp"

namespace td::controllers::sandbox {
namespace {

namespace fs = std::filesystem;

// The hex form in which ensure_validator_binary takes the expected SHA-256 of a validator.
std::string digest_of(std::string_view bytes) {
  const auto d = core::sha256(bytes);
  return core::hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

class ValidatorSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("sandbox-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left; a path that does not exist is
    // no error here.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }

  fs::path script(std::string_view name, std::string_view body) {
    const fs::path path = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed when the statement ends. Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms(0755));
    return path;
  }

  // Looks only inside the TMPDIR folder, so scripts and pid files written directly under dir_ do
  // not count.
  bool work_dirs_left() const { return !fs::is_empty(dir_ / "tmp"); }

  fs::path dir_;
};

TEST_F(ValidatorSandbox, RunsTheProgramOnItsFileWithOnlyHomeAndItsVariables) {
  SandboxRequest request;
  // /proc/$$/environ holds the environment the shell was started with, separated by NUL bytes, so
  // variables the shell sets for itself later do not appear. The sandbox puts the file's path
  // after the two given arguments, which makes it $3.
  request.program = script("show", R"(echo "HOME=$HOME"
cat /proc/$$/environ; echo
for a in "$@"; do echo "arg=$a"; done
while IFS= read -r line; do echo "file=$line"; done < "$3"
echo oops >&2
exit 3
)");
  request.file_name = "telegraf.conf";
  request.contents = "[agent]\n";
  request.arguments = {"config", "check"};
  request.environment = {{"TELEGRAF_CONTROLLER_TOKEN", "first"},
                         {"TELEGRAF_CONTROLLER_TOKEN", "dummy"}};
  const auto ran = run_validator_sandbox(request);
  const auto* done = std::get_if<outcome::Completed>(&ran);
  ASSERT_NE(done, nullptr);
  // A non-zero exit code is still a completed run; only success() tells the two apart.
  EXPECT_EQ(done->exit_code, 3);
  EXPECT_FALSE(done->success());
  EXPECT_EQ(done->err, "oops\n");
  // Skips the 5 characters of "HOME=" and stops before the first newline: in "HOME=/t/x\n" the
  // newline is at 9, so 9 - 5 = 4 characters are taken.
  const std::string home = done->out.substr(5, done->out.find('\n') - 5);
  EXPECT_TRUE(fs::path(home).filename().string().starts_with("td-l3-")) << done->out;
  // The process started with HOME and the request's variables only (a
  // later pair of the same name winning), not with the server's PATH.
  const std::string environment =
      std::string("HOME=") + home + '\0' + "TELEGRAF_CONTROLLER_TOKEN=dummy" + '\0' + "\n";
  // The wanted text runs unbroken from HOME to the file's line, so an extra variable after HOME, a
  // lost argument or another order fails the match.
  EXPECT_NE(done->out.find(environment + "arg=config\narg=check\narg=" + home +
                           "/telegraf.conf\nfile=[agent]\n"),
            std::string::npos)
      << done->out;
  EXPECT_FALSE(work_dirs_left());
}

TEST_F(ValidatorSandbox, CapturesLargeOutputAndKillsAProgramThatNeverEnds) {
  SandboxRequest big;
  big.program = script("big", R"(i=0
while [ $i -lt 20000 ]; do echo 0123456789012345678901234567890123456789; i=$((i+1)); done
)");
  big.file_name = "vector.toml";
  const auto ran = run_validator_sandbox(big);
  ASSERT_TRUE(std::holds_alternative<outcome::Completed>(ran));
  // Each line is 40 digits and a newline, 820000 bytes in all. That is more than a Linux pipe
  // holds by default, so the output has to be read while the program is still running.
  EXPECT_EQ(std::get<outcome::Completed>(ran).out.size(), 20000u * 41u);

  SandboxRequest forever;
  // The loop uses shell builtins only and has no end, so nothing but a kill stops it.
  forever.program = script("forever", "while :; do :; done\n");
  forever.file_name = "config.alloy";
  forever.time_limit = std::chrono::milliseconds(300);
  EXPECT_TRUE(std::holds_alternative<outcome::TimedOut>(run_validator_sandbox(forever)));
  EXPECT_FALSE(work_dirs_left());

  SandboxRequest missing;
  missing.program = dir_ / "no-such-validator";
  missing.file_name = "config.alloy";
  const auto failed = run_validator_sandbox(missing);
  ASSERT_TRUE(std::holds_alternative<outcome::SpawnFailed>(failed));
  // A program that cannot be started is an outcome of its own, carrying the system's error text,
  // and not a completed run with some exit code.
  EXPECT_EQ(std::get<outcome::SpawnFailed>(failed).error, "No such file or directory");
  EXPECT_FALSE(work_dirs_left());
}

// Whether the process ends within `limit`: its pidfd turns readable once
// it has (a signal is delivered to it some time after kill() returns).
bool ends_within(const std::string& pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid), 0));
  // ESRCH means the process is already gone, which counts as ended; any other failure to open the
  // pidfd does not.
  if (fd < 0) return errno == ESRCH;
  pollfd ended{fd, POLLIN, 0};
  // poll gives 1 when the pidfd is readable, 0 when the time runs out and -1 on an error, so only
  // 1 means the process ended.
  const bool done = ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
  ::close(fd);
  return done;
}

TEST_F(ValidatorSandbox, TheLimitEndsTheWholeGroupAndNothingOutlivesTheRun) {
  const std::string pid_file = (dir_ / "pid").string();
  struct Case {
    const char* what;
    const char* body;
    bool times_out;
  };
  // The last two bodies write the id of their background sleep to PID_FILE, so the loop can check
  // on that child after the run. The first starts none and writes no file.
  const Case cases[] = {
      // Closing its outputs does not take it out of the limit.
      {"closes its outputs", "exec >&- 2>&-; sleep 30", true},
      {"waits for a child that closed its outputs",
       R"(sleep 30 </dev/null >/dev/null 2>&1 & echo $! > "$PID_FILE"; exec >&- 2>&-; wait)", true},
      {"ends and leaves a child behind",
       R"(sleep 30 </dev/null >/dev/null 2>&1 & echo $! > "$PID_FILE"; exit 0)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case that writes no pid must not pick up the one from the case before.
    fs::remove(pid_file);
    SandboxRequest request;
    request.program = "/bin/sh";
    // With sh -c, the file path that the sandbox appends becomes $0 of the body and is otherwise
    // ignored.
    request.arguments = {"-c", c.body};
    // The server's PATH is not handed on, so the request brings one for the script to find sleep.
    request.environment = {{"PATH", "/usr/bin:/bin"}, {"PID_FILE", pid_file}};
    request.file_name = "config.alloy";
    request.time_limit = std::chrono::milliseconds(300);
    const auto ran = run_validator_sandbox(request);
    if (c.times_out) {
      EXPECT_TRUE(std::holds_alternative<outcome::TimedOut>(ran)) << ran.index();
    } else {
      ASSERT_TRUE(std::holds_alternative<outcome::Completed>(ran)) << ran.index();
      EXPECT_EQ(std::get<outcome::Completed>(ran).exit_code, 0);
    }
    std::string child;
    if (std::ifstream(pid_file) >> child) {
      // The child sleeps for 30 seconds, so one that was not killed is still alive after these 10
      // and fails the check.
      EXPECT_TRUE(ends_within(child, std::chrono::seconds(10))) << child;
    }
    EXPECT_FALSE(work_dirs_left());
  }
}

TEST_F(ValidatorSandbox, CachesOnlyAValidatorWhoseBytesMatchTheManifest) {
  testing::MemoryBlobStore blobs;
  const std::string program = "#!/bin/sh\nexit 0\n";
  // Serves only as the key in the store and the cache path. The bytes are checked against the
  // digest given as the last argument.
  const std::string hash(64, 'a');
  ASSERT_TRUE(blobs.put(validator_blob_key(hash), program));
  const ValidatorSource source{&blobs, dir_ / "cache"};

  EXPECT_FALSE(ensure_validator_binary({nullptr, dir_ / "cache"}, hash, "vector", digest_of(program)));
  // A mismatch must also leave nothing at the cache path, or a later call could find the wrong
  // bytes there.
  EXPECT_FALSE(ensure_validator_binary(source, hash, "vector", digest_of("other bytes")));
  EXPECT_FALSE(fs::exists(validator_cache_path(dir_ / "cache", hash, "vector")));

  auto cached = ensure_validator_binary(source, hash, "vector", digest_of(program));
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, dir_ / "cache" / "validators" / hash / "vector-linux-amd64");
  EXPECT_EQ(fs::status(*cached).permissions() & fs::perms::all, fs::perms(0755));
  // Served from the cache once there, and checked again each time.
  ASSERT_TRUE(blobs.put(validator_blob_key(hash), "changed"));
  EXPECT_EQ(ensure_validator_binary(source, hash, "vector", digest_of(program)), cached);
  std::ofstream(*cached, std::ios::trunc) << "#!/bin/sh\necho swapped\n";
  // Neither place can supply the right bytes now: the cached file was overwritten and the store
  // holds "changed".
  EXPECT_FALSE(ensure_validator_binary(source, hash, "vector", digest_of(program)));
}

TEST(FindInPath, TakesTheFirstExistingEntry) {
  const char* saved = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned. A PATH that was unset
  // comes back as an empty one.
  const std::string keep = saved ? saved : "";
  ::setenv("PATH", "/nonexistent-dir::/bin:/usr/bin", 1);
  // The missing directory and the empty entry between the colons give no match, and /bin stands
  // before /usr/bin.
  EXPECT_EQ(find_in_path("sh"), std::optional<fs::path>("/bin/sh"));
  EXPECT_EQ(find_in_path("no-such-program-here"), std::nullopt);
  // A PATH that is not UTF-8 names no directory at all.
  ::setenv("PATH", "/bin:/usr/\xff", 1);
  // Even /bin, which comes first and holds sh, is not searched.
  EXPECT_EQ(find_in_path("sh"), std::nullopt);
  ::unsetenv("PATH");
  EXPECT_EQ(find_in_path("sh"), std::nullopt);
  ::setenv("PATH", keep.c_str(), 1);
}

}  // namespace
}  // namespace td::controllers::sandbox
