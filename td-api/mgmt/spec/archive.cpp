/*
 * Packs a revision's files into a tar stream in memory, compresses it and wraps it as a download.
 * Each file becomes a header block and padded content, preceded by a long-name entry when its path
 * needs one. The whole tar is built before gzip runs, so memory holds both forms for a while.
 */
#include "td-api/mgmt/spec/archive.hpp"

#include <zlib.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace td::api::mgmt::spec {

namespace {

constexpr std::size_t BLOCK = 512;
constexpr std::size_t NAME_FIELD = 100;
// The size field holds 11 octal digits.
constexpr std::uint64_t MAX_ENTRY_SIZE = 077777777777ULL;

using Header = std::array<char, BLOCK>;

// The value must fit in width - 1 octal digits, because the format pads but never shortens. A size
// of 1000 in width 12 becomes 00000001750 and a NUL.
void put_octal(Header& h, std::size_t offset, std::size_t width, std::uint64_t value) {
  // width - 1 zero-padded digits and a NUL, as GNU tar writes them.
  auto text = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(h.data() + offset, text.data(), width - 1);
  h[offset + width - 1] = '\0';
}

Header make_header(std::string_view name, std::uint64_t size, char type) {
  Header h{};
  std::memcpy(h.data(), name.data(), std::min(name.size(), NAME_FIELD));
  put_octal(h, 100, 8, 0644);
  put_octal(h, 124, 12, size);
  put_octal(h, 136, 12, 0);
  h[156] = type;
  // This and the next copy fill bytes 257 to 264, the magic and version as GNU tar writes them.
  std::memcpy(h.data() + 257, "ustar ", 6);
  std::memcpy(h.data() + 263, " ", 2);  // a space and a NUL
  // The checksum is summed with its own field as spaces, then written as
  // six octal digits, a NUL and a space.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  // Without the cast, path bytes above 127 would count as negative where char is signed. The
  // largest sum, 512 * 255 = 130560, fits in six octal digits.
  for (char c : h) sum += static_cast<unsigned char>(c);
  auto text = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, text.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

void append_padded(std::string& out, std::string_view data) {
  out.append(data);
  // 1000 bytes leave a rest of 488 and get 24 NULs; a multiple of 512, zero included, gets none.
  if (auto rest = data.size() % BLOCK) out.append(BLOCK - rest, '\0');
}

td::Result<std::string> gzip(std::string_view data) {
  z_stream z{};
  // 15 + 16: a gzip wrapper; zlib writes its header without a name and
  // with modification time 0.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return td::fail("gzip: deflateInit2 failed");
  std::string out;
  // Room for the worst case lets a single deflate call finish the stream.
  out.resize(deflateBound(&z, data.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const auto written = z.total_out;
  // Runs before the result is checked, so the failure path releases zlib's state too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return td::fail(fmt::format("gzip: deflate returned {}", rc));
  out.resize(written);
  return out;
}

}  // namespace

td::Result<std::string> build_spec_archive(std::span<const store::SpecFileRecord> files) {
  std::string tar;
  for (const auto& file : files) {
    const std::string_view content = file.content;
    if (content.size() > MAX_ENTRY_SIZE)
      return td::fail(fmt::format("archive: {} is too large for a tar entry", file.path));
    // A path of exactly 100 bytes fills the field without a NUL and needs no extra entry.
    if (file.path.size() > NAME_FIELD) {
      std::string long_name = file.path;
      // The NUL counts in the entry's size: a 120-byte path gives 121.
      long_name += '\0';
      auto h = make_header("././@LongLink", long_name.size(), 'L');
      tar.append(h.data(), h.size());
      append_padded(tar, long_name);
    }
    auto h = make_header(file.path, content.size(), '\0');
    tar.append(h.data(), h.size());
    append_padded(tar, content);
  }
  // Two zero blocks mark the end of a tar stream.
  tar.append(2 * BLOCK, '\0');
  return gzip(tar);
}

SpecAnswer get_revision_archive(const RevisionSnapshot& snapshot) {
  auto archive = build_spec_archive(snapshot.files);
  if (!archive) return std::unexpected(make_internal_error(archive.error()));
  http::Response response;
  response.headers.add("content-type", "application/gzip");
  response.headers.add("content-disposition",
                       fmt::format("attachment; filename=\"spec-r{}.tar.gz\"", snapshot.revision));
  response.body = std::move(*archive);
  return response;
}

}  // namespace td::api::mgmt::spec
