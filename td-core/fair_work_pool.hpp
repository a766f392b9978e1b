#pragma once
// A few threads that run the work of many callers in turn. A resource that
// every tenant shares (the script-check workers, the threads that wait on
// outside parties) is handed out here rather than to whoever asks first:
// each caller has its own bounded queue, and a thread that comes free takes
// the work of the tenant with work waiting that has fewest pieces running
// (the next in turn among equals), and within that tenant of the caller
// with fewest running (the next in turn among equals). So one caller's
// work never keeps another's waiting behind all of it: a tenant that has
// nothing running gets the next thread that comes free, so it waits at
// most for one piece of work per thread to end. Work that no thread took by its deadline is refused, and so
// is work past its caller's (or its tenant's) bound, at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "td-core/work_flow.hpp"

namespace td::core {

enum class WorkRefusal {
  queue_full,         // the caller already has its bound of work waiting
  tenant_queue_full,  // the caller's tenant already has its bound of work waiting
  timed_out,   // no thread was free for it by its deadline
  stopped,     // the pool stopped before the work ran
};

std::string_view work_refusal_text(WorkRefusal refusal);

struct FairWorkPoolSettings {
  std::string name;                   // in the log lines of its threads
  std::size_t threads = 1;            // at least one
  std::size_t queue_per_caller = 16;  // work of one caller waiting at most
  std::size_t queue_per_tenant = 64;  // work of one tenant waiting at most
  // Work of one tenant (of one caller) running at once at most, so that
  // work that waits long (on an outside party) leaves threads to the
  // others; 0: as many as there are threads.
  std::size_t running_per_tenant = 0;
  std::size_t running_per_caller = 0;
  // The last `reserved_threads` free threads are kept for a tenant that has
  // nothing running, while such a tenant has had work here within
  // `reserve_window`: a tenant already running work takes one of them only
  // when no other tenant has come that recently, or when every one that
  // has still has work running. So a tenant that comes back finds a thread
  // free however much another keeps waiting, and a tenant alone has every
  // thread. 0: none kept.
  std::size_t reserved_threads = 0;
  std::chrono::milliseconds reserve_window{1000};
};

class FairWorkPool {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs on one of the pool's threads, with that thread's index
  // (0 … threads - 1), so that work can use what the thread keeps; its
  // flow is the thread's current work flow meanwhile.
  using Work = std::function<void(std::size_t thread)>;
  // Runs in place of the work when it will not run: on the asking thread
  // for queue_full, otherwise on a thread of the pool.
  using Refused = std::function<void(WorkRefusal)>;

  explicit FairWorkPool(FairWorkPoolSettings settings);
  FairWorkPool(const FairWorkPool&) = delete;
  FairWorkPool& operator=(const FairWorkPool&) = delete;
  // Stops the pool.
  ~FairWorkPool();

  // Queues `work` for `flow`; exactly one of `work` and `refused` runs,
  // once. Work whose deadline is Clock::time_point::max() waits as long as
  // it takes. Neither may call submit on this pool while it holds a lock that
  // the other needs; both may call submit.
  void submit(const WorkFlow& flow, Clock::time_point deadline, Work work, Refused refused);

  // Refuses the work still waiting ("stopped"), waits for the running work
  // and ends the threads. Work submitted afterwards is refused at once.
  // Not to be called from the pool's own work.
  void stop();

  struct Load {
    std::size_t threads = 0;
    std::size_t running = 0;
    std::size_t waiting = 0;
  };
  Load load() const;
  const FairWorkPoolSettings& settings() const { return settings_; }

 private:
  struct Item {
    std::uint64_t id = 0;
    WorkFlow flow;
    Clock::time_point deadline;
    Work work;
    Refused refused;
  };
  struct CallerQueue {
    std::deque<Item> items;
  };
  struct TenantQueue {
    std::map<std::string, CallerQueue, std::less<>> callers;
    std::deque<std::string> turns;  // callers with work waiting, the next first
    std::size_t waiting = 0;
  };

  void stop_once();
  void run_thread(std::size_t index);
  void run_reaper();
  // The next item in turn (fewest running first) whose tenant and caller
  // are below their running bounds (`bounded`), else any; the lock held. None when nothing waits
  // that may run.
  std::optional<Item> take_next(bool bounded);
  // Whether `tenant`, which has work running, is to leave the last free
  // threads to another tenant; sets held_until_ to when that ends.
  bool leaves_reserve(const std::string& tenant, Clock::time_point now);
  void note_seen(const std::string& tenant, Clock::time_point now);
  bool may_run(const std::string& tenant, const std::string& caller) const;
  void note_finished(const WorkFlow& flow);
  // Takes every item whose deadline has passed; the lock held.
  std::vector<Item> take_expired(Clock::time_point now);
  Clock::time_point earliest_deadline() const;

  const FairWorkPoolSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable deadlines_changed_;
  std::map<std::string, TenantQueue, std::less<>> tenants_;
  std::deque<std::string> tenant_turns_;  // tenants with work waiting, the next first
  std::size_t waiting_ = 0;
  std::size_t running_ = 0;
  // Running work per tenant, and per caller (keyed tenant, NUL, caller).
  std::map<std::string, std::size_t, std::less<>> running_tenants_;
  std::map<std::string, std::size_t, std::less<>> running_callers_;
  // When each tenant last handed over work or had work end, while within
  // reserve_window; and until when a free thread is held for one of them.
  std::map<std::string, Clock::time_point, std::less<>> last_seen_;
  Clock::time_point held_until_ = Clock::time_point::max();
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
  std::once_flag stopped_;
  std::vector<std::thread> threads_;
  std::thread reaper_;
};

}  // namespace td::core
