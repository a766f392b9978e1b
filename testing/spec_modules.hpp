#pragma once
// Spec trees of TestModules for the js_module tests. Header-only and used
// only by *_test.cpp files.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-spec/objects/tree.hpp"

namespace td::testing {

inline std::string module_path(std::string_view name) {
  return "test-modules/" + std::string(name) + ".toml";
}

// A tree of the TestModules (name, script), each at module_path(name).
inline spec::SpecTree tree_of(std::vector<std::pair<std::string, std::string>> modules) {
  spec::SpecTree tree;
  for (auto& [name, script] : modules) {
    spec::SpecObject object{
        core::SpecKind::TestModule, spec::Metadata{name, "qa", std::nullopt, {}},
        spec::TypedSpec{std::in_place_type<spec::TestModule>, spec::TestModule{script}}};
    auto file = std::make_shared<const spec::SpecObjectFile>(
        spec::SpecObjectFile{std::move(object), module_path(name), ""});
    tree.objects.emplace(file->path, file);
  }
  spec::rebuild_spec_object_index(tree);
  return tree;
}

}  // namespace td::testing
