#pragma once
// Raw connections for the tests of servers: a TCP client for bytes no HTTP
// client would send, and HTTP/2 frames written and read by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace td::testing {

// A raw TCP connection, for bytes no HTTP client would send.
class RawClient {
 public:
  // `receive_buffer`: a small one makes a client that does not read stop
  // the server's writes soon. `source` (host order; all of 127.0.0.0/8 is
  // loopback): the address it connects from, when given.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0, std::uint32_t source = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (source != 0) {
      addr.sin_addr.s_addr = htonl(source);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    }
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Everything until the server closes.
  std::string read_all() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // One answer of known small size: reads until the blank line and body arrive.
  std::string read_until(std::string_view marker) {
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whatever arrives within `limit` or until the server closes; `closed`
  // says which.
  std::string read_for(std::chrono::milliseconds limit, bool& closed) {
    std::string out;
    closed = false;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// HTTP/2 frames written and read by hand, for clients that do what no
// HTTP/2 library does.
namespace h2 {

constexpr std::uint8_t DATA = 0x0, HEADERS = 0x1, RST_STREAM = 0x3, SETTINGS = 0x4, GOAWAY = 0x7,
                       WINDOW_UPDATE = 0x8, CONTINUATION = 0x9;
constexpr std::uint8_t END_STREAM = 0x1, END_HEADERS = 0x4, PADDED = 0x8;
constexpr std::uint32_t NO_ERROR = 0x0, PROTOCOL_ERROR = 0x1, REFUSED_STREAM = 0x7, CANCEL = 0x8,
                        COMPRESSION_ERROR = 0x9, ENHANCE_YOUR_CALM = 0xb;

inline void put32(std::string& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload = {}) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(payload.size());
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  put32(f, stream);
  f += payload;
  return f;
}

// The connection preface with the client's SETTINGS, the initial window
// of every stream given.
inline std::string preface(std::uint32_t initial_window) {
  std::string settings;
  settings += std::string("\x00\x04", 2);  // SETTINGS_INITIAL_WINDOW_SIZE
  put32(settings, initial_window);
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, settings);
}

// An HPACK string literal, not Huffman-coded: its length as an integer
// of a 7-bit prefix, then its bytes.
inline std::string hpack_string(std::string_view text) {
  std::string out;
  std::size_t n = text.size();
  if (n < 127) {
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back('\x7f');
    for (n -= 127; n >= 128; n >>= 7) out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
    out.push_back(static_cast<char>(n));
  }
  return out + std::string(text);
}

// Each of `fields` as an HPACK literal of a new name, without indexing.
inline std::string literal_fields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block.push_back('\x00');
    block += hpack_string(name);
    block += hpack_string(value);
  }
  return block;
}

// A trailing HEADERS frame that ends the stream, holding `fields`.
inline std::string trailers(std::uint32_t stream,
                            const std::vector<std::pair<std::string, std::string>>& fields) {
  return frame(HEADERS, END_HEADERS | END_STREAM, stream, literal_fields(fields));
}

// A request head in HPACK without the dynamic table: the method and
// scheme from the static table, the path and the authority as literals of
// static names 4 and 1, then each of `fields` as a literal of a new name.
// (One frame: a head larger than the peer's frame size goes in
// CONTINUATION frames, `head_frames`.)
inline std::string request(std::uint32_t stream, std::string_view method, std::string_view path,
                           bool end_stream,
                           const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string block;
  block.push_back(method == "GET" ? '\x82' : '\x83');
  block.push_back('\x86');  // :scheme http
  block.push_back('\x04');
  block += hpack_string(path);
  block += "\x01\x01x";
  block += literal_fields(fields);
  return frame(HEADERS, END_HEADERS | (end_stream ? END_STREAM : 0), stream, block);
}

// A HEADERS frame (with `flags` besides END_HEADERS) split into a HEADERS
// frame and CONTINUATION frames of at most 16,384 bytes of its block each.
inline std::string head_frames(const std::string& headers_frame) {
  constexpr std::size_t kMost = 16384;
  const std::string block = headers_frame.substr(9);
  const auto flags = static_cast<std::uint8_t>(headers_frame[4]);
  std::uint32_t stream = 0;
  for (int i = 5; i < 9; ++i) stream = (stream << 8) | static_cast<std::uint8_t>(headers_frame[i]);
  if (block.size() <= kMost) return headers_frame;
  std::string out = frame(HEADERS, flags & ~END_HEADERS, stream, block.substr(0, kMost));
  for (std::size_t at = kMost; at < block.size(); at += kMost) {
    const bool last = at + kMost >= block.size();
    out += frame(CONTINUATION, last ? END_HEADERS : 0, stream, block.substr(at, kMost));
  }
  return out;
}

// The status of an answer's HEADERS block when it leads with an indexed
// field of the static table (200, 204, 206, 304, 400, 404 or 500, as an
// encoder writes those); 0 otherwise.
inline int indexed_status(std::string_view block) {
  constexpr int kStatuses[] = {200, 204, 206, 304, 400, 404, 500};
  if (block.empty()) return 0;
  const int index = static_cast<std::uint8_t>(block[0]) ^ 0x80;
  return index >= 8 && index <= 14 ? kStatuses[index - 8] : 0;
}

inline std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  std::string payload;
  put32(payload, increment);
  return frame(WINDOW_UPDATE, 0, stream, payload);
}

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
  // RST_STREAM's error code, or GOAWAY's.
  std::uint32_t error() const {
    const std::size_t at = type == GOAWAY ? 4 : 0;
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4 && i < payload.size(); ++i)
      v = (v << 8) | static_cast<std::uint8_t>(payload[i]);
    return v;
  }
};

// The whole frames at the front of `bytes`, which loses them.
inline std::vector<Frame> take_frames(std::string& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 9) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    const std::size_t n = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
    if (bytes.size() - at < 9 + n) break;
    Frame f;
    f.type = b[3];
    f.flags = b[4];
    f.stream = ((std::uint32_t{b[5]} << 24) | (std::uint32_t{b[6]} << 16) |
                (std::uint32_t{b[7]} << 8) | b[8]) & 0x7FFFFFFF;
    f.payload = bytes.substr(at + 9, n);
    frames.push_back(std::move(f));
    at += 9 + n;
  }
  bytes.erase(0, at);
  return frames;
}

}  // namespace h2

}  // namespace td::testing
