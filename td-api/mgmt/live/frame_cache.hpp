#pragma once
// The pictures of live views as their streams send them, shared by every
// stream of the process: each picture is read and base64-encoded once per
// sequence number, however many watchers follow its view. The lock guards
// the map only; reading and encoding happen outside it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-store/live.hpp"

namespace td::api::mgmt::live {

// When the map holds this many entries, those no stream holds are dropped
// before the next insertion.
inline constexpr std::size_t LIVE_FRAME_CACHE_PRUNE_AT = 65;

using FrameText = std::shared_ptr<const std::string>;

class LiveFrameCache {
 public:
  // The entry's text when it holds a picture of at least `wanted`.
  std::optional<FrameText> find(const core::Uuid& view, std::int64_t wanted) const;

  // Keeps the text for the view unless the entry holds a picture at least
  // as new, whose text is then returned instead.
  FrameText keep(const core::Uuid& view, std::int64_t seq, FrameText text);

  std::size_t size() const;

 private:
  struct Entry {
    std::int64_t seq = 0;
    FrameText text;
  };
  mutable std::mutex mutex_;
  std::unordered_map<core::Uuid, Entry> entries_;
};

// The one cache of this process.
LiveFrameCache& process_live_frame_cache();

// The frame event text of a picture (seq, at, media_type, width, height,
// data in standard base64 with padding), compact JSON.
std::string live_frame_event_text(const store::LiveFrame& frame);

// Reads the view's picture (absent while it has none).
using LiveFrameLoader = std::function<td::Result<std::optional<store::LiveFrame>, ApiError>()>;

// The frame text of the view at `wanted` or newer: from the cache, or read
// with `load`, encoded, and kept for the other streams.
td::Result<std::optional<FrameText>, ApiError> cached_frame_text(LiveFrameCache& cache,
                                                                const core::Uuid& view,
                                                                std::int64_t wanted,
                                                                const LiveFrameLoader& load);

}  // namespace td::api::mgmt::live
