#pragma once
// The object-storage backends under the blob store: object paths, the
// backend interface, and its failure value that tells a missing object
// apart from every other failure.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"

namespace td::api::blob {

// A location made safe to use as a path: split at "/", empty segments
// dropped, and each segment escaped so that none is "." or "..", holds a
// control character, or can be mistaken for an escape ("%" becomes "%25",
// control bytes "%XX", "." "%2E" and ".." "%2E%2E"). The escaping is
// one-to-one, so listings decode back to the keys that were written.
class ObjectPath {
 public:
  ObjectPath() = default;
  static ObjectPath parse(std::string_view location);

  // Escaped segments.
  const std::vector<std::string>& segments() const { return segments_; }
  bool empty() const { return segments_.empty(); }
  // The escaped segments joined with "/".
  std::string to_string() const;

  friend bool operator==(const ObjectPath&, const ObjectPath&) = default;

 private:
  std::vector<std::string> segments_;
};

std::string escape_path_segment(std::string_view segment);
// None when the text is not an escaped segment (a backend's own temporary
// names, objects written by other tools).
std::optional<std::string> unescape_path_segment(std::string_view escaped);
// An escaped path ("a/b%2Fc") back to its location; none when a segment
// does not decode.
std::optional<std::string> unescape_path(std::string_view escaped);

struct ObjectError {
  enum class Kind { not_found, other };
  Kind kind = Kind::other;
  std::string message;

  bool not_found() const { return kind == Kind::not_found; }
};

template <class T>
using ObjectResult = Result<T, ObjectError>;

struct ObjectMeta {
  // The decoded location (segments joined with "/").
  std::string location;
  std::chrono::system_clock::time_point modified;
};

// Whole-object operations of one backend; safe to call from many threads.
class ObjectStorage {
 public:
  virtual ~ObjectStorage() = default;
  virtual ObjectResult<void> put(const ObjectPath& path, std::string bytes) = 0;
  // The content of a local file as the object. This one reads the file
  // whole and puts it; a backend that can copies it piece by piece.
  virtual ObjectResult<void> put_file(const ObjectPath& path, const std::filesystem::path& file);
  virtual ObjectResult<std::string> get(const ObjectPath& path) = 0;
  virtual ObjectResult<void> remove(const ObjectPath& path) = 0;
  // Every object strictly below `prefix` (all of them for an empty one),
  // sorted by location. A prefix with nothing below it is an empty list.
  virtual ObjectResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix) = 0;
};

}  // namespace td::api::blob
