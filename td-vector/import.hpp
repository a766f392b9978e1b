#pragma once
// Existing Vector configurations (TOML, JSON or YAML files, or a
// configuration directory) turned into one Layer spec file per
// configuration: every component becomes an instance, the global options
// become settings.global, and whatever the spec does not take over is
// left out with a warning.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/result.hpp"
#include "td-spec/import/import.hpp"

namespace td::vector {

// The format follows the name's extension ("toml", "json", else YAML).
// Gives the top-level object, or the reader's message prefixed with the
// name.
td::Result<boost::json::object, std::string> read_vector_config(std::string_view name,
                                                                std::string_view bytes);

td::Result<spec::ImportResult, std::string> build_vector_import_layer(
    std::string_view name, boost::json::object config, const spec::ImportOptions& options);

// One uploaded configuration.
td::Result<spec::ImportResult, std::string> import_vector_config(
    std::string_view name, std::string_view bytes, const spec::ImportOptions& options);

// A file, or a directory with its top-level files and the component
// subdirectories. Reads the local file system: for the client's import
// command only; the server imports uploaded text alone.
td::Result<std::vector<spec::ImportResult>, std::string> import_vector_config_path(
    const std::filesystem::path& path, const spec::ImportOptions& options);

bool is_vector_config_file(const std::filesystem::path& path);

// The import of uploaded Vector configurations for the shared import
// driver.
class VectorImportConverter : public spec::ImportConverter {
 public:
  spec::ImportKind kind() const override { return spec::ImportKind::vector; }
  td::Result<spec::ImportedLayer> convert(std::string_view file_name, std::string_view text,
                                          const spec::ImportOptions& options) const override;
};

}  // namespace td::vector
