#pragma once
// A change set's overlay as answers show it; the change kinds are those of
// the revision diff.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "td-api/mgmt/spec/records.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/record/describe.hpp"

namespace td::api::mgmt::change_sets {

using core::field;
using core::record;
using spec::FileChangeKind;

// One path of an overlay: hashes in lower-case hexadecimal.
struct ChangeSetFile {
  std::string path;
  FileChangeKind change = FileChangeKind::modified;
  std::optional<std::string> hash;       // none: deleted
  std::optional<std::string> base_hash;  // none: the base lacks the file
  std::optional<std::string> content;

  static constexpr auto describe() {
    return record<ChangeSetFile>("ChangeSetFile", {}, field("path", &ChangeSetFile::path),
                                 field("change", &ChangeSetFile::change),
                                 field("hash", &ChangeSetFile::hash).always(),
                                 field("base_hash", &ChangeSetFile::base_hash).always(),
                                 field("content", &ChangeSetFile::content).always());
  }
};

struct ChangeSetFiles {
  std::int64_t base_revision = 0;
  std::vector<ChangeSetFile> items;
  static constexpr auto describe() {
    return record<ChangeSetFiles>("ChangeSetFiles", {},
                                  field("base_revision", &ChangeSetFiles::base_revision),
                                  field("items", &ChangeSetFiles::items));
  }
};

struct FilesWritten {
  std::vector<ChangeSetFile> items;
  std::vector<core::Diagnostic> diagnostics;
  static constexpr auto describe() {
    return record<FilesWritten>("FilesWritten", {}, field("items", &FilesWritten::items),
                                field("diagnostics", &FilesWritten::diagnostics));
  }
};

}  // namespace td::api::mgmt::change_sets
