#pragma once
// The shared tail of every import of an outside agent configuration: naming
// the Layer and its file, building the Layer document from what a converter
// found, and writing it as a spec file in canonical form. The converters of
// the outside formats live with their renderers and are reached through
// ImportConverter.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/api/config_import.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"
#include "td-core/toml_library.hpp"

namespace td::spec {

// The kind of configuration an import converts (the import request's own
// enumeration).
using ImportKind = api::ImportKind;

// What the caller of an import decides.
struct ImportOptions {
  std::string owner;                           // metadata.owner of the Layer
  std::string directory;                       // where the Layer file goes in the spec tree
  std::optional<boost::json::value> selector;  // absent: an empty table
  std::int64_t precedence = 0;
};

// What a converter hands over.
struct ImportedLayer {
  std::string name;                  // from imported_object_name
  std::string path;                  // from imported_spec_file_path
  std::string source;                // the imported file's name as the user gave it
  boost::json::object spec_entries;  // converter-specific members of `spec`, in order
  boost::json::object instances;     // the Layer's spec.instances
  std::vector<std::string> warnings;
  std::string agent_kind;  // "alloy", "vector", ...
};

struct ImportedFile {
  std::string path;
  std::string content;

  friend bool operator==(const ImportedFile&, const ImportedFile&) = default;
};

struct ImportResult {
  std::string source;
  std::string path;
  std::string content;
  std::vector<std::string> instances;  // ascending
  std::vector<ImportedFile> files;     // further spec files the import brings
  std::vector<std::string> secrets;    // Secrets whose value the user has to set
  std::vector<std::string> warnings;   // the converter's, then the read-back's
};

// One outside configuration format.
class ImportConverter {
 public:
  virtual ~ImportConverter() = default;
  virtual ImportKind kind() const = 0;
  // Converts one configuration file. A text that does not parse fails with
  // code "import.parse", one with nothing to import with "import.empty".
  virtual Result<ImportedLayer> convert(std::string_view file_name, std::string_view text,
                                        const ImportOptions& options) const = 0;
};

// Converts `text` with `converter` and builds the Layer file.
Result<ImportResult> import_configuration(const ImportConverter& converter,
                                          std::string_view file_name, std::string_view text,
                                          const ImportOptions& options);

// Lower-cases the text and keeps ASCII small letters, digits and the extra
// characters; every other run of characters becomes one "-"; no "-" at
// either end. May be empty.
std::string slugify_object_name(std::string_view text, std::span<const char32_t> extra = {});

// "imported-" and the slug (keeping ".") of the file name's stem, or of
// `fallback` when the name has none ("", "..").
std::string imported_object_name(std::string_view file_name, std::string_view fallback);

// "{directory}/{name}.toml", the directory without trailing "/" and the name
// without leading "imported-". Fails when that is not a valid spec path.
Result<std::string> imported_spec_file_path(const ImportOptions& options,
                                            std::string_view object_name);

// The Layer document of an import, written as a spec file.
Result<ImportResult> build_imported_layer_document(ImportedLayer layer,
                                                   const ImportOptions& options);

// Writes a spec document (nulls dropped) as TOML and reads it back as a spec
// file at `path`: a clean reading gives its canonical text; otherwise the
// text as written, with each finding appended to `warnings` as
// "{key path}: {message}". Fails when the path is not a valid spec path or
// the document cannot be written as TOML.
Result<ImportedFile> write_imported_spec_file(std::string_view path, boost::json::value document,
                                              std::vector<std::string>& warnings);

// An input in TOML that did not parse: "{source}: not valid TOML at line L,
// column C: {message}" (no location when the offset is unknown).
struct ImportErrorLocation {
  std::string message;
  std::optional<std::uint32_t> line;

  friend bool operator==(const ImportErrorLocation&, const ImportErrorLocation&) = default;
};
ImportErrorLocation format_import_error_location(std::string_view source, std::string_view input,
                                                 std::string_view error_message,
                                                 std::optional<std::size_t> offset);

}  // namespace td::spec
