#pragma once
// The installation jobs, run about once a minute by the holder of shard 0:
// clean-ups of expired rows of every tenant (one all-or-nothing
// transaction), the blob deletion queue, the data-key rotation, and at
// most once an hour the blob sweeper.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td-controllers/context.hpp"

namespace td::controllers {

inline constexpr std::string_view BLOB_DELETE_FAILED_MESSAGE = "blob delete failed";
inline constexpr std::int64_t BLOB_DELETE_BATCH = 200;
inline constexpr std::int64_t ROTATION_LIMIT = 500;
inline constexpr std::chrono::seconds BLOB_SWEEP_INTERVAL{3600};
inline constexpr std::chrono::seconds BLOB_SWEEP_MIN_AGE{86400};

// When the blob sweeper last started in this process.
class BlobSweepGate {
 public:
  using Clock = std::chrono::steady_clock;
  // True, with `now` stored, when no sweep started in the hour before it.
  bool take(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
};

// Blocking: one run; success or the first failure (later phases then do
// not run).
Result<void> run_installation_jobs_now(ControllerContext& context, BlobSweepGate& gate,
                                       BlobSweepGate::Clock::time_point now);

boost::asio::awaitable<Result<void>> run_installation_jobs(ControllerContext& context,
                                                           BlobSweepGate& gate);

// The `installation_jobs` step of a process, with its own gate.
InstallationStep installation_jobs_step();

}  // namespace td::controllers
