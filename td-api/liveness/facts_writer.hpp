#pragma once
// Heartbeats that change nothing but the facts their agents report
// (uptime, counters, the host name) are written in groups, in the manner
// of the liveness flush: each request hands its report over and waits. The
// agents are spread over `lanes` lanes by their id; per lane at most
// `depth` writes run at once, each taking every report waiting (at most
// max_group) whose agent has none in a write still running, and writing
// them in one statement, in one platform transaction sent in one round
// trip, and then answering each of them. An agent's reports are so written
// in order, and two writes running at once never write the same agent row.
// A group locks its agent rows in id order and no host row: the hosts its
// reports respell are written after it, in a transaction of their own, so
// a group never waits in a circle with another group (of this server or
// another on the same database), the liveness flush, or a writer of one
// agent and its host. A request is answered only once its group (and its
// respelling) committed, so an orderly shutdown, which lets requests finish first,
// loses nothing that was acknowledged. A group that fails is written again
// report by report, each in a transaction of its own, and each request
// gets its own outcome. A lane's write runs on a blocking thread and takes
// the next group there, as long as reports keep coming.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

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
  // Lanes write at once, each on a blocking thread with a database
  // connection of its own while reports keep coming. A group's write waits
  // mostly for its round trip, so more lanes carry more heartbeats: the
  // server takes half its pool.
  static constexpr std::size_t default_lanes = 4;
  static constexpr std::size_t most_lanes = 16;
  static std::size_t lanes_for_pool(std::size_t pool_size);
  // One write per lane unless asked for more: a second write of a lane
  // starts with whatever waits the moment it can, so groups get smaller
  // and each report costs the database and the server more.
  static constexpr std::size_t default_depth = 1;

  explicit FactsGroupWriter(std::weak_ptr<state::AppState> state,
                            std::size_t lanes = default_lanes, std::size_t depth = default_depth);

  // Resumes once the report's group was written (or failed).
  boost::asio::awaitable<store::StoreResult<void>> write(store::ReportedFacts report);

  // Groups written in one statement, and reports handed over.
  std::uint64_t groups() const;
  std::uint64_t reports() const;
  std::size_t lanes() const { return lanes_.size(); }

 private:
  struct Waiting {
    store::ReportedFacts report;
    // The requester's: its group's answering starts there (answer_group),
    // and `answer` resumes the requester on it.
    boost::asio::any_io_executor executor;
    std::move_only_function<void(store::StoreResult<void>)> answer;
  };
  struct Lane {
    std::mutex mutex;
    std::deque<Waiting> waiting;
    // Reports of each agent in a write still running.
    std::unordered_map<core::Uuid, std::size_t> in_flight;
    std::size_t writers = 0;
  };
  void enqueue(Waiting waiting);
  // Writes the lane's groups until none waits; each answered "the server
  // is stopping" without a state.
  void drain(Lane& lane, state::AppState* state);
  // Under the lane's lock: the reports of the group just written leave
  // the running writes; the next group is taken from those waiting.
  std::vector<Waiting> next_group(Lane& lane, const std::vector<core::Uuid>& written);
  // Resumes each requester of a group written with its outcome, and lets
  // the group's reports go on the requesters' side.
  static void answer_group(std::vector<Waiting>& group,
                           std::vector<store::StoreResult<void>>& outcomes,
                           std::vector<store::ReportedFacts> reports);

  std::weak_ptr<state::AppState> state_;
  std::size_t depth_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  mutable std::mutex counts_mutex_;
  std::uint64_t groups_ = 0;
  std::uint64_t reports_ = 0;
};

std::shared_ptr<FactsGroupWriter> make_facts_group_writer(
    const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::liveness
