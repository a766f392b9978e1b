#pragma once
// The configuration import tool: its body (one outside agent configuration
// file to turn into a layer) and its answer.

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/diagnostic.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/selector.hpp"

namespace td::api {

// The kind of configuration an import reads.
enum class ImportKind { telegraf, vector, logstash, alloy, filebeat, winlogbeat };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::ImportKind> {
  static constexpr std::string_view name = "ImportKind";
  static constexpr std::string_view schema = "ImportKind";
  static constexpr std::string_view description = "The config an import converts.";
  static constexpr std::array<std::string_view, 6> texts = {"telegraf", "vector",   "logstash",
                                                            "alloy",    "filebeat", "winlogbeat"};
};

namespace td::api {

using core::field;
using core::record;

// The layer's host selector as the import takes it: the short text form
// ("env=prod,tier in (web,api)"; empty text selects every host) or the long
// form (a table of matchLabels and matchExpressions). Written in the long
// form.
struct ImportSelector {
  core::Selector selector;
  friend bool operator==(const ImportSelector&, const ImportSelector&) = default;
};

// Either form of `value`: the text is read by the short form's reader, a
// table by the long form's; anything else is refused with "selector must
// be a text or a table".
Result<core::Selector> read_import_selector(const boost::json::value& value);

// Body of the import (record name `ImportBody`, shared with the recorded
// test import). The configuration travels as a JSON string whatever its own
// format; the selector is read in either of its forms, so a value that is
// no selector refuses the body. `precedence` and `prefix` stay unset when
// not given: the import applies its own defaults.
struct ConfigImportBody {
  ImportKind kind = ImportKind::telegraf;
  std::string file_name;
  std::string config;
  std::string owner;
  std::optional<ImportSelector> selector;  // null counts as absent
  std::optional<std::int64_t> precedence;
  std::optional<std::string> prefix;
  bool support_escapes = false;
  static constexpr auto describe() {
    return record<ConfigImportBody>(
        "ImportBody", {.strict = true}, field("kind", &ConfigImportBody::kind),
        field("file_name", &ConfigImportBody::file_name),
        field("config", &ConfigImportBody::config), field("owner", &ConfigImportBody::owner),
        field("selector", &ConfigImportBody::selector),
        field("precedence", &ConfigImportBody::precedence),
        field("prefix", &ConfigImportBody::prefix),
        field("support_escapes", &ConfigImportBody::support_escapes).defaulted());
  }
};

// A further file the import made beside the layer.
struct ImportedFile {
  std::string path;
  std::string content;
  static constexpr auto describe() {
    return record<ImportedFile>("ImportedFile", {}, field("path", &ImportedFile::path),
                                field("content", &ImportedFile::content));
  }
};

// Answer of the import: the layer file, the agent instances it covers, the
// further files, the Secrets they name, and what the conversion noticed.
struct ImportResult {
  std::string path;
  std::string content;
  std::vector<std::string> instances;
  std::vector<ImportedFile> files;
  std::vector<std::string> secrets;
  std::vector<core::Diagnostic> warnings;
  static constexpr auto describe() {
    return record<ImportResult>(
        "ImportResult", {}, field("path", &ImportResult::path),
        field("content", &ImportResult::content), field("instances", &ImportResult::instances),
        field("files", &ImportResult::files), field("secrets", &ImportResult::secrets),
        field("warnings", &ImportResult::warnings));
  }
};

}  // namespace td::api

template <>
struct td::core::ValueForm<td::api::ImportSelector> {
  static Result<td::api::ImportSelector> read(const boost::json::value& value) {
    auto selector = td::api::read_import_selector(value);
    if (!selector) return std::unexpected(std::move(selector.error()));
    return td::api::ImportSelector{std::move(*selector)};
  }
  static boost::json::value write(const td::api::ImportSelector& selector) {
    return selector_to_json(selector.selector);
  }
};

TD_RECORD_EXTERN(td::api::ConfigImportBody)
TD_RECORD_EXTERN(td::api::ImportResult)
