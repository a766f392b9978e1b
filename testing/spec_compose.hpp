#pragma once
// Spec trees for the compose module's tests, written as short TOML texts.
// Header-only and used only by *_test.cpp files.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "td-core/diagnostic.hpp"
#include "td-core/json_read.hpp"
#include "td-spec/compose/merge.hpp"
#include "td-spec/compose/outputs.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-spec/parse.hpp"

namespace td::testing {

inline std::string_view kind_directory(std::string_view kind) {
  if (kind == "Layer") return "layers";
  if (kind == "Route") return "routes";
  if (kind == "Secret") return "secrets";
  if (kind == "Template") return "templates";
  if (kind == "Targets") return "targets";
  if (kind == "Pipeline") return "pipelines";
  if (kind == "Attachment") return "attachments";
  return "other";
}

// The origin of the Layer `name` at layers/<name>.toml.
inline spec::OriginRef layer_origin(std::string_view name, std::int64_t precedence) {
  return std::make_shared<const spec::Origin>(
      spec::make_origin("Layer", name, "layers/" + std::string(name) + ".toml", precedence));
}

// An instance definition with the options of a JSON object text.
inline spec::InstanceDefinition def(std::string_view options,
                                    std::set<spec::OptionPath> merge = {}) {
  spec::InstanceDefinition d;
  d.options = core::read_json(options)->as_object();
  d.merge = std::move(merge);
  return d;
}

class TreeBuilder {
 public:
  // Adds the object `kind`/`name` with `spec` as the body of its [spec]
  // table, at "<kind dir>/<name>.toml" unless a path is given.
  TreeBuilder& add(std::string_view kind, std::string_view name, std::string_view spec,
                   std::string path = "", std::string_view owner = "ops") {
    if (path.empty()) path = std::string(kind_directory(kind)) + "/" + std::string(name) + ".toml";
    // The body is read as a document of its own so that it may open tables.
    std::string head = "apiVersion = \"v1\"\nkind = \"" + std::string(kind) +
                       "\"\n[metadata]\nname = \"" + std::string(name) + "\"\nowner = \"" +
                       std::string(owner) + "\"\n";
    auto value = spec::parse_spec_toml(head);
    auto body = spec::parse_spec_toml(spec);
    EXPECT_TRUE(body.has_value()) << spec;
    if (!value || !body) return *this;
    value->as_object()["spec"] = std::move(*body);
    auto object = spec::read_spec_object(*value);
    EXPECT_TRUE(object.has_value()) << (object ? "" : object.error().message) << "\n" << spec;
    if (!object) return *this;
    auto file = std::make_shared<const spec::SpecObjectFile>(
        spec::SpecObjectFile{std::move(*object), path, std::string()});
    tree_.objects.insert_or_assign(path, std::move(file));
    return *this;
  }

  TreeBuilder& secret(std::string_view name) { return add("Secret", name, "grant = {}\n"); }

  spec::SpecTree build() {
    spec::rebuild_spec_object_index(tree_);
    return tree_;
  }

 private:
  spec::SpecTree tree_;
};

// "code|message|file" per diagnostic, one per line ("-" for no file).
inline std::string dump_diagnostics(const std::vector<core::Diagnostic>& diagnostics) {
  std::string out;
  for (const auto& d : diagnostics) {
    out += d.code + "|" + d.message + "|" + d.file.value_or("-") + "\n";
  }
  return out;
}

}  // namespace td::testing
