#pragma once
// Runs the real taldrin binary from a test, as a user would.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/exec_args.hpp"
#include "testing/files.hpp"

namespace td::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// A program started by start_program, not yet waited for.
struct StartedProgram {
  pid_t pid = -1;
  std::filesystem::path out_path;
  std::filesystem::path err_path;
};

// Starts `binary` with `args` and only the environment `env` (plus a PATH),
// standard input from /dev/null; standard output and error go to the files
// "<name>.stdout" and "<name>.stderr" in `dir` ("stdout" and "stderr"
// without a name). With `own_group`, the
// program leads a process group of its own.
inline StartedProgram start_program(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& binary, std::vector<std::string> args,
                                    std::vector<std::string> env, bool own_group = false) {
  StartedProgram started{-1, dir / (name.empty() ? "stdout" : name + ".stdout"),
                         dir / (name.empty() ? "stderr" : name + ".stderr")};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, started.out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, started.err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  args.insert(args.begin(), binary);
  std::vector<char*> argv = td::testing::exec_args(args);
  env.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp = td::testing::exec_args(env);
  int rc = posix_spawn(&started.pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0);
  return started;
}

// Waits for the program and collects what it wrote; a program killed by a
// signal has the status -1.
inline RunResult finish_program(const StartedProgram& started) {
  int wstatus = 0;
  while (::waitpid(started.pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  RunResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = slurp(started.out_path);
  result.err = slurp(started.err_path);
  return result;
}

// Runs `binary` with `args` and only the environment `env` (plus a PATH),
// standard input from /dev/null; standard output and error are captured
// through files in `dir`.
inline RunResult run_program(const std::filesystem::path& dir, const std::string& binary,
                             std::vector<std::string> args, std::vector<std::string> env) {
  return finish_program(start_program(dir, "", binary, std::move(args), std::move(env)));
}

}  // namespace td::testing
