#pragma once
// Live views of runs: for each open view, the latest state and the latest
// picture its runner posted (table live_view, unlogged). A view lives while
// someone watches: every viewer's stream moves watched_until on, and the
// job deletes views nobody watches any more.
//
// Tenant transactions for the API and the runner, platform ones for the job
// and the metrics. Nothing here commits; the "td_live" notification of a
// post goes out when the caller commits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_conn.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// Channel that wakes the streams of a view (payload: the view id).
inline constexpr std::string_view LIVE_CHANNEL = "td_live";

// Open views a tenant may have at once (the API refuses the next one).
inline constexpr std::size_t LIVE_VIEWS_PER_TENANT = 10;

// Target kinds.
inline constexpr std::string_view LIVE_TARGET_CASE = "case";
inline constexpr std::string_view LIVE_TARGET_SESSION = "session";
inline constexpr std::string_view LIVE_TARGET_MONITOR = "monitor";

// A view without its picture bytes.
struct LiveView {
  Uuid id;
  Uuid tenant_id;
  Uuid agent_instance_id;
  std::string target_kind;
  std::string target;
  std::optional<std::string> test_name;
  bool frames = true;
  Uuid created_by;
  Timestamp created_at{};
  Timestamp watched_until{};
  std::optional<boost::json::value> state;
  std::int64_t state_seq = 0;
  std::int64_t post_seq = 0;
  std::optional<Timestamp> posted_at;
  std::optional<Timestamp> ended_at;
  std::optional<std::string> frame_type;
  std::optional<std::int32_t> frame_width;
  std::optional<std::int32_t> frame_height;
  std::optional<Timestamp> frame_at;
  std::int64_t frame_seq = 0;
};

template <>
struct RowShape<LiveView> {
  using T = LiveView;
  static constexpr std::string_view table = "live_view";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("tenant_id", &T::tenant_id),
      col("agent_instance_id", &T::agent_instance_id), col("target_kind", &T::target_kind),
      col("target", &T::target), col("test_name", &T::test_name), col("frames", &T::frames),
      col("created_by", &T::created_by), col("created_at", &T::created_at),
      col("watched_until", &T::watched_until), col("state", &T::state),
      col("state_seq", &T::state_seq), col("post_seq", &T::post_seq),
      col("posted_at", &T::posted_at), col("ended_at", &T::ended_at),
      col("frame_type", &T::frame_type), col("frame_width", &T::frame_width),
      col("frame_height", &T::frame_height), col("frame_at", &T::frame_at),
      col("frame_seq", &T::frame_seq));
};

// The latest picture of a view.
struct LiveFrame {
  std::int64_t frame_seq = 0;
  std::optional<Timestamp> frame_at;
  std::optional<std::string> frame_type;
  std::optional<std::int32_t> frame_width;
  std::optional<std::int32_t> frame_height;
  Bytes frame;
};

template <>
struct RowShape<LiveFrame> {
  using T = LiveFrame;
  static constexpr auto columns =
      row_columns<T>(col("frame_seq", &T::frame_seq), col("frame_at", &T::frame_at),
                     col("frame_type", &T::frame_type), col("frame_width", &T::frame_width),
                     col("frame_height", &T::frame_height), col("frame", &T::frame));
};

// Serialises the opening of views in one tenant until the transaction ends.
StoreResult<void> lock_tenant_live_views(Tx& tx, const Uuid& tenant_id);

// Deletes the tenant's views whose watched_until has passed.
StoreResult<std::int64_t> purge_tenant_live_views(Tx& tx, const Uuid& tenant_id);

// Joins the view of that target on that runner: watched_until becomes the
// later of its value and now + seconds. Absent when there is none.
StoreResult<std::optional<LiveView>> join_live_view(Tx& tx, const Uuid& tenant_id,
                                                    const Uuid& runner_id,
                                                    std::string_view target_kind,
                                                    std::string_view target, double seconds);

// The tenant's watched views, by created_at, id.
StoreResult<std::vector<LiveView>> list_open_live_views(Tx& tx, const Uuid& tenant_id);

// Open live views per tenant slug (ascending), over every tenant the
// transaction sees.
StoreResult<std::vector<std::pair<std::string, std::int64_t>>> count_open_live_views(Tx& tx);

struct NewLiveView {
  Uuid id;
  Uuid runner_id;
  std::string target_kind;
  std::string target;
  std::optional<std::string> test_name;
  bool frames = true;
  Uuid created_by;
};

// Inserts a view watched until now + seconds.
StoreResult<LiveView> insert_live_view(Tx& tx, const Uuid& tenant_id, const NewLiveView& view,
                                       double seconds);

StoreResult<std::optional<LiveView>> fetch_live_view_rows(Tx& tx, const Uuid& tenant_id,
                                                          const Uuid& view_id);

// The view's picture; absent while it has none.
StoreResult<std::optional<LiveFrame>> select_live_view(Tx& tx, const Uuid& tenant_id,
                                                       const Uuid& view_id);

// watched_until = the later of its value and now + seconds.
StoreResult<void> keep_live_view_watched(Tx& tx, const Uuid& tenant_id, const Uuid& view_id,
                                         double seconds);

// The same, telling how many rows it moved on (0: the view is gone).
StoreResult<std::int64_t> extend_live_view_watch(Tx& tx, const Uuid& tenant_id, const Uuid& view_id,
                                                 double seconds);

// The runner's watched views, by id.
StoreResult<std::vector<LiveView>> select_runner_live_views(Tx& tx, const Uuid& tenant_id,
                                                            const Uuid& runner_id);

struct LivePostLock {
  std::int64_t post_seq = 0;
  bool frames = true;
  bool watched = false;  // watched_until still in the future
};

template <>
struct RowShape<LivePostLock> {
  using T = LivePostLock;
  static constexpr auto columns =
      row_columns<T>(col("post_seq", &T::post_seq), col("frames", &T::frames),
                     col("watched", &T::watched).computed("watched_until > now()"));
};

// Locks the view row for a post of that runner; absent when no such view is
// served by it.
StoreResult<std::optional<LivePostLock>> lock_live_view_for_post(Tx& tx, const Uuid& tenant_id,
                                                                 const Uuid& view_id,
                                                                 const Uuid& runner_id);

struct LivePicture {
  Bytes bytes;  // JPEG
  std::string media_type;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// One post of a runner, already checked by the API.
struct LivePost {
  std::int64_t seq = 0;  // the runner's sequence number
  std::optional<boost::json::value> state;
  bool ended = false;  // the state says the run ended
  std::optional<LivePicture> picture;
};

// The update of a post that was found fresh: post_seq and posted_at; the
// state (raising state_seq; ended_at kept from the first end, cleared by a
// running state) when there is one; the picture (raising frame_seq) when
// there is one and the view keeps frames.
StoreResult<void> store_live_post(Tx& tx, const Uuid& tenant_id, const Uuid& view_id,
                                  const LivePost& post);

enum class LivePostOutcome {
  stored,     // written; the view's streams are woken at commit
  no_view,    // gone, or not served by this runner
  unwatched,  // nobody watches any more
  stale,      // not newer than the last post taken
};

// What became of a post and of its picture: a taken post's picture is
// stored when the view keeps frames and dropped when it does not.
struct LivePostTaken {
  LivePostOutcome outcome = LivePostOutcome::no_view;
  bool frame_stored = false;
  bool frame_dropped = false;
};

// A runner's post, start to end: lock the view, drop the post when the view
// is gone, unwatched or has a newer post, else store it and publish the view
// id on "td_live"; with what became of the picture.
StoreResult<LivePostTaken> take_runner_live_post(Tx& tx, const Uuid& tenant_id,
                                                 const Uuid& view_id, const Uuid& runner_id,
                                                 const LivePost& post);

// ------------------------------------------------------------------ platform

// Deletes views nobody watches, and views of cases and sessions whose run
// ended more than a minute ago (watched or not). Returns how many.
StoreResult<std::int64_t> purge_live_views(Tx& tx);

}  // namespace td::store
