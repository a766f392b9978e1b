#include "td-api/mgmt/live/frame_cache.hpp"

#include <algorithm>
#include <limits>

#include "td-core/api/live_views.hpp"
#include "td-core/encoding.hpp"
#include "td-core/record/core.hpp"

namespace td::api::mgmt::live {

namespace {

std::uint32_t width_of(const std::optional<std::int32_t>& value) {
  return value && *value > 0 ? static_cast<std::uint32_t>(*value) : 0;
}

}  // namespace

std::optional<FrameText> LiveFrameCache::find(const core::Uuid& view, std::int64_t wanted) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(view);
  if (found == entries_.end() || found->second.seq < wanted) return std::nullopt;
  return found->second.text;
}

FrameText LiveFrameCache::keep(const core::Uuid& view, std::int64_t seq, FrameText text) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= LIVE_FRAME_CACHE_PRUNE_AT)
    std::erase_if(entries_, [](const auto& entry) { return entry.second.text.use_count() <= 1; });
  auto& entry = entries_[view];
  if (entry.text && entry.seq >= seq) return entry.text;
  entry.seq = seq;
  entry.text = std::move(text);
  return entry.text;
}

std::size_t LiveFrameCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

LiveFrameCache& process_live_frame_cache() {
  static LiveFrameCache cache;
  return cache;
}

std::string live_frame_event_text(const store::LiveFrame& frame) {
  LiveFrameEvent event;
  event.seq = static_cast<std::uint64_t>(std::max<std::int64_t>(frame.frame_seq, 0));
  event.at = frame.frame_at;
  event.media_type = frame.frame_type.value_or("");
  event.width = width_of(frame.frame_width);
  event.height = width_of(frame.frame_height);
  event.data = core::base64_encode(std::span<const std::uint8_t>(frame.frame.data(), frame.frame.size()));
  return core::to_json(event);
}

td::Result<std::optional<FrameText>, ApiError> cached_frame_text(LiveFrameCache& cache,
                                                                const core::Uuid& view,
                                                                std::int64_t wanted,
                                                                const LiveFrameLoader& load) {
  if (auto held = cache.find(view, wanted)) return held;
  auto frame = load();
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (!*frame) return std::optional<FrameText>();
  auto text = std::make_shared<const std::string>(live_frame_event_text(**frame));
  return std::optional<FrameText>(cache.keep(view, (*frame)->frame_seq, std::move(text)));
}

}  // namespace td::api::mgmt::live
