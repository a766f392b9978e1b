/*
 * Unpacks a gzip-compressed tar held in memory into a map from path to content. The whole stream
 * is inflated first, then walked in 512-byte blocks: a header is verified, its size bounds the
 * content, and the position moves to the next block boundary. A long name found in one entry is
 * carried over to the next. Regular files alone are kept, and the first error discards everything
 * gathered so far.
 */
#include "td-commands/workcopy/archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "td-core/unicode.hpp"
#include "td-spec/file/read.hpp"

namespace td::commands {

namespace {

constexpr std::size_t kBlock = 512;

CommandResult<std::string> gunzip(std::string_view data) {
  z_stream z{};
  // 15 selects the largest window, and adding 16 makes zlib accept only a gzip wrapper. From here
  // on, every exit must call inflateEnd to free the state.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return command_error("gzip: cannot start inflating");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string message = z.msg ? z.msg : "invalid gzip stream";
      inflateEnd(&z);
      return command_error("gzip: " + message);
    }
    out.append(chunk, sizeof chunk - z.avail_out);
    // Input is used up and the output chunk still had room, so nothing more can come: the stream
    // was cut short. A full chunk instead means output may be pending, so the loop goes round
    // again.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return command_error("gzip: unexpected end of stream");
    }
  }
  inflateEnd(&z);
  return out;
}

std::string_view field_text(std::string_view block, std::size_t offset, std::size_t width) {
  std::string_view f = block.substr(offset, width);
  // A field that fills its width has no NUL; find then gives npos and min keeps the full width.
  return f.substr(0, std::min(f.find('\0'), f.size()));
}

// Leading spaces are skipped and a NUL or space ends the number: "0000644" gives 420. A blank
// field gives 0, any other character gives no value. The widest field read here, 12 digits, needs
// 36 bits and cannot overflow.
std::optional<std::uint64_t> octal(std::string_view block, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  bool any = false;
  for (char c : block.substr(offset, width)) {
    if (c == ' ' && !any) continue;
    if (c == '\0' || c == ' ') break;
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  return value;
}

bool checksum_matches(std::string_view block) {
  auto stored = octal(block, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  // The checksum's own 8 bytes count as spaces, as they did when it was computed. The cast makes
  // bytes above 127 add rather than subtract.
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  return sum == *stored;
}

}  // namespace

CommandResult<FileMap> unpack_revision_archive(std::string_view bytes) {
  auto tar = gunzip(bytes);
  if (!tar) return std::unexpected(std::move(tar.error()));
  const std::string_view data = *tar;
  FileMap files;
  std::optional<std::string> long_name;
  std::size_t at = 0;
  while (true) {
    if (at + kBlock > data.size()) return command_error("tar: unexpected end of archive");
    const std::string_view block = data.substr(at, kBlock);
    // A zero block ends the archive. This must precede the checksum test, which such a block
    // fails: its sum is 8 spaces, 256, against a stored 0.
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) break;
    if (!checksum_matches(block)) return command_error("tar: invalid header checksum");
    auto size = octal(block, 124, 12);
    if (!size) return command_error("tar: invalid entry size");
    at += kBlock;
    // The header fitted, so the subtraction cannot wrap, whereas adding a huge size to `at` could.
    if (*size > data.size() - at) return command_error("tar: unexpected end of archive");
    const std::string_view content = data.substr(at, *size);
    // Rounds up to whole blocks: 513 bytes advance by 1024, 0 bytes by none.
    at += (*size + kBlock - 1) / kBlock * kBlock;
    const char type = block[156];
    if (type == 'L') {
      long_name = std::string(content.substr(0, std::min(content.find('\0'), content.size())));
      continue;
    }
    std::string name;
    // Taken before the type is examined, so a skipped entry uses up its own long name and does not
    // pass it on.
    if (long_name) {
      name = std::move(*long_name);
      long_name.reset();
    } else {
      name = std::string(field_text(block, 0, 100));
      // POSIX ustar keeps the leading part of a long path in its prefix.
      if (block.substr(257, 6) == std::string_view("ustar\0", 6)) {
        const std::string_view prefix = field_text(block, 345, 155);
        if (!prefix.empty()) name = fmt::format("{}/{}", prefix, name);
      }
    }
    if (type != '0' && type != '\0') continue;
    // Checked before the path becomes a key; the message repairs the name because tar names can be
    // arbitrary bytes.
    if (!spec::is_valid_spec_path(name))
      return command_error(
          fmt::format("archive contains an invalid path {}", core::to_valid_utf8(name)));
    // The content is copied because it views the local tar buffer. A repeated path keeps the last
    // entry.
    files[name] = std::string(content);
  }
  return files;
}

}  // namespace td::commands
