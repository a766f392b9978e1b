/*
 * Keeps live views in the live_view table, where each row is open as long as its watched_until
 * lies in the future. Viewers join or insert a view and keep pushing that deadline forward, while
 * the runner lists its open views and posts states and pictures to them. A post is taken under a
 * row lock, checked against the deadline and the last sequence number, stored, and announced on
 * LIVE_CHANNEL. Everything runs in the caller's transaction, which the caller has to commit, and
 * errors come back in the StoreResult.
 */
#include "td-store/live.hpp"

#include "td-core/json_write.hpp"
#include "td-store/pg/notify.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

// Makes transactions that take this lock for the same tenant run one at a time. PostgreSQL
// releases it when the transaction ends, so there is no unlock call. Two tenants whose hashes
// collide would only wait for each other.
StoreResult<void> lock_tenant_live_views(Tx& tx, const Uuid& tenant_id) {
  auto r = tx.query("SELECT pg_advisory_xact_lock(hashtextextended('live_view:' || $1::text, 0))",
                    tenant_id);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

// Deletes exactly the views that the watched_until > now() queries leave out. Within one
// transaction now() stands still, so a view cannot fall between the two conditions.
StoreResult<std::int64_t> purge_tenant_live_views(Tx& tx, const Uuid& tenant_id) {
  return tx.execute("DELETE FROM live_view WHERE tenant_id = $1 AND watched_until <= now()",
                    tenant_id);
}

// Extends a matching view and returns it, or returns nothing if there is none to share. The
// deadline is not tested, so a view that has run out but is not yet purged is opened again.
StoreResult<std::optional<LiveView>> join_live_view(Tx& tx, const Uuid& tenant_id,
                                                    const Uuid& runner_id,
                                                    std::string_view target_kind,
                                                    std::string_view target, double seconds) {
  static const std::string sql =
      "UPDATE live_view "
      "SET watched_until = greatest(watched_until, now() + make_interval(secs => $5)) "
      "WHERE tenant_id = $1 AND agent_instance_id = $2 AND target_kind = $3 "
      "AND target = $4 RETURNING " +
      select_list<LiveView>();
  return decode_opt_row<LiveView>(
      tx.query_opt(sql, tenant_id, runner_id, target_kind, target, seconds));
}

// The id breaks ties between equal creation times, which keeps the order stable from call to call.
StoreResult<std::vector<LiveView>> list_open_live_views(Tx& tx, const Uuid& tenant_id) {
  return query_rows<LiveView>(
      tx, "FROM live_view WHERE tenant_id = $1 AND watched_until > now() ORDER BY created_at, id",
      tenant_id);
}

// Counts by tenant slug across tenants. A tenant without an open view is missing from the result,
// not listed with zero.
StoreResult<std::vector<std::pair<std::string, std::int64_t>>> count_open_live_views(Tx& tx) {
  auto rows = tx.query(
      "SELECT t.slug, count(*) FROM live_view v JOIN tenant t ON t.id = v.tenant_id WHERE "
      "v.watched_until > now() GROUP BY 1 ORDER BY 1");
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const Row& row : *rows) {
    auto slug = row.get<std::string>(0);
    auto count = row.get<std::int64_t>(1);
    if (!slug) return store_fail(std::move(slug.error()));
    if (!count) return store_fail(std::move(count.error()));
    out.emplace_back(std::move(*slug), *count);
  }
  return out;
}

// The first deadline is computed on the database clock, the same one the later checks use, so a
// difference to the caller's clock does not matter.
StoreResult<LiveView> insert_live_view(Tx& tx, const Uuid& tenant_id, const NewLiveView& view,
                                       double seconds) {
  static const std::string sql =
      "INSERT INTO live_view (id, tenant_id, agent_instance_id, target_kind, target, "
      "test_name, frames, created_by, watched_until) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, now() + make_interval(secs => $9)) "
      "RETURNING " +
      select_list<LiveView>();
  auto row = tx.query_one(sql, view.id, tenant_id, view.runner_id, view.target_kind, view.target,
                          view.test_name, view.frames, view.created_by, seconds);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<LiveView>(*row);
}

StoreResult<std::optional<LiveView>> fetch_live_view_rows(Tx& tx, const Uuid& tenant_id,
                                                          const Uuid& view_id) {
  return find_tenant_row<LiveView>(tx, tenant_id, view_id);
}

// Gives nothing both for an unknown view and for one that has no picture yet. The deadline plays
// no part, so the last picture stays readable until the row is deleted.
StoreResult<std::optional<LiveFrame>> select_live_view(Tx& tx, const Uuid& tenant_id,
                                                       const Uuid& view_id) {
  return query_opt_row<LiveFrame>(
      tx, "FROM live_view WHERE tenant_id = $1 AND id = $2 AND frame IS NOT NULL", tenant_id,
      view_id);
}

// Succeeds even if the view no longer exists, because the row count is thrown away;
// extend_live_view_watch runs the same update and returns the count.
StoreResult<void> keep_live_view_watched(Tx& tx, const Uuid& tenant_id, const Uuid& view_id,
                                         double seconds) {
  return discard_count(
      tx.execute("UPDATE live_view "
                 "SET watched_until = greatest(watched_until, now() + make_interval(secs => $3)) "
                 "WHERE tenant_id = $1 AND id = $2",
                 tenant_id, view_id, seconds));
}

// A result of 0 means the view is gone. The deadline never moves back: with 60 seconds left, a
// call with 10 keeps the 60.
StoreResult<std::int64_t> extend_live_view_watch(Tx& tx, const Uuid& tenant_id, const Uuid& view_id,
                                                 double seconds) {
  return tx.execute(
      "UPDATE live_view "
      "SET watched_until = greatest(watched_until, now() + make_interval(secs => $3)) "
      "WHERE tenant_id = $1 AND id = $2",
      tenant_id, view_id, seconds);
}

StoreResult<std::vector<LiveView>> select_runner_live_views(Tx& tx, const Uuid& tenant_id,
                                                            const Uuid& runner_id) {
  return query_rows<LiveView>(tx,
                              "FROM live_view WHERE tenant_id = $1 AND agent_instance_id = $2 "
                              "AND watched_until > now() ORDER BY id",
                              tenant_id, runner_id);
}

// The row lock lasts until the transaction ends, so posts to one view are handled one after
// another and the post_seq read here stays valid until the update. Matching the runner id keeps a
// runner from posting to another's view.
StoreResult<std::optional<LivePostLock>> lock_live_view_for_post(Tx& tx, const Uuid& tenant_id,
                                                                 const Uuid& view_id,
                                                                 const Uuid& runner_id) {
  return query_opt_row<LivePostLock>(
      tx,
      "FROM live_view "
      "WHERE tenant_id = $1 AND id = $2 AND agent_instance_id = $3 FOR UPDATE",
      tenant_id, view_id, runner_id);
}

// Updates only the parts the post carries. Without a state, the ended flag is ignored too. With
// one, a repeated end keeps the first ended_at, and a state that has not ended clears it. The
// state and frame counters go up by one for each stored part, whatever the gap in post.seq: after
// posts 3 and 7, both with a state, post_seq is 7 and state_seq has grown by 2.
StoreResult<void> store_live_post(Tx& tx, const Uuid& tenant_id, const Uuid& view_id,
                                  const LivePost& post) {
  const bool has_state = post.state.has_value();
  const bool has_picture = post.picture.has_value();
  // Stored as text (a json column), so that it is served back as written.
  std::optional<std::string> state_text;
  if (has_state) state_text = core::to_json_text(*post.state);
  // These stay NULL when there is no picture, and the CASE branches then keep the stored columns.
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
  return discard_count(
      tx.execute("UPDATE live_view SET post_seq = $3, posted_at = now(), "
                 "state = CASE WHEN $4 THEN $5::json ELSE state END, "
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
                 tenant_id, view_id, post.seq, has_state, state_text, post.ended, has_picture,
                 bytes, media_type, width, height));
}

StoreResult<LivePostTaken> take_runner_live_post(Tx& tx, const Uuid& tenant_id,
                                                 const Uuid& view_id, const Uuid& runner_id,
                                                 const LivePost& post) {
  auto lock = lock_live_view_for_post(tx, tenant_id, view_id, runner_id);
  if (!lock) return store_fail(std::move(lock.error()));
  // Returned with its default outcome when the view does not exist or belongs to another runner.
  LivePostTaken taken;
  if (!*lock) return taken;
  taken.outcome = LivePostOutcome::unwatched;
  if (!(*lock)->watched) return taken;
  // Posts can overtake each other on the way; an older one never
  // overwrites a newer one.
  taken.outcome = LivePostOutcome::stale;
  // An equal number counts as stale too, so a repeated post is not stored twice: with post_seq at
  // 5, posts 4 and 5 are skipped and 6 is taken.
  if (post.seq <= (*lock)->post_seq) return taken;
  if (auto s = store_live_post(tx, tenant_id, view_id, post); !s) return store_fail(s.error());
  // The message carries only the view id, so a listener has to read the row to get the new
  // content.
  auto n = publish_notification(tx, LIVE_CHANNEL, view_id.to_string());
  if (!n) return store_fail(std::move(n.error()));
  taken.outcome = LivePostOutcome::stored;
  // The frames flag was read under the lock, so it matches what the update saw. Both flags are
  // false when the post had no picture.
  taken.frame_stored = post.picture.has_value() && (*lock)->frames;
  taken.frame_dropped = post.picture.has_value() && !(*lock)->frames;
  return taken;
}

// Works across tenants, unlike purge_tenant_live_views. Views of kinds other than monitor also go
// one minute after they ended, even if still watched. A NULL ended_at never satisfies that
// comparison, so running views stay.
StoreResult<std::int64_t> purge_live_views(Tx& tx) {
  return tx.execute(
      "DELETE FROM live_view WHERE watched_until <= now() "
      "OR (target_kind <> 'monitor' AND ended_at < now() - interval '1 minute')");
}

}  // namespace td::store
