#pragma once
// Alloy's wire forms built the way the agent builds them, for tests that
// speak to the server as Alloy does: protocol buffer fields one by one, the
// Prometheus remote-write request of its heartbeat pipeline, and a raw
// snappy block around it.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace td::testing::alloy_wire {

inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

inline std::string key(std::uint32_t number, unsigned wire_type) {
  return varint((std::uint64_t{number} << 3) | wire_type);
}

inline std::string bytes_field(std::uint32_t number, std::string_view value) {
  return key(number, 2) + varint(value.size()) + std::string(value);
}

inline std::string varint_field(std::uint32_t number, std::uint64_t value) {
  return key(number, 0) + varint(value);
}

inline std::string fixed64_field(std::uint32_t number, std::uint64_t value) {
  std::string out = key(number, 1);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

inline std::string double_field(std::uint32_t number, double value) {
  return fixed64_field(number, std::bit_cast<std::uint64_t>(value));
}

// remote-write 1.0: WriteRequest { repeated TimeSeries timeseries = 1; }
// TimeSeries { repeated Label labels = 1; repeated Sample samples = 2; }
// Label { string name = 1; string value = 2; }
// Sample { double value = 1; int64 timestamp = 2; }
struct Sample {
  double value = 0;
  std::int64_t timestamp = 0;
};

inline std::string sample(const Sample& s) {
  return double_field(1, s.value) + varint_field(2, static_cast<std::uint64_t>(s.timestamp));
}

// Labels in the order given (Alloy sorts them; the server must not care).
inline std::string series(const std::vector<std::pair<std::string, std::string>>& labels,
                          const std::vector<Sample>& samples) {
  std::string out;
  for (const auto& [name, value] : labels)
    out += bytes_field(1, bytes_field(1, name) + bytes_field(2, value));
  for (const auto& s : samples) out += bytes_field(2, sample(s));
  return bytes_field(1, out);
}

// A raw snappy block of literals only: valid for any decoder, if larger
// than a real compressor's output.
inline std::string snappy_literals(std::string_view data) {
  std::string out = varint(data.size());
  constexpr std::size_t kChunk = 65536;
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - at);
    const std::size_t len = n - 1;
    if (len < 60) {
      out.push_back(static_cast<char>(len << 2));
    } else if (len < 256) {
      out.push_back(static_cast<char>(60 << 2));
      out.push_back(static_cast<char>(len));
    } else {
      out.push_back(static_cast<char>(61 << 2));
      out.push_back(static_cast<char>(len & 0xff));
      out.push_back(static_cast<char>(len >> 8));
    }
    out.append(data.substr(at, n));
  }
  return out;
}

// The body Alloy's remote-write client posts: the series, compressed.
inline std::string remote_write_body(const std::vector<std::string>& encoded_series) {
  std::string request;
  for (const auto& s : encoded_series) request += s;
  return snappy_literals(request);
}

}  // namespace td::testing::alloy_wire
