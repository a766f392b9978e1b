#pragma once
// Script checks in worker processes. The engine cannot be interrupted
// while it compiles, and nobody knows every input it compiles slowly or
// never returns from; so in the server every check of a script runs in a
// worker process of its own binary, which is killed when the check passes
// its CPU time or its wall-clock limit. The worker processes are kept for
// later checks, each checking one script at a time; no check sees
// anything of an earlier one but the engine's warm set-up.
//
// A check over a limit is the finding script_check_limit_text (code
// "test.script", no line); a worker that cannot be started or ends
// without an answer is a finding too. Who may use which worker, and how
// long a check waits for one, is the script check pool's
// (check/pool.hpp).

#include <chrono>
#include <cstddef>
#include <memory>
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
  // CPU time of one check (the worker is stopped when it has used that
  // much since the check began), and its time from being handed to a
  // worker to its answer.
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

// A check to make: the script, the names it may use and its target.
struct ScriptCheckRequest {
  std::string script;
  std::optional<ScriptCheckContext> context;
  ScriptTarget target = ScriptTarget::Unspecified;
  friend bool operator==(const ScriptCheckRequest&, const ScriptCheckRequest&) = default;
};

// Worker processes in numbered slots, `limits.workers` of them (at least
// one). A slot keeps its worker between checks and starts a new one when
// it has none or its worker ended (a check over a limit ends it). Each
// slot checks one script at a time: whoever calls check hands the slots
// out, one caller per slot (the script check pool gives each of its
// threads one slot).
class ScriptCheckWorkers {
 public:
  ScriptCheckWorkers(ScriptCheckWorkerProgram program, ScriptCheckLimits limits);
  ScriptCheckWorkers(const ScriptCheckWorkers&) = delete;
  ScriptCheckWorkers& operator=(const ScriptCheckWorkers&) = delete;
  // Ends the workers; no check may be under way.
  ~ScriptCheckWorkers();

  std::size_t slots() const { return slots_.size(); }
  const ScriptCheckLimits& limits() const { return limits_; }

  // The findings of the check in the slot's worker, under the limits: the
  // limit's finding when it passes one, a finding when the worker cannot
  // be started or ends without an answer. Blocks until then.
  std::vector<ScriptFinding> check(std::size_t slot, const ScriptCheckRequest& request);

  // The process of the slot's worker, none while it has none.
  std::optional<int> worker_process(std::size_t slot) const;

 private:
  struct Slot;
  ScriptCheckWorkerProgram program_;
  ScriptCheckLimits limits_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

// The worker's side: reads requests from `channel` and answers each with
// the findings of check_test_script_here, until the channel ends. The
// process's exit status: 0 at the channel's end, 2 on a request that does
// not read.
int serve_script_checks(int channel);

}  // namespace td::runner
