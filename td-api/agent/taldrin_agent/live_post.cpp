// A runner's post of the latest state and picture of a live view it
// serves: bounded and checked, then taken when the view is still watched
// and the post is newer than the last, waking the view's streams.

#include "td-api/agent/taldrin_agent/live_post.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <boost/json/serialize.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/taldrin_agent/bounded_body.hpp"
#include "td-api/agent/taldrin_agent/handlers.hpp"
#include "td-api/agent/taldrin_agent/identity.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/error_map.hpp"
#include "td-api/metrics.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/encoding.hpp"
#include "td-core/record/core.hpp"

namespace td::api::agent::taldrin_agent {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The single label of LIVE_FRAMES, which the handler fills with "stored" or "dropped".
inline constexpr std::array<std::string_view, 1> RESULT_LABEL = {"result"};
inline constexpr MetricDesc LIVE_FRAMES{
    "taldrin_live_frames_total",
    "Pictures of live views posted by runners: stored, or dropped for a view without frames.",
    RESULT_LABEL};
inline constexpr MetricDesc LIVE_FRAME_BYTES{"taldrin_live_frame_bytes_total",
                                             "Bytes of the live-view pictures stored.", {}};

// Shared by the check of the base64 text and the check of the decoded bytes, so a runner gets the
// same answer from both.
ApiError picture_too_large() {
  return make_api_error(413, "live.too_large", "a picture has at most 512 KiB");
}

ApiError not_jpeg() {
  return make_api_error(400, "live.frame", "a picture is a JPEG (image/jpeg)");
}

// Limits before casting: 4,000,000,000 becomes 2,147,483,647, where a bare cast would give a
// negative number.
std::int32_t capped_i32(std::uint32_t value) {
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
}

// Runs in one tenant transaction and blocks, so it is called through take_post_async. The outcome
// is returned only after the commit succeeded; an error at any step leaves early without
// committing.
td::Result<store::LivePostTaken, ApiError> take_post(state::AppState& state,
                                                     const store::AgentInstance& agent,
                                                     const core::Uuid& view,
                                                     const store::LivePost& post) {
  auto db = [](const store::StoreError& e) {
    return std::unexpected(convert_db_error_to_api_error(e));
  };
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return db(tx.error());
  auto taken = store::take_runner_live_post(*tx, agent.tenant_id, view, agent.id, post);
  if (!taken) return db(taken.error());
  if (auto committed = tx->commit(); !committed) return db(committed.error());
  return *taken;
}

// Moves the database work to the blocking pool so that the coroutine's thread is not held up. The
// agent, view and post are references, so the caller must keep them alive until this has been
// awaited; the handler does so by holding them as locals.
[[gnu::noinline]] asio::awaitable<td::Result<store::LivePostTaken, ApiError>> take_post_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    const core::Uuid& view, const store::LivePost& post) {
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return take_post(*state, agent, view, post); });
}

http::Response watching(bool value) {
  return http::json_response(200, core::to_json(LiveAck{value}));
}

}  // namespace

td::Result<LivePost, ApiError> parse_live_post_body(const http::Headers& headers,
                                                    std::string_view body) {
  return parse_runner_body<LivePost>(headers, body);
}

ApiError live_post_too_large() {
  return make_api_error(413, "live.too_large", "a post has at most 1 MiB");
}

td::Result<store::LivePicture, ApiError> read_live_picture(const TaldrinAgentLiveFrame& frame) {
  // Refuses overlong text before spending any work on decoding. The largest picture, 524,288
  // bytes, takes 4 * 174,763 = 699,052 characters, which is within the limit of 699,056.
  if (frame.data.size() > LIVE_PICTURE_TEXT_LIMIT) return std::unexpected(picture_too_large());
  auto bytes = core::base64_decode(frame.data);
  if (!bytes) return std::unexpected(make_api_error(400, "live.frame", "the picture is not base64"));
  // Still needed after the text check: 524,289 bytes also encode to 699,052 characters, so a
  // picture one byte too large is caught only here.
  if (bytes->size() > LIVE_PICTURE_LIMIT) return std::unexpected(picture_too_large());
  // The size test stands before the indexing, so a picture of no or one byte is refused without
  // reading past its end. FF D8 is the marker a JPEG starts with; nothing beyond it is examined,
  // and the media type must match letter for letter.
  if (frame.media_type != "image/jpeg" || bytes->size() < 2 || (*bytes)[0] != 0xFF ||
      (*bytes)[1] != 0xD8)
    return std::unexpected(not_jpeg());
  store::LivePicture picture;
  picture.bytes = std::move(*bytes);
  picture.media_type = frame.media_type;
  picture.width = capped_i32(frame.width);
  picture.height = capped_i32(frame.height);
  return picture;
}

td::Result<store::LivePost, ApiError> read_live_post(const LivePost& post) {
  store::LivePost out;
  // A seq of 2^63 becomes 2^63 - 1, the largest signed value, instead of turning negative. Larger
  // numbers all end up as that same value.
  out.seq = static_cast<std::int64_t>(
      std::min<std::uint64_t>(post.seq, std::numeric_limits<std::int64_t>::max()));
  // The picture and the state are independent: a post may carry either, both or neither, and a bad
  // picture refuses the whole post, state included.
  if (post.frame) {
    auto picture = read_live_picture(*post.frame);
    if (!picture) return std::unexpected(std::move(picture.error()));
    out.picture = std::move(*picture);
  }
  if (post.state) {
    out.state = core::to_json_value(*post.state);
    // The end is also kept as a flag of its own beside the JSON; it is set only from a state that
    // names an end.
    out.ended = post.state->ended.has_value();
  }
  return out;
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler taldrin_agent_live_post_handler(const std::shared_ptr<state::AppState>& state) {
  // The order of the steps decides which error wins: path, size, identity, body, picture, and last
  // the database. The body is therefore not parsed for a caller who fails authentication.
  return reading_body<LivePost>([state](http::Request& request) -> asio::awaitable<http::Response> {
    auto view = common::PathParam<"view", core::Uuid>::extract(request);
    // This error is returned as it is, while the later ones are turned into a response with
    // api_error_response.
    if (!view) co_return std::move(view.error());
    // The limit is on the body as received, before any inflation, and
    // holds before the caller is known.
    if (request.body.size() > LIVE_POST_LIMIT)
      co_return server::api_error_response(live_post_too_large(), request);
    auto agent = co_await authenticate_host_agent(state, request);
    if (!agent) co_return server::api_error_response(agent.error(), request);
    auto body = parse_live_post_body(request.headers, request.body);
    if (!body) co_return server::api_error_response(body.error(), request);
    auto post = read_live_post(*body);
    if (!post) co_return server::api_error_response(post.error(), request);

    auto taken = co_await take_post_async(state, *agent, view->value, *post);
    if (!taken) co_return server::api_error_response(taken.error(), request);
    // An unwatched view is a normal 200 that says false. A stale post gets true, like a stored
    // one, because the view is still watched even though this post was not taken. Only a stored
    // post goes on to the counters.
    switch (taken->outcome) {
      case store::LivePostOutcome::no_view:
        co_return server::api_error_response(make_not_found_error("live view"), request);
      case store::LivePostOutcome::unwatched:
        co_return watching(false);
      case store::LivePostOutcome::stale:
        co_return watching(true);
      case store::LivePostOutcome::stored:
        break;
    }
    if (taken->frame_stored) {
      state->metrics.counter(LIVE_FRAMES).with({"stored"}).inc();
      // Reads the picture of the post, so it relies on frame_stored being set only when the post
      // carried one.
      state->metrics.counter(LIVE_FRAME_BYTES).with({}).inc(post->picture->bytes.size());
    }
    // A stored outcome can still come with a dropped picture, so this is counted apart and the
    // runner is told true all the same.
    if (taken->frame_dropped) state->metrics.counter(LIVE_FRAMES).with({"dropped"}).inc();
    co_return watching(true);
  });
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::taldrin_agent
