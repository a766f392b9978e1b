#pragma once
// A Telegraf configuration file imported as one Layer: every plugin becomes
// an instance (keyed by section, plugin and the slug of its alias), [agent]
// the instance settings.agent and [global_tags] the layer's tags; whatever
// the spec model cannot hold is left out with a warning.

#include <string_view>

#include "td-core/result.hpp"
#include "td-spec/import/import.hpp"

namespace td::telegraf {

// The layer `name` at `path`, made from the configuration `text`; `source`
// names it in messages and in the layer's description.
td::Result<spec::ImportedLayer> convert_telegraf_layer(std::string_view source,
                                                       std::string_view name, std::string_view path,
                                                       std::string_view text);

td::Result<spec::ImportResult> import_telegraf_layer(std::string_view source, std::string_view name,
                                                     std::string_view path, std::string_view text,
                                                     const spec::ImportOptions& options);

// The single-file import: the layer named after the file's stem.
class TelegrafImportConverter : public spec::ImportConverter {
 public:
  spec::ImportKind kind() const override { return spec::ImportKind::telegraf; }
  td::Result<spec::ImportedLayer> convert(std::string_view file_name, std::string_view text,
                                          const spec::ImportOptions& options) const override;
};

}  // namespace td::telegraf
