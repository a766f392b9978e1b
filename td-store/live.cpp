#include "td-store/live.hpp"

#include <fmt/format.h>

#include "td-store/pg/notify.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

StoreResult<LiveView> decode_live_view_row(const Row& row) {
  RowReader r(row);
  LiveView v;
  v.id = r.get<Uuid>("id");
  v.tenant_id = r.get<Uuid>("tenant_id");
  v.agent_instance_id = r.get<Uuid>("agent_instance_id");
  v.target_kind = r.get<std::string>("target_kind");
  v.target = r.get<std::string>("target");
  v.test_name = r.get<std::optional<std::string>>("test_name");
  v.frames = r.get<bool>("frames");
  v.created_by = r.get<Uuid>("created_by");
  v.created_at = r.get<Timestamp>("created_at");
  v.watched_until = r.get<Timestamp>("watched_until");
  v.state = r.get<std::optional<boost::json::value>>("state");
  v.state_seq = r.get<std::int64_t>("state_seq");
  v.post_seq = r.get<std::int64_t>("post_seq");
  v.posted_at = r.get<std::optional<Timestamp>>("posted_at");
  v.ended_at = r.get<std::optional<Timestamp>>("ended_at");
  v.frame_type = r.get<std::optional<std::string>>("frame_type");
  v.frame_width = r.get<std::optional<std::int32_t>>("frame_width");
  v.frame_height = r.get<std::optional<std::int32_t>>("frame_height");
  v.frame_at = r.get<std::optional<Timestamp>>("frame_at");
  v.frame_seq = r.get<std::int64_t>("frame_seq");
  if (auto st = r.status(); !st) return store_fail(st.error());
  return v;
}

StoreResult<LiveFrame> decode_live_frame_row(const Row& row) {
  RowReader r(row);
  LiveFrame f;
  f.frame_seq = r.get<std::int64_t>("frame_seq");
  f.frame_at = r.get<std::optional<Timestamp>>("frame_at");
  f.frame_type = r.get<std::optional<std::string>>("frame_type");
  f.frame_width = r.get<std::optional<std::int32_t>>("frame_width");
  f.frame_height = r.get<std::optional<std::int32_t>>("frame_height");
  f.frame = r.get<Bytes>("frame");
  if (auto st = r.status(); !st) return store_fail(st.error());
  return f;
}

StoreResult<void> lock_tenant_live_views(Tx& tx, const Uuid& tenant_id) {
  auto r = tx.query("SELECT pg_advisory_xact_lock(hashtextextended('live_view:' || $1::text, 0))",
                    tenant_id);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

StoreResult<std::int64_t> purge_tenant_live_views(Tx& tx, const Uuid& tenant_id) {
  return tx.execute("DELETE FROM live_view WHERE tenant_id = $1 AND watched_until <= now()",
                    tenant_id);
}

StoreResult<std::optional<LiveView>> join_live_view(Tx& tx, const Uuid& tenant_id,
                                                    const Uuid& runner_id,
                                                    std::string_view target_kind,
                                                    std::string_view target, double seconds) {
  return decode_opt_row<LiveView>(
      tx.query_opt(
          fmt::format("UPDATE live_view "
                      "SET watched_until = greatest(watched_until, now() + make_interval(secs => $5)) "
                      "WHERE tenant_id = $1 AND agent_instance_id = $2 AND target_kind = $3 "
                      "AND target = $4 RETURNING {}",
                      LIVE_VIEW_COLUMNS),
          tenant_id, runner_id, target_kind, target, seconds),
      decode_live_view_row);
}

StoreResult<std::vector<LiveView>> list_open_live_views(Tx& tx, const Uuid& tenant_id) {
  return decode_rows<LiveView>(
      tx.query(
          fmt::format("SELECT {} FROM live_view WHERE tenant_id = $1 AND watched_until > now() "
                      "ORDER BY created_at, id",
                      LIVE_VIEW_COLUMNS),
          tenant_id),
      decode_live_view_row);
}

StoreResult<LiveView> insert_live_view(Tx& tx, const Uuid& tenant_id, const NewLiveView& view,
                                       double seconds) {
  auto row = tx.query_one(
      fmt::format("INSERT INTO live_view (id, tenant_id, agent_instance_id, target_kind, target, "
                  "test_name, frames, created_by, watched_until) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, now() + make_interval(secs => $9)) "
                  "RETURNING {}",
                  LIVE_VIEW_COLUMNS),
      view.id, tenant_id, view.runner_id, view.target_kind, view.target, view.test_name,
      view.frames, view.created_by, seconds);
  if (!row) return store_fail(std::move(row.error()));
  return decode_live_view_row(*row);
}

StoreResult<std::optional<LiveView>> fetch_live_view_rows(Tx& tx, const Uuid& tenant_id,
                                                          const Uuid& view_id) {
  return decode_opt_row<LiveView>(
      tx.query_opt(
          fmt::format("SELECT {} FROM live_view WHERE tenant_id = $1 AND id = $2", LIVE_VIEW_COLUMNS),
          tenant_id, view_id),
      decode_live_view_row);
}

StoreResult<std::optional<LiveFrame>> select_live_view(Tx& tx, const Uuid& tenant_id,
                                                       const Uuid& view_id) {
  auto row = tx.query_opt(fmt::format("SELECT {} FROM live_view WHERE tenant_id = $1 AND id = $2 "
                                      "AND frame IS NOT NULL",
                                      LIVE_FRAME_COLUMNS),
                          tenant_id, view_id);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<LiveFrame>();
  auto f = decode_live_frame_row(**row);
  if (!f) return store_fail(std::move(f.error()));
  return std::optional<LiveFrame>(std::move(*f));
}

StoreResult<void> keep_live_view_watched(Tx& tx, const Uuid& tenant_id, const Uuid& view_id,
                                         double seconds) {
  return discard_count(tx.execute(
      "UPDATE live_view "
      "SET watched_until = greatest(watched_until, now() + make_interval(secs => $3)) "
      "WHERE tenant_id = $1 AND id = $2",
      tenant_id, view_id, seconds));
}

StoreResult<std::vector<LiveView>> select_runner_live_views(Tx& tx, const Uuid& tenant_id,
                                                            const Uuid& runner_id) {
  return decode_rows<LiveView>(
      tx.query(
          fmt::format("SELECT {} FROM live_view WHERE tenant_id = $1 AND agent_instance_id = $2 "
                      "AND watched_until > now() ORDER BY id",
                      LIVE_VIEW_COLUMNS),
          tenant_id, runner_id),
      decode_live_view_row);
}

StoreResult<std::optional<LivePostLock>> lock_live_view_for_post(Tx& tx, const Uuid& tenant_id,
                                                                 const Uuid& view_id,
                                                                 const Uuid& runner_id) {
  auto row = tx.query_opt(
      "SELECT post_seq, frames, watched_until > now() AS watched FROM live_view "
      "WHERE tenant_id = $1 AND id = $2 AND agent_instance_id = $3 FOR UPDATE",
      tenant_id, view_id, runner_id);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<LivePostLock>();
  RowReader r(**row);
  LivePostLock lock{r.get<std::int64_t>("post_seq"), r.get<bool>("frames"), r.get<bool>("watched")};
  if (auto st = r.status(); !st) return store_fail(st.error());
  return std::optional<LivePostLock>(lock);
}

StoreResult<void> store_live_post(Tx& tx, const Uuid& tenant_id, const Uuid& view_id,
                                  const LivePost& post) {
  const bool has_state = post.state.has_value();
  const bool has_picture = post.picture.has_value();
  std::optional<Bytes> bytes;
  std::optional<std::string> media_type;
  std::optional<std::int32_t> width, height;
  if (has_picture) {
    bytes = post.picture->bytes;
    media_type = post.picture->media_type;
    width = post.picture->width;
    height = post.picture->height;
  }
  // A picture for a view without frames is dropped; the rest of the post
  // is still taken.
  return discard_count(tx.execute(
      "UPDATE live_view SET post_seq = $3, posted_at = now(), "
      "state = CASE WHEN $4 THEN $5 ELSE state END, "
      "state_seq = state_seq + CASE WHEN $4 THEN 1 ELSE 0 END, "
      "ended_at = CASE WHEN NOT $4 THEN ended_at "
      "  WHEN $6 THEN coalesce(ended_at, now()) ELSE NULL END, "
      "frame = CASE WHEN $7 AND frames THEN $8 ELSE frame END, "
      "frame_type = CASE WHEN $7 AND frames THEN $9 ELSE frame_type END, "
      "frame_width = CASE WHEN $7 AND frames THEN $10 ELSE frame_width END, "
      "frame_height = CASE WHEN $7 AND frames THEN $11 ELSE frame_height END, "
      "frame_at = CASE WHEN $7 AND frames THEN now() ELSE frame_at END, "
      "frame_seq = frame_seq + CASE WHEN $7 AND frames THEN 1 ELSE 0 END "
      "WHERE tenant_id = $1 AND id = $2",
      tenant_id, view_id, post.seq, has_state, post.state, post.ended, has_picture, bytes,
      media_type, width, height));
}

StoreResult<LivePostOutcome> take_live_post(Tx& tx, const Uuid& tenant_id, const Uuid& view_id,
                                            const Uuid& runner_id, const LivePost& post) {
  auto lock = lock_live_view_for_post(tx, tenant_id, view_id, runner_id);
  if (!lock) return store_fail(std::move(lock.error()));
  if (!*lock) return LivePostOutcome::no_view;
  if (!(*lock)->watched) return LivePostOutcome::unwatched;
  // Posts can overtake each other on the way; an older one never
  // overwrites a newer one.
  if (post.seq <= (*lock)->post_seq) return LivePostOutcome::stale;
  if (auto s = store_live_post(tx, tenant_id, view_id, post); !s) return store_fail(s.error());
  auto n = publish_notification(tx, LIVE_CHANNEL, view_id.to_string());
  if (!n) return store_fail(std::move(n.error()));
  return LivePostOutcome::stored;
}

StoreResult<std::vector<std::pair<std::string, std::int64_t>>> count_watched_live_views(Tx& tx) {
  auto rows = tx.query(
      "SELECT t.slug, count(*) AS watched FROM live_view v JOIN tenant t ON t.id = v.tenant_id "
      "WHERE v.watched_until > now() GROUP BY t.slug ORDER BY t.slug");
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& row : *rows) {
    RowReader r(row);
    auto slug = r.get<std::string>("slug");
    auto n = r.get<std::int64_t>("watched");
    if (auto st = r.status(); !st) return store_fail(st.error());
    out.emplace_back(std::move(slug), n);
  }
  return out;
}

StoreResult<std::int64_t> purge_live_views(Tx& tx) {
  return tx.execute(
      "DELETE FROM live_view WHERE watched_until <= now() "
      "OR (target_kind <> 'monitor' AND ended_at < now() - interval '1 minute')");
}

}  // namespace td::store
