#pragma once
// The Alloy text writer. Its layout is fixed (tabs, blank lines around
// blocks, short simple arrays and objects on one line) and its output parses
// back to the same tree; names and labels are written unchecked.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "td-alloy-syntax/tree.hpp"

namespace td::alloy {

// Header comments, then the body at depth 0.
std::string render_alloy_document(const AlloyDocument& doc);
void render_alloy_document(const AlloyDocument& doc, std::string& out);

// Every line indented by `depth` tabs.
std::string render_alloy_body(const std::vector<AlloyStatement>& body, std::size_t depth);
void render_alloy_body(const std::vector<AlloyStatement>& body, std::size_t depth,
                       std::string& out);

// The value as it stands after "name = " on a line indented by `depth` tabs.
std::string render_alloy_value(const AlloyValue& value, std::size_t depth);
void render_alloy_value(const AlloyValue& value, std::size_t depth, std::string& out);

std::string quote_alloy_string(std::string_view text);
void quote_alloy_string(std::string_view text, std::string& out);

}  // namespace td::alloy
