#pragma once
// The parsed spec of one revision and its lookups: one object by kind and
// name, and the settings of each agent kind. A tree is immutable once built
// and shared through counted handles, so lookups take no lock.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "td-core/types/spec_kind.hpp"
#include "td-spec/objects/envelope.hpp"

namespace td::spec {

// One accepted spec file: its typed object, its path and its canonical text.
struct SpecObjectFile {
  SpecObject object;
  std::string path;
  std::string canonical;
};

// (kind, metadata.name); compared exactly, byte for byte.
struct SpecObjectKey {
  core::SpecKind kind = core::SpecKind::Layer;
  std::string name;
};

struct SpecObjectKeyView {
  core::SpecKind kind = core::SpecKind::Layer;
  std::string_view name;
};

struct SpecObjectKeyHash {
  using is_transparent = void;
  std::size_t operator()(const SpecObjectKeyView& key) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(key.name);
    return h ^ (static_cast<std::size_t>(key.kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
  std::size_t operator()(const SpecObjectKey& key) const noexcept {
    return (*this)(SpecObjectKeyView{key.kind, key.name});
  }
};

struct SpecObjectKeyEqual {
  using is_transparent = void;
  static SpecObjectKeyView view(const SpecObjectKey& k) { return {k.kind, k.name}; }
  static SpecObjectKeyView view(const SpecObjectKeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    auto x = view(a);
    auto y = view(b);
    return x.kind == y.kind && x.name == y.name;
  }
};

struct SpecTree {
  // Repository path (byte order) to the parsed file.
  std::map<std::string, std::shared_ptr<const SpecObjectFile>, std::less<>> objects;
  // (kind, name) to the path of the first file, in path order, that declares it.
  std::unordered_map<SpecObjectKey, std::string, SpecObjectKeyHash, SpecObjectKeyEqual> index;
  // (first path, later path) of files that declare the same kind and name.
  std::vector<std::pair<std::string, std::string>> duplicates;
};

// Empties the index and the duplicates, then indexes the objects in path
// order: the first file of each (kind, name) wins, every later one is listed
// as a duplicate.
void rebuild_spec_object_index(SpecTree& tree);

// The tree's handle on the object of that kind and name, or nullptr. Valid
// while the tree is; copy the handle to keep the object longer.
const std::shared_ptr<const SpecObjectFile>* find_spec_object(const SpecTree& tree,
                                                              core::SpecKind kind,
                                                              std::string_view name);
// The parsed file itself, borrowed from the tree, or nullptr.
const SpecObjectFile* find_spec_object_body(const SpecTree& tree, core::SpecKind kind,
                                            std::string_view name);

// The settings of each agent kind: a copy of the Settings object's section
// of that name, or the empty record when the tree has none.
AlloySettings find_alloy_settings(const SpecTree& tree);
VectorSettings find_vector_settings(const SpecTree& tree);
ElasticSettings find_elastic_agent_settings(const SpecTree& tree);
LogstashSettings find_logstash_settings(const SpecTree& tree);
TelegrafSettings find_telegraf_settings(const SpecTree& tree);
// The Settings objects "tests" and "usage", the same way.
TestSettings find_test_settings(const SpecTree& tree);
UsageSettings find_usage_settings(const SpecTree& tree);

}  // namespace td::spec
