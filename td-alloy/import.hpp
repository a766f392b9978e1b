#pragma once
// Importing an Alloy configuration as one Layer: its components become
// instances, what a spec file can express becomes options, the rest stays
// Alloy text in `raw`, and every lossy decision is a note.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-alloy-syntax/tree.hpp"
#include "td-core/result.hpp"
#include "td-spec/import/import.hpp"

namespace td::alloy {

class AlloyImportConverter : public spec::ImportConverter {
 public:
  spec::ImportKind kind() const override { return spec::ImportKind::alloy; }
  Result<spec::ImportedLayer> convert(std::string_view file_name, std::string_view text,
                                      const spec::ImportOptions& options) const override;
};

// The line the parser names when the text does not parse; none when it
// parses.
std::optional<std::uint32_t> alloy_parse_error_line(std::string_view text);

Result<spec::ImportResult> import_alloy_config(std::string_view file_name, std::string_view text,
                                               const spec::ImportOptions& options);

// A directory's `.alloy` files joined in path order, or one file. Reads
// files: callers inside the server never pass user paths here.
Result<spec::ImportResult> import_alloy_path(std::string_view path,
                                             const spec::ImportOptions& options);

// Source component id to instance key.
using AlloyKeyMap = std::map<std::string, std::string, std::less<>>;

struct AlloyBodyConversion {
  boost::json::object options;
  std::vector<AlloyStatement> raw;  // only at a component's top level
};

AlloyBodyConversion convert_alloy_body_to_options(std::string_view key,
                                                  const std::vector<AlloyStatement>& body,
                                                  bool raw_allowed, const AlloyKeyMap& keys,
                                                  std::vector<std::string>& notes);

boost::json::value convert_alloy_value(const AlloyValue& value, const AlloyKeyMap& keys);

}  // namespace td::alloy
