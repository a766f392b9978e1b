#pragma once
// A user's Logstash pipeline file turned into a Layer of Logstash
// instances: branches flattened into a "when" condition per plugin, plugin
// ids turned into instance keys, and every change or drop reported as a
// note beside the result.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"
#include "td-spec/import/import.hpp"

namespace td::logstash {

// Shared by the files of one import, so ids stay unique across a directory
// and filters keep their order.
struct LogstashImportRun {
  std::set<std::string, std::less<>> used_ids;
  std::uint64_t filter_count = 0;
};

// Fails with "import.parse" ("{file}: {parse error}"), "import.empty"
// ("{file}: no plugins"), or the error of naming the Layer's file.
td::Result<spec::ImportedLayer> import_logstash_config(LogstashImportRun& run,
                                                       std::string_view file_name,
                                                       std::string_view text,
                                                       const spec::ImportOptions& options,
                                                       bool support_escapes);

// One file per import call, string escapes as the caller chose.
class LogstashImportConverter : public spec::ImportConverter {
 public:
  explicit LogstashImportConverter(bool support_escapes) : support_escapes_(support_escapes) {}
  spec::ImportKind kind() const override { return spec::ImportKind::logstash; }
  td::Result<spec::ImportedLayer> convert(std::string_view file_name, std::string_view text,
                                          const spec::ImportOptions& options) const override;

 private:
  bool support_escapes_;
};

}  // namespace td::logstash
