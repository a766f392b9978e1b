#pragma once
// A runner's post to a live view apart from the route: its limits, the
// checks of its picture and what of it the view's row takes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-core/api/runner_live.hpp"
#include "td-core/result.hpp"
#include "td-store/live.hpp"

namespace td::api::agent::taldrin_agent {

// Bytes of a post as received, before any inflation.
inline constexpr std::size_t LIVE_POST_LIMIT = std::size_t{1} << 20;
// Bytes of a picture once decoded, and of its base64 text.
inline constexpr std::size_t LIVE_PICTURE_LIMIT = std::size_t{512} << 10;
inline constexpr std::size_t LIVE_PICTURE_TEXT_LIMIT = 699'056;

// The body, inflated when gzip-encoded, read as one post: strict JSON with
// no member repeated in a record. A post's texts are bounded by the post
// (the picture's own text by the picture's limit), not by the string limit
// of other agent bodies. 400 "invalid_body" with the reader's message.
td::Result<LivePost, ApiError> parse_live_post_body(const http::Headers& headers,
                                                    std::string_view body);

// 413 "live.too_large" "a post has at most 1 MiB".
ApiError live_post_too_large();

// The picture as the view stores it: strict standard base64 of a JPEG of at
// most 512 KiB (the text is measured before it is decoded); width and
// height capped to the columns' range. 413 "live.too_large" or 400
// "live.frame" otherwise.
td::Result<store::LivePicture, ApiError> read_live_picture(const TaldrinAgentLiveFrame& frame);

// The post as the store takes it: seq capped to the column's range, the
// state in the server's own JSON form. Refused as the picture is.
td::Result<store::LivePost, ApiError> read_live_post(const LivePost& post);

}  // namespace td::api::agent::taldrin_agent
