#pragma once
// The frame heads of what an HTTP/2 client sends, read beside the session
// that serves it: every frame is seen, also those that the session drops
// without a callback (DATA on a closed stream, frames of unknown types),
// so that frames carrying nothing can be counted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace td::api::server {

struct H2FrameHead {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::uint32_t length = 0;
  // The first bytes of the payload (at most 4; fewer when it is shorter),
  // such as a padded DATA frame's pad length.
  std::array<std::uint8_t, 4> start{};
  std::size_t start_size = 0;

  // A DATA frame that carries nothing: empty, or padding alone, and not
  // ending its stream.
  bool empty_data() const;
};

class H2FrameScanner {
 public:
  // Takes the next bytes of the connection, from the client's preface on;
  // `on_frame` is called once for each frame as soon as its head and the
  // first bytes of its payload are in.
  template <class F>
  void feed(std::string_view bytes, F&& on_frame) {
    for (std::size_t i = 0; i < bytes.size();) {
      const std::size_t used = step(bytes.substr(i));
      i += used;
      if (ready_) {
        ready_ = false;
        on_frame(static_cast<const H2FrameHead&>(frame_));
      }
    }
  }

 private:
  // Consumes at least one byte; sets `ready_` when a frame is ready.
  std::size_t step(std::string_view bytes);

  std::size_t preface_left_ = 24;
  std::array<std::uint8_t, 9> head_{};
  std::size_t head_size_ = 0;
  std::size_t payload_left_ = 0;
  bool reporting_ = false;  // reading the start of a payload
  bool ready_ = false;
  H2FrameHead frame_;
};

}  // namespace td::api::server
