#pragma once
// The threads that MCP tool calls run on: a fixed number, as many as calls
// may run at once. A tool call blocks its thread while its in-process
// requests are answered on the router's executor, so it takes neither one
// of the executor's threads nor one of the blocking pool's, which those
// requests need. A call past the limit waits in turn for the next slot
// given back, for a bounded time, holding no thread meanwhile.
//
//   auto slot = co_await calls.reserve(flow, wait);
//   if (!slot) ...refuse...;
//   co_await calls.run(std::move(*slot), transport, [&] { result = call_mcp_tool(...); });

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "td-api/mcp/inproc.hpp"
#include "td-api/permits.hpp"

namespace td::api::mcp {

class ToolCallPool {
 public:
  explicit ToolCallPool(std::size_t limit);
  ToolCallPool(const ToolCallPool&) = delete;
  ToolCallPool& operator=(const ToolCallPool&) = delete;
  // Ends the calls still running (their transports' time runs out) and
  // waits for their threads.
  ~ToolCallPool();

  std::size_t limit() const { return slots_.total(); }

  // One of the calls that may run now; none when `limit` are running.
  // Shared out by the caller's tenant and principal.
  std::optional<Permits::Permit> reserve(const WorkFlow& flow) { return slots_.try_acquire(flow); }
  // As reserve, waiting in turn (of the tenant that runs fewest first) for
  // `wait` at most.
  boost::asio::awaitable<std::optional<Permits::Permit>> reserve(
      const WorkFlow& flow, std::chrono::steady_clock::duration wait) {
    return acquire_permit(slots_, flow, wait);
  }
  // Calls waiting for one of the calls that may run.
  std::size_t waiting() const { return slots_.waiting(); }

  // Runs `work` for the transport's call on one of the pool's threads and
  // resumes the caller on its own executor once it has returned. The slot
  // is free again when the work has returned. When the caller is cancelled
  // (its client went away) the call ends: the transport's time runs out, so
  // its waiting request is dropped, its pauses end and it sends no more.
  boost::asio::awaitable<void> run(Permits::Permit slot,
                                   std::shared_ptr<McpInprocTransport> transport,
                                   std::function<void()> work);

  struct Impl;

 private:
  Permits slots_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace td::api::mcp
