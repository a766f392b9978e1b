#pragma once
// Script checks in worker processes. The engine cannot be interrupted
// while it compiles, and nobody knows every input it compiles slowly or
// never returns from; so once a program asks for it, every check of a
// script runs in a worker process of its own binary, which is killed when
// the check passes its CPU time or its wall-clock limit. The worker
// processes are kept for later checks, at most `workers` of them, each
// checking one script at a time (a check waits for one); no check sees
// anything of an earlier one but the engine's warm set-up.
//
// A check over a limit is the finding script_check_limit_text (code
// "test.script", no line); a worker that cannot be started or ends
// without an answer is a finding too. The check never runs in the calling
// process once workers are asked for.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-runner/check/check.hpp"

namespace td::runner {

// The only argument of a program started as a worker: it then serves
// checks on WORKER_CHANNEL_FD until that ends (serve_script_checks).
inline constexpr std::string_view SCRIPT_CHECK_WORKER_ARGUMENT = "script-check-worker";
inline constexpr int WORKER_CHANNEL_FD = 3;

struct ScriptCheckLimits {
  // CPU time of one check (whole seconds, as the system counts them), and
  // its time from being handed to a worker to its answer.
  std::chrono::seconds cpu{2};
  std::chrono::milliseconds time{4000};
  // Worker processes at most.
  std::size_t workers = 2;
};

// Workers for the CPUs the process may use: half of them, one to four.
std::size_t default_script_check_workers();

struct ScriptCheckWorkerProgram {
  std::string path;                    // "/proc/self/exe" for the program itself
  std::vector<std::string> arguments;  // after its name
};

// "the script check was stopped after 2s: the script is too long or too
// complex to check", with the CPU limit.
std::string script_check_limit_text(const ScriptCheckLimits& limits);

// From now on every check_test_script of this process runs in workers of
// `program`. Called again, the new program and limits apply to workers
// started from then on. The workers end with the process (their channel
// ends) or, idle, when this is called again.
void check_scripts_in_workers(ScriptCheckWorkerProgram program, ScriptCheckLimits limits);

// Back to checks in the calling process, the idle workers ended and busy
// ones once their check is done: for a test that asked for workers for a
// while.
void check_scripts_in_this_process();

// The check in a worker; nothing when checks run in this process.
std::optional<std::vector<ScriptFinding>> check_in_worker(
    std::string_view script, const std::optional<ScriptCheckContext>& context,
    ScriptTarget target);

// The worker's side: reads requests from `channel` and answers each with
// the findings of check_test_script_here, until the channel ends. The
// process's exit status: 0 at the channel's end, 2 on a request that does
// not read.
int serve_script_checks(int channel);

}  // namespace td::runner
