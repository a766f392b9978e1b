/*
 * Serves a live view as an event stream: it admits the caller, subscribes to the view's notices,
 * takes the first look and hands the open stream over as the response body. From then on the
 * stream calls back into a source object that runs its database work on the blocking pool. Every
 * piece of work opens and commits a transaction of its own, so none is held while the stream
 * waits. Looks, pictures and extensions use a plain tenant transaction, whereas admission and the
 * re-check go through the caller's full access check.
 */
#include "td-api/mgmt/live/stream_handler.hpp"

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/live/handlers.hpp"
#include "td-api/mgmt/live/views.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/record/core.hpp"
#include "td-store/live.hpp"

namespace td::api::mgmt::live {

namespace {

namespace asio = boost::asio;
using auth::TenantAuth;
using common::HandlerAnswer;

// A view that is gone or whose watch has lapsed is a good look with open false, not an error, so
// the stream can tell the end of a view from failed database work.
td::Result<LiveLook, ApiError> look_at(const TenantAuth& auth, const core::Uuid& view_id) {
  auto tx = db(store::begin_tenant_tx(auth.state->db, auth.tenant_id()));
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = db(store::fetch_live_view_rows(*tx, auth.tenant_id(), view_id));
  if (!row) return std::unexpected(std::move(row.error()));
  // One instant serves the open check, the record and the end check, so the three cannot disagree
  // when a limit passes in between.
  const auto now = core::now();
  LiveLook look;
  if (!*row || !live_view_is_open(**row, now)) {
    if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
    return look;
  }
  auto resolved = resolve_live_target(*tx, **row, auth.tenant_id());
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto record = build_live_view_record(*tx, auth.tenant_id(), **row, *resolved, now);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  look.open = true;
  look.record = core::to_json(*record);
  look.frame_seq = (*row)->frame_seq;
  look.frames = (*row)->frames;
  look.over = live_view_is_over(**row, *record, *resolved, now);
  return look;
}

td::Result<std::optional<store::LiveFrame>, ApiError> read_picture(const TenantAuth& auth,
                                                                   const core::Uuid& view_id) {
  auto tx = db(store::begin_tenant_tx(auth.state->db, auth.tenant_id()));
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto frame = db(store::select_live_view(*tx, auth.tenant_id(), view_id));
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return std::move(*frame);
}

// Database errors, a failed commit included, are folded into an empty answer, because the caller
// only tells moved, gone and failed apart.
std::optional<bool> extend_watch(const TenantAuth& auth, const core::Uuid& view_id) {
  auto tx = store::begin_tenant_tx(auth.state->db, auth.tenant_id());
  if (!tx) return std::nullopt;
  auto moved = store::extend_live_view_watch(*tx, auth.tenant_id(), view_id, WATCH_SECONDS);
  if (!moved) return std::nullopt;
  if (!tx->commit()) return std::nullopt;
  return *moved == 1;
}

// Runs the same load as the admission, so a view that is gone or lapsed answers false just as a
// lost right does. An error comes only from opening or committing the transaction.
td::Result<bool, ApiError> recheck_access(TenantAuth& auth, const core::Uuid& view_id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const bool allowed = load_watchable_live_view(auth, *tx, view_id).has_value();
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return allowed;
}

// Access checked, the view extended once, in the caller's transaction.
td::Result<void, ApiError> admit_stream(TenantAuth& auth, const core::Uuid& view_id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto loaded = load_watchable_live_view(auth, *tx, view_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (auto kept = db(store::keep_live_view_watched(*tx, auth.tenant_id(), view_id, WATCH_SECONDS));
      !kept)
    return std::unexpected(std::move(kept.error()));
  return db(tx->commit());
}

// Holds its own auth because the stream outlives the handler call. The cache is only referred to
// and has to outlive the source. The blocking lambdas use members through this, so the source must
// live until the awaited work is back.
class DatabaseSource final : public LiveViewSource {
 public:
  DatabaseSource(TenantAuth auth, const core::Uuid& view_id, LiveFrameCache& cache)
      : auth_(std::move(auth)), view_id_(view_id), cache_(cache) {}

  asio::awaitable<td::Result<LiveLook, ApiError>> look() override {
    co_return co_await state::run_blocking(*auth_.state->blocking,
                                           [&] { return look_at(auth_, view_id_); });
  }

  asio::awaitable<td::Result<std::optional<FrameText>, ApiError>> frame(std::int64_t seq) override {
    // The database read is passed as a callback, so that it can be skipped when the cache already
    // holds a fitting text.
    co_return co_await state::run_blocking(*auth_.state->blocking, [&] {
      return cached_frame_text(cache_, view_id_, seq,
                               [&] { return read_picture(auth_, view_id_); });
    });
  }

  asio::awaitable<std::optional<bool>> extend() override {
    co_return co_await state::run_blocking(*auth_.state->blocking,
                                           [&] { return extend_watch(auth_, view_id_); });
  }

  asio::awaitable<td::Result<bool, ApiError>> recheck() override {
    co_return co_await state::run_blocking(*auth_.state->blocking,
                                           [&] { return recheck_access(auth_, view_id_); });
  }

 private:
  TenantAuth auth_;
  core::Uuid view_id_;
  LiveFrameCache& cache_;
};

}  // namespace

std::shared_ptr<LiveViewSource> database_live_view_source(TenantAuth auth,
                                                          const core::Uuid& view_id,
                                                          LiveFrameCache& cache) {
  return std::make_shared<DatabaseSource>(std::move(auth), view_id, cache);
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<HandlerAnswer> stream_live_view(TenantAuth auth, core::Uuid view_id) {
  auto state = auth.state;
  auto admitted =
      co_await state::run_blocking(*state->blocking, [&] { return admit_stream(auth, view_id); });
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  // Subscribing comes before the first look: a change committed between the two leaves a notice
  // waiting, where the other order would miss it until the next poll.
  auto notices = store::subscribe_notifications(state->notifications, store::LIVE_CHANNEL);
  auto stream = std::make_shared<LiveEventStream>(
      view_id.to_string(), std::move(notices),
      database_live_view_source(std::move(auth), view_id, process_live_frame_cache()),
      steady_live_stream_clock());
  // Nothing has been sent yet, so a failed first look can still be answered as a plain error with
  // its own status.
  if (auto started = co_await stream->start(); !started)
    co_return std::unexpected(std::move(started.error()));
  http::Response response;
  response.headers.set("content-type", "text/event-stream");
  response.headers.set("cache-control", "no-cache");
  // Asks nginx not to buffer the answer, which would hold events back from the client.
  response.headers.set("x-accel-buffering", "no");
  response.stream = std::move(stream);
  co_return response;
}

#pragma GCC diagnostic pop

}  // namespace td::api::mgmt::live
