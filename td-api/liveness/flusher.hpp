#pragma once
// Writing the liveness batch: one platform transaction and one statement
// per flush, for all tenants together. The flusher task flushes every
// second (its first tick at once), and at once when a mark leaves 5000 or
// more agents pending; it starts with the first mark. A failed flush logs
// one warning and puts its entries back for a later flush. `serve` runs a
// last flush on an orderly shutdown, after the requests have drained, so
// that no mark is lost.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "td-api/liveness/batch.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::state {
struct AppState;
class BlockingPool;
}  // namespace td::api::state

namespace td::api::liveness {

inline constexpr std::string_view FLUSH_FAILED_MESSAGE = "flushing liveness failed; requeued";

struct FlushOutcome {
  std::size_t written = 0;  // entries taken and committed
  bool failed = false;      // the entries were put back
};

// Takes the batch and writes it on the calling thread, after any write in
// progress. Nothing taken: no transaction at all.
FlushOutcome flush_liveness_blocking(LivenessBatch& batch, const store::StorePool& db);

// The same on the state's blocking pool.
boost::asio::awaitable<FlushOutcome> flush_liveness(std::shared_ptr<state::AppState> state);

// The periodic flusher of one process.
class LivenessFlusher : public std::enable_shared_from_this<LivenessFlusher> {
 public:
  LivenessFlusher(boost::asio::any_io_executor executor, std::weak_ptr<state::AppState> state);
  ~LivenessFlusher();

  // Flushes that wrote something (one statement each).
  std::uint64_t statements() const { return statements_.load(); }

  // Stops the task (a flush in progress ends first) and flushes what is
  // left. For an orderly shutdown, once no request marks agents any more.
  boost::asio::awaitable<FlushOutcome> stop_and_flush();

  struct Impl;

 private:
  friend std::shared_ptr<LivenessFlusher> start_liveness_flusher(
      const boost::asio::any_io_executor& executor, const std::shared_ptr<state::AppState>& state);
  void start_task();
  void flush_early();
  boost::asio::awaitable<void> run();

  std::unique_ptr<Impl> impl_;
  std::weak_ptr<state::AppState> state_;
  std::atomic<std::uint64_t> statements_{0};
};

// Hooks the flusher to the state's batch: its task starts with the first
// mark, on `executor`.
std::shared_ptr<LivenessFlusher> start_liveness_flusher(
    const boost::asio::any_io_executor& executor, const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::liveness
