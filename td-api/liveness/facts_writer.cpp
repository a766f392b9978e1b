#include "td-api/liveness/facts_writer.hpp"

#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/state/app_state.hpp"
#include "td-api/state/blocking_executor.hpp"
#include "td-core/log.hpp"
#include "td-store/vector_agents.hpp"

namespace td::api::liveness {

namespace asio = boost::asio;

namespace {

const log::Logger& facts_log() {
  static const log::Logger logger("td_api::liveness");
  return logger;
}

using Outcome = store::StoreResult<void>;

// The group in one statement; failing that, report by report.
std::vector<Outcome> write_group(state::AppState& state,
                                 const std::vector<store::ReportedFacts>& reports, bool& grouped) {
  // Everything written here the agents state again with their next beat:
  // the commit need not wait for the log flush.
  auto written = [&]() -> store::StoreResult<std::vector<store::HostRespelling>> {
    auto tx = store::begin_platform_tx(state.db);
    if (!tx) return store::store_fail(std::move(tx.error()));
    tx->relax_commit();
    return store::write_reported_facts_and_commit(*tx, reports);
  }();
  grouped = written.has_value();
  if (written) {
    // A host respelled goes in a transaction of its own, which holds no
    // agent row while it waits for the host's; the reports are answered
    // once it committed.
    if (written->empty()) return std::vector<Outcome>(reports.size());
    auto respelled = store::transact(state.db, store::TxScope::platform(), [&](store::Tx& tx) {
      tx.relax_commit();
      return store::respell_hosts(tx, *written);
    });
    return std::vector<Outcome>(reports.size(), respelled);
  }
  facts_log().warn("writing a group of reported facts failed; writing them one by one",
                   {{"error", written.error().message}, {"n", reports.size()}});
  std::vector<Outcome> out;
  out.reserve(reports.size());
  for (const auto& r : reports) {
    out.push_back(store::transact(state.db, store::TxScope::tenant(r.tenant_id),
                                  [&](store::Tx& tx) -> store::StoreResult<void> {
                                    tx.relax_commit();
                                    return store::merge_reported_facts_at_commit(
                                        tx, r.tenant_id, r.agent_id, r.members,
                                        store::Sighting{r.seen_at, r.source});
                                  }));
  }
  return out;
}

}  // namespace

FactsGroupWriter::FactsGroupWriter(std::weak_ptr<state::AppState> state, std::size_t lanes,
                                   std::size_t depth)
    : state_(std::move(state)), depth_(std::max<std::size_t>(depth, 1)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(lanes, 1); ++i)
    lanes_.push_back(std::make_unique<Lane>());
}

std::uint64_t FactsGroupWriter::groups() const {
  std::lock_guard lock(counts_mutex_);
  return groups_;
}

std::uint64_t FactsGroupWriter::reports() const {
  std::lock_guard lock(counts_mutex_);
  return reports_;
}

asio::awaitable<Outcome> FactsGroupWriter::write(store::ReportedFacts report) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [this, &report](auto handler) {
        // Resumed on the requester's own executor. The group's answering
        // (answer_group) calls `answer` on a request thread, so the
        // resumption is queued on that thread itself.
        auto ex = asio::get_associated_executor(handler);
        auto answer = [handler = std::move(handler)](Outcome outcome) mutable {
          auto ex = asio::get_associated_executor(handler);
          asio::defer(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
          });
        };
        enqueue(Waiting{std::move(report), std::move(ex), std::move(answer)});
      },
      asio::use_awaitable);
}

void FactsGroupWriter::enqueue(Waiting waiting) {
  Lane& lane = *lanes_[std::hash<core::Uuid>{}(waiting.report.agent_id) % lanes_.size()];
  bool start = false;
  {
    std::lock_guard lock(lane.mutex);
    lane.waiting.push_back(std::move(waiting));
    if (lane.writers < depth_) {
      ++lane.writers;
      start = true;
    }
  }
  if (!start) return;
  // The writer runs on a blocking thread and stays there while reports
  // keep coming: going back to a request thread between groups would queue
  // each next group behind that thread's requests.
  auto state = state_.lock();
  if (!state || !state->blocking) {
    drain(lane, state.get());
    return;
  }
  asio::post(state::blocking_executor(*state->blocking),
             [self = shared_from_this(), &lane, state = std::weak_ptr(state)] {
               auto held = state.lock();
               self->drain(lane, held.get());
             });
}

void FactsGroupWriter::answer_group(std::vector<Waiting>& group, std::vector<Outcome>& outcomes,
                                    std::vector<store::ReportedFacts> reports) {
  // One hand-over to a request thread per group rather than one per
  // report: each hand-over from this thread takes the lock that every
  // request thread takes and wakes one of them, while the next group
  // waits. The request thread then queues each report's resumption on
  // itself, without that lock, and the other request threads take them
  // from there as they can. The reports go with it: their members were
  // built on request threads, and freeing them there keeps that work out
  // of the lane's cycle.
  struct Answer {
    std::move_only_function<void(Outcome)> answer;
    Outcome outcome;
  };
  std::vector<Answer> answers;
  answers.reserve(group.size());
  for (std::size_t i = 0; i < group.size(); ++i)
    answers.push_back({std::move(group[i].answer), std::move(outcomes[i])});
  asio::post(group.front().executor,
             [answers = std::move(answers), reports = std::move(reports)]() mutable {
               for (auto& a : answers) a.answer(std::move(a.outcome));
               reports.clear();
             });
}

std::vector<FactsGroupWriter::Waiting> FactsGroupWriter::next_group(
    Lane& lane, const std::vector<core::Uuid>& written) {
  std::lock_guard lock(lane.mutex);
  for (const auto& agent : written)
    if (auto it = lane.in_flight.find(agent); it != lane.in_flight.end())
      if (--it->second == 0) lane.in_flight.erase(it);
  std::vector<Waiting> group;
  if (lane.waiting.empty()) {
    --lane.writers;
    return group;
  }
  // An agent with a report in a running write waits for it: its reports
  // stay in order, and its row is never written twice at once. All of an
  // agent's waiting reports go together, in the order they came.
  std::deque<Waiting> kept;
  while (!lane.waiting.empty()) {
    Waiting& w = lane.waiting.front();
    if (group.size() < max_group && !lane.in_flight.contains(w.report.agent_id))
      group.push_back(std::move(w));
    else
      kept.push_back(std::move(w));
    lane.waiting.pop_front();
  }
  lane.waiting = std::move(kept);
  // A report left behind for a group's size waits for a writer that is
  // running: this one or another.
  for (const auto& w : group) ++lane.in_flight[w.report.agent_id];
  if (group.empty()) --lane.writers;
  return group;
}

void FactsGroupWriter::drain(Lane& lane, state::AppState* state) {
  std::vector<core::Uuid> written;
  for (;;) {
    auto group = next_group(lane, written);
    if (group.empty()) break;
    written.clear();
    std::vector<store::ReportedFacts> reports;
    reports.reserve(group.size());
    for (auto& w : group) {
      written.push_back(w.report.agent_id);
      reports.push_back(std::move(w.report));
    }
    std::vector<Outcome> outcomes;
    bool grouped = false;
    if (state != nullptr) {
      outcomes = write_group(*state, reports, grouped);
    } else {
      outcomes.assign(group.size(),
                      std::unexpected(store::StoreError::database("the server is stopping")));
    }
    {
      std::lock_guard lock(counts_mutex_);
      if (grouped) ++groups_;
      reports_ += group.size();
    }
    answer_group(group, outcomes, std::move(reports));
  }
}

std::shared_ptr<FactsGroupWriter> make_facts_group_writer(
    const std::shared_ptr<state::AppState>& state) {
  return std::make_shared<FactsGroupWriter>(
      state, FactsGroupWriter::lanes_for_pool(state->db.pool.settings().max_size));
}

std::size_t FactsGroupWriter::lanes_for_pool(std::size_t pool_size) {
  return std::clamp<std::size_t>(pool_size / 2, 1, most_lanes);
}

}  // namespace td::api::liveness
