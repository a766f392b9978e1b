#pragma once
// Hiera 5 hierarchies of Telegraf settings imported as Telegraf layers: one
// layer per data file that sets telegraf::* keys, the layers of one level
// sharing a precedence band, each selecting the hosts that its file's path
// stands for. Facts are not evaluated; they are read back from the data
// files' paths through the levels' path templates.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/result.hpp"
#include "td-spec/import/import.hpp"

namespace td::telegraf {

// ---- path templates and data files

struct PathLiteral {
  std::string text;  // "*" inside is a wildcard
  friend bool operator==(const PathLiteral&, const PathLiteral&) = default;
};
struct PathVariable {
  std::string name;  // as written between %{ and }
  friend bool operator==(const PathVariable&, const PathVariable&) = default;
};
using PathSegment = std::variant<PathLiteral, PathVariable>;
using PathTemplate = std::vector<PathSegment>;

struct Capture {
  std::string name;
  std::string value;
  friend bool operator==(const Capture&, const Capture&) = default;
};

PathTemplate parse_path_template(std::string_view text);

// The captures when the whole path fits the template.
std::optional<std::vector<Capture>> match_path_template(const PathTemplate& path_template,
                                                        std::string_view path);

// The YAML data files under `dir` (extension yaml or yml), relative to it,
// names in byte order per directory, subdirectories listed at their place.
// Symbolic links to directories are not followed; unreadable entries are
// skipped.
std::vector<std::filesystem::path> list_yaml_data_files(const std::filesystem::path& dir);

// ---- the import

struct HieraImportOptions {
  std::string owner;
  std::string prefix = "layers/hiera";
  std::map<std::string, std::string, std::less<>> fact_map;  // variable or fact to label key
};

struct HieraImportResult {
  std::vector<spec::ImportResult> layers;
  std::vector<std::string> warnings;  // about the hierarchy as a whole
};

struct HieraImportError {
  std::string message;
  std::optional<std::string> cause;

  // "{message}: {cause}", or the message alone.
  std::string display() const;
  friend bool operator==(const HieraImportError&, const HieraImportError&) = default;
};

td::Result<HieraImportResult, HieraImportError> import_hiera_hierarchy(
    const std::filesystem::path& dir, const HieraImportOptions& options);

}  // namespace td::telegraf
