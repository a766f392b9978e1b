#pragma once
// The server's script check pool: its worker processes and the queue in
// front of them, shared by every tenant as the database pool is. One
// thread per worker (ScriptCheckWorkers slots); a check waits in its
// caller's own bounded queue, and a thread that comes free takes the next
// tenant in turn that has checks waiting, and within it the next caller in
// turn (core::FairWorkPool). So one caller's checks never keep another's
// behind all of theirs: a check of another tenant waits at most for one
// check per worker to end. A check past its caller's or its tenant's bound
// is refused at once (queue_full), one no worker took by its deadline is
// refused then (timed_out): both mean the checks are busy.

#include <cstddef>
#include <expected>
#include <functional>
#include <vector>

#include "td-core/fair_work_pool.hpp"
#include "td-runner/check/worker.hpp"

namespace td::runner {

// Checks of one caller that may wait for a worker at once: a few
// requests' worth (a preview keeps at most SCRIPT_CHECKS_IN_FLIGHT of its
// checks queued), so that one caller with many requests in flight is told
// the checks are busy instead of filling the queue.
inline constexpr std::size_t SCRIPT_CHECK_QUEUE_PER_CALLER = 16;
// Of one tenant: four such callers; more of its callers are refused while
// its queue is that long, whatever the other tenants wait for.
inline constexpr std::size_t SCRIPT_CHECK_QUEUE_PER_TENANT = 64;
// Checks of one request queued at once; the next goes in as one ends, so
// a request with many scripts takes its turns with everybody else's.
inline constexpr std::size_t SCRIPT_CHECKS_IN_FLIGHT = 4;

struct ScriptCheckPoolSettings {
  ScriptCheckWorkerProgram program;
  ScriptCheckLimits limits;  // limits.workers: the pool's threads and workers
  std::size_t queue_per_caller = SCRIPT_CHECK_QUEUE_PER_CALLER;
  std::size_t queue_per_tenant = SCRIPT_CHECK_QUEUE_PER_TENANT;
};

class ScriptCheckPool {
 public:
  using Clock = core::FairWorkPool::Clock;
  using Answer = std::expected<std::vector<ScriptFinding>, core::WorkRefusal>;
  // Runs the check on the thread that takes it: what the caller needs
  // around the check (its log context) goes here.
  using Around = std::function<void(const std::function<void()>& check)>;

  explicit ScriptCheckPool(ScriptCheckPoolSettings settings);
  ScriptCheckPool(const ScriptCheckPool&) = delete;
  ScriptCheckPool& operator=(const ScriptCheckPool&) = delete;
  // Stops the pool, then ends the workers.
  ~ScriptCheckPool();

  // Queues the check for `flow`; `done` runs once with its findings or why
  // it was not made: on a thread of the pool, or on the calling thread
  // when refused at once. `around`, when given, wraps the check.
  void submit(const core::WorkFlow& flow, Clock::time_point deadline, ScriptCheckRequest request,
              std::function<void(Answer)> done, Around around = {});

  // Refuses the checks still waiting ("stopped") and waits for those under
  // way; later ones are refused at once.
  void stop();

  core::FairWorkPool::Load load() const { return threads_.load(); }
  const ScriptCheckLimits& limits() const { return workers_.limits(); }
  const ScriptCheckWorkers& workers() const { return workers_; }

 private:
  ScriptCheckWorkers workers_;
  // After the workers, so that its threads stop before the workers end.
  core::FairWorkPool threads_;
};

}  // namespace td::runner
