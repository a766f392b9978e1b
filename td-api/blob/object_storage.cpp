/*
 * Maps object keys to paths whose segments can serve as file names, and back. ObjectPath::parse
 * splits a key at '/' and escapes each piece, and unescape_path undoes this, accepting just the
 * spelling that escaping gives. The default put_file hands a file's content to the store's own
 * put.
 */
#include "td-api/blob/object_storage.hpp"

#include "td-core/file_read.hpp"

namespace td::api::blob {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Lower-case digits count as invalid, since escaping writes capitals: "%2e" is refused.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string escape_path_segment(std::string_view segment) {
  // These two would mean a directory if used as names; longer names with dots, such as ".a", pass
  // unchanged.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    // The percent sign is escaped too, so that decoding is unambiguous: "a%b" becomes "a%25b".
    // Bytes from 0x80 up are kept.
    if (c == '%' || c < 0x20 || c == 0x7F) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::optional<std::string> unescape_path_segment(std::string_view escaped) {
  // Beyond malformed input, needless escapes are refused: "%41" decodes to "A", which escapes to
  // plain "A" and so fails the comparison at the end.
  if (escaped.empty() || escaped == "." || escaped == "..") return std::nullopt;
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const auto c = static_cast<unsigned char>(escaped[i]);
    if (c == '/' || c < 0x20 || c == 0x7F) return std::nullopt;
    if (c != '%') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Both digits must be there: in "%2", i + 2 equals the size, 2.
    if (i + 2 >= escaped.size()) return std::nullopt;
    const int hi = hex_value(escaped[i + 1]);
    const int lo = hex_value(escaped[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Only the forms escape_path_segment writes decode: anything else would
  // make two names for one key.
  if (escape_path_segment(out) != escaped) return std::nullopt;
  return out;
}

// An empty segment inside makes the whole path fail, as in "a//b", but one trailing slash is
// accepted, and the empty path gives an empty string.
std::optional<std::string> unescape_path(std::string_view escaped) {
  std::string out;
  while (!escaped.empty()) {
    auto slash = escaped.find('/');
    auto segment = unescape_path_segment(escaped.substr(0, slash));
    if (!segment) return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out += *segment;
    if (slash == std::string_view::npos) break;
    escaped.remove_prefix(slash + 1);
  }
  return out;
}

ObjectPath ObjectPath::parse(std::string_view location) {
  ObjectPath path;
  while (!location.empty()) {
    auto slash = location.find('/');
    std::string_view segment = location.substr(0, slash);
    // Empty pieces are dropped, so "/a//b/" and "a/b" are the same path, and a key made of slashes
    // alone is the empty path.
    if (!segment.empty()) path.segments_.push_back(escape_path_segment(segment));
    if (slash == std::string_view::npos) break;
    location.remove_prefix(slash + 1);
  }
  return path;
}

std::string ObjectPath::to_string() const {
  std::string out;
  for (const auto& segment : segments_) {
    if (!out.empty()) out.push_back('/');
    out += segment;
  }
  return out;
}

// Holds the whole file in memory; a store that can copy in pieces overrides it.
ObjectResult<void> ObjectStorage::put_file(const ObjectPath& path,
                                           const std::filesystem::path& file) {
  auto bytes = core::read_whole_file(file);
  if (!bytes)
    return std::unexpected(
        ObjectError{ObjectError::Kind::other, "reading " + file.string() + ": " + bytes.error().message()});
  return put(path, std::move(*bytes));
}

}  // namespace td::api::blob
