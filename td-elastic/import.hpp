#pragma once
// Filebeat and Winlogbeat configurations imported as spec files for
// Elastic Agent: one Layer whose instances are the configurations' inputs,
// a Route per file whose output could be imported, and a Secret per
// credential of such an output (its value left for the user to set). What
// is dropped, changed or not mapped is reported in warning lines, each
// beginning with the name of the file concerned.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/result.hpp"
#include "td-spec/import/import.hpp"

namespace td::elastic {

enum class BeatsKind { filebeat, winlogbeat };

// "filebeat", "winlogbeat".
std::string_view beats_kind_name(BeatsKind kind);

struct BeatsConfigInput {
  std::string name;
  std::string text;
};

struct BeatsSourceFile {
  std::string name;  // prefixes the file's warnings
  std::string text;
  std::vector<BeatsConfigInput> config_inputs;  // the files filebeat.config.inputs names
};

struct ImportedOutput {
  std::string name;  // the file's Route
  boost::json::object table;
};

struct ConvertedBeatsFile {
  boost::json::object instances;  // "inputs.{key}" to {options = …}
  std::optional<ImportedOutput> output;
  std::vector<std::string> secrets;
};

// ---- the output (the `output` key is taken from `config`)

// The entries of `table` without the tables whose `enabled` is false.
std::vector<std::pair<std::string, boost::json::value>> enabled_entries(
    const boost::json::object& table);

struct ConvertedOutput {
  std::optional<ImportedOutput> output;
  std::vector<std::string> secrets;
};
ConvertedOutput convert_beats_output(boost::json::object& config, std::string_view file_name,
                                     std::string_view route_name,
                                     std::vector<std::string>& warnings);

// ---- the inputs (takes processors, inputs and modules from `config`)

struct BeatsInputFile {
  BeatsKind kind = BeatsKind::filebeat;
  const BeatsSourceFile* source = nullptr;
  std::string slug;
  bool several_files = false;
  std::optional<std::string> route;
};
td::Result<boost::json::object> convert_beats_inputs(boost::json::object& config,
                                                     const BeatsInputFile& file,
                                                     std::vector<std::string>& warnings);

// ---- files and the whole import

td::Result<ConvertedBeatsFile> convert_beats_file(BeatsKind kind, const BeatsSourceFile& file,
                                                  bool several_files,
                                                  std::vector<std::string>& warnings);

td::Result<spec::ImportResult> import_beats_files(BeatsKind kind, std::string_view base_name,
                                                  const std::vector<BeatsSourceFile>& files,
                                                  const spec::ImportOptions& options);

// One configuration given as text.
td::Result<spec::ImportResult> import_beats_config(BeatsKind kind, std::string_view name,
                                                   std::string_view text,
                                                   const spec::ImportOptions& options);

// A configuration file, or the YAML files of a directory that name the
// kind, with the input files their filebeat.config.inputs.path matches.
// Reads the local file system: only for callers on the user's own machine.
td::Result<spec::ImportResult> import_beats_config_path(BeatsKind kind,
                                                        const std::filesystem::path& path,
                                                        const spec::ImportOptions& options);

// A regular file (links followed) named *.yml or *.yaml.
bool is_yaml_file(const std::filesystem::path& path);

}  // namespace td::elastic
