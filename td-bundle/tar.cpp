/*
 * Walks a tar archive front to back over a ByteReader, which offers no seeking, and yields one
 * entry at a time. next() first discards what the caller left unread of the previous entry, then
 * reads headers until one describes an entry itself, applying the long-name and pax records met on
 * the way. It leaves the entry's extent in remaining_ and padding_, from which read() and
 * skip_rest() know where content stops and the next header starts. Once next() gives none,
 * rest_is_zeros() checks the tail of the stream.
 */
#include "td-bundle/tar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace td::bundle {

namespace {

// A header takes one block, and content is padded up to a whole number of blocks.
constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kLongNameLimit = 64 * 1024;
constexpr std::uint64_t kPaxLimit = 1024 * 1024;

// The result is a view into the block, so copy it before the block is refilled. A text that fills
// its field has no NUL and is taken whole.
std::string_view field(const char* block, std::size_t offset, std::size_t size) {
  std::string_view f(block + offset, size);
  if (auto nul = f.find('\0'); nul != std::string_view::npos) f = f.substr(0, nul);
  return f;
}

// Octal digits (spaces or NULs around them), or GNU base-256 when the first
// byte has its top bit set.
td::Result<std::uint64_t, std::string> numeric(const char* block, std::size_t offset,
                                               std::size_t size, const char* what) {
  const auto* p = reinterpret_cast<const unsigned char*>(block + offset);
  auto bad = [&] { return std::unexpected(fmt::format("invalid {} in a tar header", what)); };
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return bad();  // negative, or too large for 64 bits
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < size; ++i) {
      // The shift below drops the top byte, so that byte must still be zero. Leading zero bytes in
      // a wide field therefore pass.
      if (v >> 56) return bad();
      v = (v << 8) | p[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < size && (p[i] == ' ' || p[i] == '\0')) ++i;
  std::uint64_t v = 0;
  bool digits = false;
  for (; i < size && p[i] >= '0' && p[i] <= '7'; ++i) {
    // The next digit adds three bits, so v may use at most 61 before it. The digits 00000001750
    // give 1000.
    if (v >> 61) return bad();
    v = v * 8 + (p[i] - '0');
    digits = true;
  }
  for (; i < size; ++i)
    if (p[i] != ' ' && p[i] != '\0') return bad();
  // A blank field reads as zero rather than as an error.
  if (!digits) return std::uint64_t{0};
  return v;
}

bool all_zero(const char* data, std::size_t n) {
  return std::all_of(data, data + n, [](char c) { return c == '\0'; });
}

// An unset member means that the header's own value stands.
struct Pax {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
};

// Records "LEN KEY=VALUE\n", LEN counting the whole record.
td::Result<void, std::string> parse_pax(std::string_view text, Pax& out) {
  auto bad = [] { return std::unexpected(std::string("invalid pax extended header")); };
  while (!text.empty()) {
    std::size_t space = text.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) return bad();
    std::uint64_t len = 0;
    for (char c : text.substr(0, space)) {
      if (c < '0' || c > '9') return bad();
      len = len * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Keeps the record inside the text and makes len at least space + 2, so the subtraction below
    // can't wrap.
    if (len <= space + 1 || len > text.size() || text[len - 1] != '\n') return bad();
    // Drops the length, the space and the final newline: in "12 path=a.b\n" space is 2, and 12 - 2
    // - 2 leaves the 8 bytes "path=a.b".
    std::string_view record = text.substr(space + 1, len - space - 2);
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return bad();
    std::string_view key = record.substr(0, eq);
    std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      // A later record with the same key replaces the earlier one; keys other than path and size
      // are passed over.
      out.path = std::string(value);
    } else if (key == "size") {
      if (value.empty() || value.size() > 20) return bad();
      std::uint64_t v = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return bad();
        std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Dividing back gives a different number when the multiplication or addition wrapped.
        if (next / 10 != v) return bad();
        v = next;
      }
      out.size = v;
    }
    text.remove_prefix(len);
  }
  return {};
}

}  // namespace

// Loops because the source may return fewer bytes than asked for; here an end of stream is an
// error at any point.
td::Result<void, std::string> TarReader::read_exact(char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = source_.read(out + got, n - got);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == 0) return std::unexpected(std::string("unexpected end of the tar archive"));
    got += *r;
  }
  return {};
}

td::Result<bool, std::string> TarReader::read_block(char* block) {
  std::size_t got = 0;
  while (got < kBlock) {
    auto r = source_.read(block + got, kBlock - got);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == 0) {
      // Ending exactly on a block boundary is a normal end; ending inside a block is a truncated
      // archive.
      if (got == 0) return false;
      return std::unexpected(std::string("unexpected end of the tar archive"));
    }
    got += *r;
  }
  return true;
}

// The padding is skipped here too, since read() stops at the end of the content. Without this step
// the next header would be read from the wrong offset.
td::Result<void, std::string> TarReader::skip_rest() {
  std::array<char, 8192> buf;
  std::uint64_t left = remaining_ + padding_;
  while (left > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (auto r = read_exact(buf.data(), n); !r) return r;
    left -= n;
  }
  remaining_ = padding_ = 0;
  return {};
}

td::Result<std::string, std::string> TarReader::read_record(std::uint64_t size, std::uint64_t limit,
                                                            const char* what) {
  // Checked before the allocation, so a header can't make the reader reserve more than the limit.
  if (size > limit) return std::unexpected(fmt::format("{} of {} bytes", what, size));
  std::string out(static_cast<std::size_t>(size), '\0');
  if (auto r = read_exact(out.data(), out.size()); !r) return std::unexpected(r.error());
  // For 1000 bytes, 1000 % 512 is 488 and the padding is 24. The outer modulo turns 512 into 0
  // when the size is already a multiple.
  std::uint64_t pad = (kBlock - size % kBlock) % kBlock;
  char block[kBlock];
  if (pad > 0) {
    if (auto r = read_exact(block, static_cast<std::size_t>(pad)); !r)
      return std::unexpected(r.error());
  }
  return out;
}

td::Result<std::optional<TarEntry>, std::string> TarReader::next() {
  if (auto r = skip_rest(); !r) return std::unexpected(r.error());
  // Both are local to this call, so a record affects only the entry that follows it.
  std::optional<std::string> long_name;
  Pax pax;
  char block[kBlock];
  while (true) {
    auto got = read_block(block);
    if (!got) return std::unexpected(got.error());
    if (!*got || all_zero(block, kBlock)) return std::optional<TarEntry>{};

    auto checksum = numeric(block, 148, 8, "checksum");
    if (!checksum) return std::unexpected(checksum.error());
    // The checksum is the sum of all header bytes with its own eight counted as spaces. It is
    // compared before the size and type are acted on.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    if (sum != *checksum) return std::unexpected(std::string("invalid tar header checksum"));
    auto size = numeric(block, 124, 12, "size");
    if (!size) return std::unexpected(size.error());
    const char type = block[156];

    if (type == 'L') {
      auto name = read_record(*size, kLongNameLimit, "a long name record");
      if (!name) return std::unexpected(name.error());
      if (auto nul = name->find('\0'); nul != std::string::npos) name->resize(nul);
      long_name = std::move(*name);
      continue;
    }
    if (type == 'K' || type == 'g') {
      // The payload has to be read even though it is ignored, because the next header comes after
      // it.
      auto skipped = read_record(*size, kPaxLimit, "an extension record");
      if (!skipped) return std::unexpected(skipped.error());
      continue;
    }
    if (type == 'x') {
      auto text = read_record(*size, kPaxLimit, "a pax extended header");
      if (!text) return std::unexpected(text.error());
      if (auto parsed = parse_pax(*text, pax); !parsed) return std::unexpected(parsed.error());
      continue;
    }

    TarEntry entry;
    entry.type = type;
    entry.size = pax.size.value_or(*size);
    // A pax path wins over a long-name record, which wins over the header's name.
    if (pax.path) {
      entry.path = std::move(*pax.path);
    } else if (long_name) {
      entry.path = std::move(*long_name);
    } else {
      std::string_view name = field(block, 0, 100);
      std::string_view prefix = field(block, 345, 155);
      // The prefix field exists in POSIX ustar headers only; GNU headers use
      // those bytes for other things.
      bool ustar = std::memcmp(block + 257, "ustar\0", 6) == 0;
      // A prefix "a/b" and a name "c.txt" give "a/b/c.txt".
      entry.path = ustar && !prefix.empty() ? fmt::format("{}/{}", prefix, name) : std::string(name);
    }
    // Uses the entry's final size, so a pax size also decides where the next header is expected.
    remaining_ = entry.size;
    padding_ = (kBlock - entry.size % kBlock) % kBlock;
    return std::optional<TarEntry>(std::move(entry));
  }
}

// May return fewer bytes than asked for. The request is capped at remaining_, so padding never
// reaches the caller, and a source that ends early gives an error instead of 0.
td::Result<std::size_t, std::string> TarReader::read(char* out, std::size_t n) {
  if (remaining_ == 0 || n == 0) return std::size_t{0};
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
  auto r = source_.read(out, want);
  if (!r) return std::unexpected(std::move(r.error()));
  if (*r == 0) return std::unexpected(std::string("unexpected end of the tar archive"));
  remaining_ -= *r;
  return *r;
}

// Reads the source directly and stops at the first chunk holding a non-zero byte, so only a true
// result means the stream was read to its end.
td::Result<bool, std::string> TarReader::rest_is_zeros() {
  std::array<char, 8192> buf;
  while (true) {
    auto r = source_.read(buf.data(), buf.size());
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == 0) return true;
    if (!all_zero(buf.data(), *r)) return false;
  }
}

}  // namespace td::bundle
