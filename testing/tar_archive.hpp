/*
 * Builds the archive in memory: tar_gz appends a header and padded content for each entry, closes
 * the tar and compresses it in one call.
 */
#pragma once
// Test helper: a gzip-compressed tar stream built from entries, as the
// server's revision archive is (GNU long names for long paths).

#include <zlib.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace td::commands::testing {

struct TarEntry {
  std::string name;
  std::string content;
  // Content is written only for type '0'; other types get a header with size zero.
  char type = '0';
};

inline std::string tar_header(const std::string& name, std::size_t size, char type) {
  std::array<char, 512> h{};
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  auto put = [&](std::size_t at, std::size_t width, std::size_t value) {
    // Writes width - 1 octal digits and leaves the array's zero as terminator: size 10 becomes
    // 00000000012.
    auto text = fmt::format("{:0{}o}", value, width - 1);
    std::memcpy(h.data() + at, text.data(), width - 1);
  };
  put(100, 8, 0644);
  put(124, 12, size);
  put(136, 12, 0);
  h[156] = type;
  std::memcpy(h.data() + 257, "ustar  ", 8);
  // The checksum counts its own field as spaces; six digits and a NUL then overwrite all but the
  // last.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  auto text = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, text.data(), 7);
  return std::string(h.data(), h.size());
}

inline void append_entry(std::string& tar, const std::string& name, const std::string& content,
                         char type) {
  tar += tar_header(name, content.size(), type);
  tar += content;
  // 700 bytes get 324 zeros; a multiple of 512 gets none.
  if (auto rest = content.size() % 512) tar.append(512 - rest, '\0');
}

inline std::string gzip_bytes(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits selects the gzip wrapper.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string tar_gz(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    // The header's name field holds 100 bytes, so a longer name goes first as an entry of its own,
    // ending in NUL.
    if (e.name.size() > 100) append_entry(tar, "././@LongLink", e.name + '\0', 'L');
    append_entry(tar, e.name, e.type == '0' ? e.content : std::string(), e.type);
  }
  tar.append(1024, '\0');
  return gzip_bytes(tar);
}

}  // namespace td::commands::testing
