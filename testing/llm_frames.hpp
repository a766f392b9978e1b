#pragma once
// The frames within the batches that a provider stream hands over. A
// batch is one or more whole frames, "data: " + compact JSON + "\n\n",
// one after another; compact JSON holds no line feed, so each frame ends
// at the first blank line after its start.

#include <string>
#include <string_view>
#include <vector>

namespace td::testing {

// Appends the frames of `batch` to `frames`; false when the batch is
// empty, a frame does not begin with "data: ", or bytes are left after
// the last whole frame.
inline bool split_frames(std::string_view batch, std::vector<std::string>& frames) {
  if (batch.empty()) return false;
  while (!batch.empty()) {
    const auto end = batch.find("\n\n");
    if (end == std::string_view::npos || !batch.starts_with("data: ")) return false;
    frames.emplace_back(batch.substr(0, end + 2));
    batch.remove_prefix(end + 2);
  }
  return true;
}

}  // namespace td::testing
