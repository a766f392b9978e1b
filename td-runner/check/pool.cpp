#include "td-runner/check/pool.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace td::runner {

namespace {

core::FairWorkPoolSettings queue_of(const ScriptCheckPoolSettings& settings) {
  core::FairWorkPoolSettings out;
  out.name = "script checks";
  out.threads = std::max<std::size_t>(1, settings.limits.workers);
  out.queue_per_caller = settings.queue_per_caller;
  out.queue_per_tenant = settings.queue_per_tenant;
  // No tenant takes every worker: with two or more, one stays for the
  // others, so another tenant's check starts at once instead of waiting
  // for one of the busy tenant's checks to end.
  out.running_per_tenant = out.threads > 1 ? out.threads - 1 : 0;
  return out;
}

}  // namespace

ScriptCheckPool::ScriptCheckPool(ScriptCheckPoolSettings settings)
    : workers_(std::move(settings.program), settings.limits), threads_(queue_of(settings)) {}

ScriptCheckPool::~ScriptCheckPool() { stop(); }

void ScriptCheckPool::stop() { threads_.stop(); }

void ScriptCheckPool::submit(const core::WorkFlow& flow, Clock::time_point deadline,
                             ScriptCheckRequest request, std::function<void(Answer)> done,
                             Around around) {
  // Shared by the two callbacks, of which exactly one runs.
  struct Job {
    ScriptCheckRequest request;
    std::function<void(Answer)> done;
    Around around;
  };
  auto job = std::make_shared<Job>(Job{std::move(request), std::move(done), std::move(around)});
  threads_.submit(
      flow, deadline,
      [this, job](std::size_t thread) {
        std::vector<ScriptFinding> findings;
        const std::function<void()> check = [&] { findings = workers_.check(thread, job->request); };
        if (job->around) {
          job->around(check);
        } else {
          check();
        }
        job->done(std::move(findings));
      },
      [job](core::WorkRefusal why) { job->done(std::unexpected(why)); });
}

}  // namespace td::runner
