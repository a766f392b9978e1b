#pragma once
// Whose work it is, for the resources that every tenant shares and that
// serve their users in turn (td-core/fair_work_pool.hpp, the database
// sessions): the tenant and, within it, the caller (a user, a token, an
// agent). The server's own work has an empty tenant.

#include <string>

namespace td::core {

struct WorkFlow {
  std::string tenant;
  std::string caller;
  friend bool operator==(const WorkFlow&, const WorkFlow&) = default;
};

// The flow of the server's own work (controllers, start-up, background
// loops): a flow of its own, served in turn with the tenants'.
inline WorkFlow server_work_flow() { return {"", "server"}; }

// The flow of the work that the thread is running for a shared pool, set
// by the pool for the time the work runs; null on other threads.
const WorkFlow* current_work_flow() noexcept;

// Makes `flow` the thread's current work flow for its lifetime.
class CurrentWorkFlow {
 public:
  explicit CurrentWorkFlow(const WorkFlow* flow) noexcept;
  ~CurrentWorkFlow();
  CurrentWorkFlow(const CurrentWorkFlow&) = delete;
  CurrentWorkFlow& operator=(const CurrentWorkFlow&) = delete;

 private:
  const WorkFlow* previous_;
};

}  // namespace td::core
