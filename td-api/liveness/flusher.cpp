/*
 * Moves liveness marks from the batch to the store in a coroutine that sleeps on a timer between
 * flushes. The batch's hooks start that coroutine and cut its sleep short; each flush hands the
 * blocking write to a pool and resumes with the outcome. Flusher and hooks hold weak pointers, so
 * a sleeping task does not keep the state alive.
 */
#include "td-api/liveness/flusher.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/state/app_state.hpp"
#include "td-core/log.hpp"
#include "td-store/liveness.hpp"

namespace td::api::liveness {

namespace asio = boost::asio;

namespace {

const log::Logger& liveness_log() {
  static const log::Logger logger("td_api::liveness");
  return logger;
}

store::InetAddress inet_host(const IpAddress& ip) {
  store::InetAddress out;
  out.family = ip.family == IpFamily::v4 ? 4 : 6;
  out.prefix = ip.family == IpFamily::v4 ? 32 : 128;
  out.addr = ip.bytes;
  return out;
}

}  // namespace

FlushOutcome flush_liveness_blocking(LivenessBatch& batch, const store::StorePool& db) {
  // Held from the take to the commit or requeue, so a second flush, such as the one at shutdown,
  // finds the first one's entries either written or back in the batch.
  std::lock_guard writing(batch.write_mutex());
  std::vector<Entry> taken = batch.take();
  if (taken.empty()) return {};
  std::vector<store::AgentSeen> seen;
  seen.reserve(taken.size());
  for (const auto& [agent, mark] : taken) {
    std::optional<store::InetAddress> address;
    if (mark.address) address = inet_host(*mark.address);
    seen.push_back({agent, mark.seen_at, address});
  }
  // In key order, the rows are visited in index order.
  std::sort(seen.begin(), seen.end(),
            [](const auto& a, const auto& b) { return a.agent_instance_id < b.agent_instance_id; });
  auto written = store::transact(db, store::TxScope::platform(), [&](store::Tx& tx) {
    return store::write_agent_liveness(tx, seen);
  });
  if (!written) {
    liveness_log().warn(FLUSH_FAILED_MESSAGE,
                        {{"error", written.error().message}, {"n", taken.size()}});
    batch.requeue(std::move(taken));
    return {0, true};
  }
  return {taken.size(), false};
}

asio::awaitable<FlushOutcome> flush_liveness(std::shared_ptr<state::AppState> state) {
  co_return co_await state::run_blocking(
      *state->blocking, [&] { return flush_liveness_blocking(*state->liveness, state->db); });
}

struct LivenessFlusher::Impl {
  explicit Impl(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // touched on the strand only
  bool stopping = false;     // on the strand only
  std::atomic<bool> started{false};
};

LivenessFlusher::LivenessFlusher(asio::any_io_executor executor,
                                 std::weak_ptr<state::AppState> state)
    : impl_(std::make_unique<Impl>(executor)), state_(std::move(state)) {}

LivenessFlusher::~LivenessFlusher() = default;

void LivenessFlusher::start_task() {
  if (impl_->started.exchange(true)) return;
  asio::co_spawn(
      impl_->strand, [self = shared_from_this()] { return self->run(); }, asio::detached);
}

void LivenessFlusher::flush_early() {
  asio::post(impl_->strand, [weak = weak_from_this()] {
    // Ends only a wait in progress. During a flush there is none, and run() checks the pending
    // count itself afterwards.
    if (auto self = weak.lock()) self->impl_->timer.cancel();
  });
}

asio::awaitable<void> LivenessFlusher::run() {
  // The first tick is now; a tick missed while a flush ran comes at once
  // after it. An early flush leaves the ticks where they are.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    if (impl_->stopping) co_return;
    auto state = state_.lock();
    if (!state) co_return;
    auto outcome = co_await flush_liveness(state);
    if (outcome.written > 0) statements_.fetch_add(1);
    // A stop during the flush found no wait to cancel, so it has to be noticed before a new wait
    // begins.
    if (impl_->stopping) co_return;
    if (state->liveness->pending() >= EARLY_FLUSH_PENDING) continue;
    // Lets the state be destroyed during the wait; the lock at the top of the loop then fails and
    // ends the task.
    state.reset();
    // With a 1 s interval and a tick due at 10.0, a flush ending at 12.5 sets 11.0; that has
    // passed, so the wait returns at once.
    if (next_tick <= std::chrono::steady_clock::now()) next_tick += FLUSH_INTERVAL;
    impl_->timer.expires_at(next_tick);
    // as_tuple delivers a cancel as an error code; thrown, it would end the task. Expiry and
    // cancel both lead to the next flush or exit.
    co_await impl_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<FlushOutcome> LivenessFlusher::stop_and_flush() {
  co_await asio::post(impl_->strand, asio::use_awaitable);
  impl_->stopping = true;
  impl_->timer.cancel();
  auto state = state_.lock();
  if (!state) co_return FlushOutcome{};
  auto outcome = co_await flush_liveness(state);
  if (outcome.written > 0) statements_.fetch_add(1);
  co_return outcome;
}

std::shared_ptr<LivenessFlusher> start_liveness_flusher(
    const asio::any_io_executor& executor, const std::shared_ptr<state::AppState>& state) {
  auto flusher = std::make_shared<LivenessFlusher>(executor, state);
  // The state's batch keeps the hooks, so a strong pointer here would tie the flusher's lifetime
  // to the batch's.
  std::weak_ptr<LivenessFlusher> weak = flusher;
  state->liveness->set_hooks({
      .first_mark =
          [weak] {
            if (auto f = weak.lock()) f->start_task();
          },
      .early_flush =
          [weak] {
            if (auto f = weak.lock()) f->flush_early();
          },
  });
  return flusher;
}

}  // namespace td::api::liveness
