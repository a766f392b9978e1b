/*
 * Splits a client's HTTP/2 byte stream into frame heads, in pieces of any size. Each step takes
 * bytes for one stage only: the preface, then a nine-byte head, then the payload, whose first
 * bytes are kept and whose rest is skipped. All progress lives in the members, so bytes must
 * arrive in order and once.
 */
#include "td-api/server/h2_frames.hpp"

#include <algorithm>

namespace td::api::server {

namespace {

constexpr std::uint8_t kData = 0x0;
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kPadded = 0x8;

}  // namespace

bool H2FrameHead::empty_data() const {
  if (type != kData || (flags & kEndStream) != 0) return false;
  if (length == 0) return true;
  // The pad length byte counts toward the length too: with length 5 and start[0] 4, 1 + 4 fills
  // the frame and no data is left.
  return (flags & kPadded) != 0 && start_size > 0 && std::uint32_t{start[0]} + 1 == length;
}

std::size_t H2FrameScanner::step(std::string_view bytes) {
  if (preface_left_ > 0) {
    const std::size_t n = std::min(preface_left_, bytes.size());
    preface_left_ -= n;
    return n;
  }
  if (payload_left_ > 0) {
    std::size_t n = std::min(payload_left_, bytes.size());
    if (reporting_) {
      n = std::min(n, frame_.start.size() - frame_.start_size);
      std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), n,
                  frame_.start.begin() + static_cast<std::ptrdiff_t>(frame_.start_size));
      frame_.start_size += n;
      payload_left_ -= n;
      // A payload shorter than four bytes is ready at its end; a longer one still has
      // payload_left_ to skip.
      if (frame_.start_size == frame_.start.size() || payload_left_ == 0) {
        reporting_ = false;
        ready_ = true;
      }
      return n;
    }
    payload_left_ -= n;
    return n;
  }
  const std::size_t n = std::min(head_.size() - head_size_, bytes.size());
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), n,
              head_.begin() + static_cast<std::ptrdiff_t>(head_size_));
  head_size_ += n;
  if (head_size_ < head_.size()) return n;
  head_size_ = 0;
  frame_ = H2FrameHead{};
  frame_.length = (std::uint32_t{head_[0]} << 16) | (std::uint32_t{head_[1]} << 8) | head_[2];
  frame_.type = head_[3];
  frame_.flags = head_[4];
  // The mask drops the reserved top bit, which is not part of the stream id.
  frame_.stream = ((std::uint32_t{head_[5]} << 24) | (std::uint32_t{head_[6]} << 16) |
                   (std::uint32_t{head_[7]} << 8) | head_[8]) &
                  0x7FFFFFFF;
  payload_left_ = frame_.length;
  if (payload_left_ == 0)
    ready_ = true;
  else
    reporting_ = true;
  return n;
}

}  // namespace td::api::server
