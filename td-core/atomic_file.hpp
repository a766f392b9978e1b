#pragma once
// Writing a whole file so that readers see the old content or the new,
// never a part, and a crash never loses the rename: missing parent
// directories are created, a temporary file of a name no other writer uses
// ("<name>.tmp-XXXXXX" beside it) is created, given exactly `mode` (the
// umask cannot narrow it), written, synced and renamed over the path, and
// the directory is synced. A failed write leaves no temporary file, and
// temporary files of the same target that a crashed writer left are removed
// by the next write (those of writers still at work are not).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "td-core/result.hpp"

namespace td::core {

// What failed, on which path, with the system's error number; callers word
// it their own way.
struct FileWriteError {
  std::string step;  // "creating", "creating a temporary file beside", "writing", …
  std::filesystem::path path;
  int error = 0;
};

td::Result<void, FileWriteError> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes, mode_t mode);

}  // namespace td::core
