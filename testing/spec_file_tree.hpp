#pragma once
// A spec tree read from file texts, for the tests of what reads a tree.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "td-spec/file/read.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::testing {

// The tree of the files (path -> text), indexed; a file that does not
// read fails the test and is left out.
inline spec::SpecTree spec_tree_of(const std::map<std::string, std::string>& files) {
  spec::SpecTree tree;
  for (const auto& [path, text] : files) {
    auto file = spec::parse_spec_file(path, text);
    if (!file) {
      ADD_FAILURE() << path << " does not read: " << file.error().front().message;
      continue;
    }
    tree.objects.emplace(path, std::make_shared<const spec::SpecObjectFile>(std::move(*file)));
  }
  spec::rebuild_spec_object_index(tree);
  return tree;
}

}  // namespace td::testing
