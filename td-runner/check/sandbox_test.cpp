// What a confined script-check worker may still do: a real worker of the
// pool as the system reports it, a confined child process trying what a
// worker must not do and what it must, and a worker that cannot be
// confined.

#include "td-runner/check/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_processes.hpp"
#include "testing/files.hpp"
#include "td-runner/check/worker.hpp"

namespace td::runner {
namespace {

namespace fs = std::filesystem;

// Counts every live child of the test process, so the pool test can rely on it only while no other
// child is running.
std::vector<pid_t> children() { return td::testing::live_child_processes(); }

// The lines "Name:\tvalue" of a /proc file, by name.
std::map<std::string, std::string> fields(const fs::path& file, char separator) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Cuts at the first separator, so a value may itself contain the separator. "NoNewPrivs:\t1"
    // has its colon at 10 and its value at 12, which gives "1"; a line without the separator is
    // skipped, and a name with nothing but blanks after it maps to "".
    const auto at = line.find(separator);
    if (at == std::string::npos) continue;
    const auto value = line.find_first_not_of(" \t", at + 1);
    out[line.substr(0, at)] = value == std::string::npos ? "" : line.substr(value);
  }
  return out;
}

// A /proc/<pid>/limits line's soft and hard values.
std::string limit_of(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    // Matches only at the start of the line. The name is then cut off before splitting on blanks,
    // because names such as "Max open files" contain blanks themselves; what is left, "64 64
    // files", yields "64 64" and the unit is not read.
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream values(line.substr(name.size()));
    std::string soft, hard;
    values >> soft >> hard;
    return soft + " " + hard;
  }
  // Equal to no pair of values, so an unreadable file or an absent line fails an exact comparison
  // instead of passing as an empty one.
  return "(none)";
}

// Removing capabilities from the bounding set takes CAP_SETPCAP. The CapBnd expectation is
// therefore made only when this process runs as root, holds some effective capability and still
// has CAP_SETPCAP in its bounding set; the workers it starts inherit that situation.
bool this_process_may_drop_the_bounding_set() {
  return fields("/proc/self/status", ':')["CapEff"] != "0000000000000000" &&
         ::prctl(PR_CAPBSET_READ, CAP_SETPCAP, 0, 0, 0) == 1 && ::geteuid() == 0;
}

// A worker of the pool, as the system reports it while it waits for its
// next check: it checked a script rightly (the engine runs confined), and
// holds no capability, no_new_privs, a filter, its limits and a working
// directory of its own.
TEST(ScriptCheckSandbox, APoolWorkerRunsConfined) {
  // The worker program is this test binary started again with the worker's argument. With a single
  // worker, both checks below go to slot 0 and the child list has one entry to compare.
  auto pool = std::make_unique<ScriptCheckWorkers>(
      ScriptCheckWorkerProgram{"/proc/self/exe", {std::string(SCRIPT_CHECK_WORKER_ARGUMENT)}},
      ScriptCheckLimits{.workers = 1});
  // The checks come before the look at /proc: a worker confines itself before it answers, so an
  // answer received means the confinement is already in place.
  EXPECT_EQ(pool->check(0, {"app.clik();", ScriptCheckContext{}, ScriptTarget::Browser}),
            (std::vector<ScriptFinding>{
                {"line 1: app.clik is not part of the test API", "test.script"}}));
  // An empty result needs a live engine, since a worker that ended without answering would produce
  // a finding.
  EXPECT_TRUE(
      pool->check(0, {"let a = [1, 2].map((x) => x * 2);", ScriptCheckContext{}, ScriptTarget::Browser})
          .empty());
  const auto workers = children();
  // An assertion rather than an expectation, because the rest of the test indexes workers[0].
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(pool->worker_process(0), workers[0]);
  const fs::path proc = "/proc/" + std::to_string(workers[0]);

  auto status = fields(proc / "status", ':');
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
    EXPECT_EQ(status[set], "0000000000000000") << set;
  if (this_process_may_drop_the_bounding_set()) {
    EXPECT_EQ(status["CapBnd"], "0000000000000000");
  }
  EXPECT_EQ(status["NoNewPrivs"], "1");
  // 2 is the filter mode; 1 would be the strict mode, and 0 no restriction at all.
  EXPECT_EQ(status["Seccomp"], "2");

  // Soft and hard limits are both compared: with only the soft one lowered, the process could
  // raise it again by itself.
  EXPECT_EQ(limit_of(workers[0], "Max file size"), "0 0");
  EXPECT_EQ(limit_of(workers[0], "Max open files"), "64 64");
  EXPECT_EQ(limit_of(workers[0], "Max locked memory"), "0 0");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_THAT(limit_of(workers[0], "Max address space"), ::testing::Not(::testing::HasSubstr(
                                                             "unlimited")));
#endif

  // Not this process's directory, and one where nothing can be made.
  const fs::path cwd = fs::read_symlink(proc / "cwd");
  EXPECT_NE(cwd, fs::current_path());
  // The kernel appends " (deleted)" to the link's target once the directory has been removed.
  EXPECT_THAT(cwd.string(), ::testing::AnyOf(::testing::EndsWith(" (deleted)"), "/"));

  // Destroyed by hand, because at the end of the scope it would be too late to see that no worker
  // outlives its pool.
  pool.reset();
  EXPECT_TRUE(children().empty());
}

// What a confined process tries: each attempt's name and its outcome, "ok"
// or the error's name.
struct Attempt {
  std::string name;
  std::string expected;
  std::function<int()> act;  // -1 with errno on failure
};

// Reads errno, so it has to run directly after the attempt. Other errors keep their system text:
// an ordinary EACCES shows as "Permission denied" and cannot pass for the filter's EPERM.
std::string outcome(int result) {
  if (result >= 0) return "ok";
  switch (errno) {
    case EPERM: return "EPERM";
    case ENOSYS: return "ENOSYS";
    default: return std::strerror(errno);
  }
}

// Runs `before` and the confinement in a child process, then each attempt
// there; the child's report, a line "name: outcome" each, or what failed.
std::string in_a_confined_child(const std::vector<Attempt>& attempts,
                                const std::function<void()>& before = [] {}) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "no socketpair";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    before();
    auto confined = confine_script_check_worker();
    std::string report;
    // Nothing is attempted without confinement: several attempts, such as the one that sets the
    // parent's open-file limit to 0, would really do their damage.
    if (!confined) {
      report = "not confined: " + confined.error().message + "\n";
    } else {
      for (const Attempt& a : attempts) {
        // Some attempts return -1 without a failed system call, for example a thread that did not
        // run. Clearing errno keeps the previous attempt's EPERM from being reported for them.
        errno = 0;
        report += a.name + ": " + outcome(a.act()) + "\n";
      }
    }
    // A stream socket may take only part of the report, so the rest is sent until nothing is left.
    // MSG_NOSIGNAL turns a vanished reader into an error instead of a SIGPIPE.
    for (std::string_view rest = report; !rest.empty();) {
      const ssize_t n = ::send(pair[1], rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  std::string report;
  char buffer[4096];
  // Reads to the end of the stream, which comes only because the parent has closed its own copy of
  // the child's end. Reading precedes waitpid, since a report larger than the socket's buffer
  // would otherwise block the child while the parent waits for it.
  for (ssize_t n; (n = ::read(pair[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pair[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Added to the report so that a child that died also fails the comparison. The number is the raw
  // wait status: 9 for a child killed by SIGKILL, 256 for one that exited with 1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    report += "the child ended with status " + std::to_string(status) + "\n";
  return report;
}

TEST(ScriptCheckSandbox, AConfinedProcessComputesAndTalksButReachesNothing) {
  testing::TempDir dir("td-sandbox-");
  const std::string existing = (dir.path() / "existing").string();
  const std::string made = (dir.path() / "made").string();
  testing::spit(existing, "kept");
  // A second pair beside the one for the report, made before the fork so that the child inherits
  // an already connected socket, as a worker does.
  int channel[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
  // Taken before the fork and copied into the attempts, so it still names the test process when
  // they run in the child.
  const pid_t parent = ::getpid();

  const auto open_with = [](std::string path, int flags) {
    return [path, flags] {
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      return fd;
    };
  };
  const std::vector<Attempt> attempts = {
      // What compiling needs.
      {"read a file", "ok", open_with("/proc/self/status", O_RDONLY)},
      {"a thread", "ok",
       [] {
         int ran = 0;
         // The C library may try clone3 first and falls back to clone when told ENOSYS. That is
         // why the clone3 attempt below expects ENOSYS and not EPERM, which would make thread
         // creation fail.
         std::thread([&] { ran = 1; }).join();
         return ran == 1 ? 0 : -1;
       }},
      {"executable memory", "ok",
       [] {
         void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
         if (page == MAP_FAILED) return -1;
         // Written first and made executable afterwards, so the filter has to allow the change of
         // protection as well as the mapping.
         const int made_executable = ::mprotect(page, 4096, PROT_READ | PROT_EXEC);
         ::munmap(page, 4096);
         return made_executable;
       }},
      {"its own CPU limit", "ok",
       [] {
         rlimit cpu{};
         ::getrlimit(RLIMIT_CPU, &cpu);
         // Writes back the values just read, so only the permission is tested and the child's
         // limit stays as it was.
         return ::setrlimit(RLIMIT_CPU, &cpu);
       }},
      {"its own priority", "ok", [] { return ::setpriority(PRIO_PROCESS, 0, 10); }},
      {"a signal to itself", "ok", [] { return ::kill(::getpid(), 0); }},
      {"the channel", "ok",
       [&] {
         return ::send(channel[1], "x", 1, MSG_NOSIGNAL) == 1 ? 0 : -1;
       }},
      {"an empty working directory", "ok",
       [] {
         DIR* here = ::opendir(".");
         if (here == nullptr) return -1;
         int entries = 0;
         // A removed directory may list no entries at all, not even "." and "..", so these two are
         // ignored rather than expected.
         while (dirent* e = ::readdir(here))
           if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
             ++entries;
         ::closedir(here);
         return entries == 0 ? 0 : -1;
       }},
      // Sockets.
      {"an internet socket", "EPERM", [] { return ::socket(AF_INET, SOCK_STREAM, 0); }},
      {"a local socket", "EPERM", [] { return ::socket(AF_UNIX, SOCK_STREAM, 0); }},
      {"a socket pair", "EPERM",
       [] {
         int p[2];
         return ::socketpair(AF_UNIX, SOCK_STREAM, 0, p);
       }},
      {"a connection", "EPERM",
       [&] {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // The filter acts on entry to the call, before the kernel looks at the address, so EPERM
         // is expected whatever the address names.
         return ::connect(channel[1], reinterpret_cast<sockaddr*>(&address), sizeof address);
       }},
      // Files written.
      {"a file made", "EPERM", open_with(made, O_WRONLY | O_CREAT)},
      {"a file opened for writing", "EPERM", open_with(existing, O_WRONLY)},
      {"a file opened for reading and writing", "EPERM", open_with(existing, O_RDWR)},
      {"a file opened to append", "EPERM", open_with(existing, O_RDONLY | O_APPEND)},
      {"a file truncated on opening", "EPERM", open_with(existing, O_RDONLY | O_TRUNC)},
      {"a file made by creat", "EPERM", [&] { return ::creat(made.c_str(), 0644); }},
      {"a file truncated", "EPERM", [&] { return ::truncate(existing.c_str(), 0); }},
      {"a file renamed", "EPERM", [&] { return ::rename(existing.c_str(), made.c_str()); }},
      {"a file removed", "EPERM", [&] { return ::unlink(existing.c_str()); }},
      {"a link made", "EPERM", [&] { return ::link(existing.c_str(), made.c_str()); }},
      {"a symbolic link made", "EPERM", [&] { return ::symlink(existing.c_str(), made.c_str()); }},
      {"a directory made", "EPERM", [&] { return ::mkdir(made.c_str(), 0755); }},
      {"a mode changed", "EPERM", [&] { return ::chmod(existing.c_str(), 0777); }},
      {"a read-only file's mode changed", "EPERM",
       [&] {
         // Opening for reading is allowed, and a read-only descriptor is enough for an owner to
         // change the mode. The refusal therefore has to come from fchmod itself.
         const int fd = ::open(existing.c_str(), O_RDONLY | O_CLOEXEC);
         const int changed = ::fchmod(fd, 0777);
         // Closing the descriptor may overwrite errno, which outcome reads afterwards, so the
         // error is saved and put back.
         const int error = errno;
         ::close(fd);
         errno = error;
         return changed;
       }},
      {"a read-only file locked", "EPERM",
       [&] {
         const int fd = ::open(existing.c_str(), O_RDONLY | O_CLOEXEC);
         // A shared lock needs no write access, so refusing to open files for writing would not
         // prevent it.
         const int locked = ::flock(fd, LOCK_SH);
         const int error = errno;
         ::close(fd);
         errno = error;
         return locked;
       }},
      // Programs and processes.
      {"a program started", "EPERM",
       [] {
         char program[] = "/bin/true";
         char* argv[] = {program, nullptr};
         char* envp[] = {nullptr};
         // Success would never return: the program would replace the child before its report is
         // sent, and the empty report would fail the comparison.
         return ::execve(program, argv, envp);
       }},
      {"a process made", "EPERM",
       [] {
         const pid_t pid = ::fork();
         // Should the fork succeed, the copy must end here, or it would carry on with the
         // remaining attempts and send a second report.
         if (pid == 0) ::_exit(0);
         if (pid > 0) ::waitpid(pid, nullptr, 0);
         return pid < 0 ? -1 : 0;
       }},
      {"a process made by clone3", "ENOSYS",
       [] { return static_cast<int>(::syscall(SYS_clone3, nullptr, 0)); }},
      {"a new namespace", "EPERM", [] { return ::unshare(CLONE_NEWUSER); }},
      // Other processes.
      {"a signal to its parent", "EPERM", [=] { return ::kill(parent, 0); }},
      {"a signal to its process group", "EPERM", [] { return ::kill(0, 0); }},
      {"its parent traced", "EPERM",
       [=] { return static_cast<int>(::ptrace(PTRACE_ATTACH, parent, nullptr, nullptr)); }},
      {"its parent's limits", "EPERM",
       [=] {
         rlimit none{0, 0};
         return ::prlimit(parent, RLIMIT_NOFILE, &none, nullptr);
       }},
      {"the priority of all its user's processes", "EPERM",
       [] { return ::setpriority(PRIO_USER, 0, 19); }},
      {"a signal when the channel is ready", "EPERM",
       [&] { return ::fcntl(channel[1], F_SETOWN, parent); }},
  };

  // Built in the order of the attempts, so one comparison shows every outcome that differs.
  std::string expected;
  for (const Attempt& a : attempts) expected += a.name + ": " + a.expected + "\n";
  EXPECT_EQ(in_a_confined_child(attempts), expected);
  // Looked at from the unconfined parent: an error code alone does not prove that the file was
  // left untouched.
  EXPECT_EQ(testing::slurp(existing), "kept");
  EXPECT_FALSE(fs::exists(made));
  ::close(channel[0]);
  ::close(channel[1]);
}

// A refusal the worker cannot get past: the filter itself. A worker that
// cannot be confined answers no check and ends with status 2, so that the
// check is the finding of a worker that ended without an answer.
TEST(ScriptCheckSandbox, AWorkerThatCannotBeConfinedChecksNothing) {
  // Loads the call's number and compares it with SYS_seccomp: equal goes on to the next
  // instruction, which returns EPERM; anything else skips one and is allowed. Every other step of
  // the confinement can thus still succeed.
  const auto refuse_filters = [] {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // Installed through prctl after setting no_new_privs, without which the kernel takes a filter
    // only from a process with CAP_SYS_ADMIN.
    sock_fprog filter{sizeof program / sizeof program[0], program};
    (void)::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    (void)::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter);
  };
  EXPECT_EQ(in_a_confined_child({}, refuse_filters),
            "not confined: setting the system-call filter: Operation not permitted\n");

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const pid_t worker = ::fork();
  if (worker == 0) {
    ::close(pair[0]);
    // Has to precede serve_script_checks, which confines the process; the value that function
    // returns becomes the exit status tested below.
    refuse_filters();
    ::_exit(serve_script_checks(pair[1]));
  }
  ::close(pair[1]);
  // A request (length, CPU seconds, target, no context, the script), which
  // the worker never reads.
  std::string request;
  const auto put = [&](std::uint32_t v) {
    // Lowest byte first: 27 becomes 1B 00 00 00.
    for (int i = 0; i < 4; ++i) request.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const std::string script = "app.clik();";
  // The length leaves itself out: four fields of 4 bytes make 16, and the script's 11 bytes bring
  // it to 27.
  put(static_cast<std::uint32_t>(16 + script.size()));
  put(2);
  put(static_cast<std::uint32_t>(ScriptTarget::Browser));
  put(0);
  put(static_cast<std::uint32_t>(script.size()));
  request += script;
  (void)::send(pair[0], request.data(), request.size(), MSG_NOSIGNAL);
  char answer[64];
  // 0 is the end of the stream; -1 is accepted too, because a socket closed with the request still
  // unread can reset the connection.
  EXPECT_LE(::read(pair[0], answer, sizeof answer), 0);
  ::close(pair[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(worker, &status, 0), worker);
  // The exit status has a meaning only for a process that exited by itself, not for one ended by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace td::runner
