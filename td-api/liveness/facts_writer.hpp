#pragma once
// Heartbeats that change nothing but the facts their agents report
// (uptime, counters, the host name) are written in groups, in the manner
// of the liveness flush: each request hands its report over and waits; one
// write at a time takes every report waiting (at most max_group) and writes
// them in one statement, in one platform transaction, and then answers
// each of them. A request is answered only once its group committed, so an
// orderly shutdown, which lets requests finish first, loses nothing that
// was acknowledged. A group that fails is written again report by report,
// each in a transaction of its own, and each request gets its own outcome.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "td-store/agents_facts.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::liveness {

class FactsGroupWriter : public std::enable_shared_from_this<FactsGroupWriter> {
 public:
  static constexpr std::size_t max_group = 4096;

  explicit FactsGroupWriter(std::weak_ptr<state::AppState> state);

  // Resumes once the report's group was written (or failed).
  boost::asio::awaitable<store::StoreResult<void>> write(store::ReportedFacts report);

  // Groups written in one statement, and reports handed over.
  std::uint64_t groups() const;
  std::uint64_t reports() const;

 private:
  struct Waiting {
    store::ReportedFacts report;
    std::move_only_function<void(store::StoreResult<void>)> answer;
  };
  void enqueue(const boost::asio::any_io_executor& executor, Waiting waiting);
  boost::asio::awaitable<void> run();

  std::weak_ptr<state::AppState> state_;
  mutable std::mutex mutex_;
  std::deque<Waiting> waiting_;
  bool writing_ = false;
  std::uint64_t groups_ = 0;
  std::uint64_t reports_ = 0;
};

std::shared_ptr<FactsGroupWriter> make_facts_group_writer(
    const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::liveness
