#pragma once
// A small streaming reader of tar archives (ustar, GNU long names, pax
// `path` and `size` records), entry by entry over a byte stream, and what
// follows the end-of-archive marker.
//
// Only what the bundle reader needs: each entry's path, type flag and size
// and its content as a stream. Link targets, owners, modes and times are
// not read. Long-name and pax records are bounded (64 KiB and 1 MiB).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "td-core/result.hpp"

namespace td::bundle {

// A stream of bytes; read gives 0 at its end. Errors are texts.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual td::Result<std::size_t, std::string> read(char* out, std::size_t n) = 0;
};

struct TarEntry {
  std::string path;  // as the archive holds it: bytes, maybe not UTF-8
  char type = '0';   // the header's type flag
  std::uint64_t size = 0;
};

class TarReader {
 public:
  explicit TarReader(ByteReader& source) : source_(source) {}

  // The next entry, after skipping what is left of the current one; none
  // at the end-of-archive marker (or where the stream ends between
  // entries).
  td::Result<std::optional<TarEntry>, std::string> next();
  // The current entry's content; 0 at its end.
  td::Result<std::size_t, std::string> read(char* out, std::size_t n);
  // After next() gave none: the bytes after the end marker, read to the
  // end of the stream; false when one is not zero.
  td::Result<bool, std::string> rest_is_zeros();

 private:
  td::Result<bool, std::string> read_block(char* block);  // false at the end of the stream
  td::Result<void, std::string> read_exact(char* out, std::size_t n);
  td::Result<std::string, std::string> read_record(std::uint64_t size, std::uint64_t limit,
                                                   const char* what);
  td::Result<void, std::string> skip_rest();

  ByteReader& source_;
  std::uint64_t remaining_ = 0;  // content bytes of the current entry not yet read
  std::uint64_t padding_ = 0;    // then this many bytes of padding
};

}  // namespace td::bundle
