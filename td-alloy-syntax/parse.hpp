#pragma once
// The Alloy parser: configuration text into the syntax tree of tree.hpp.

#include <cstddef>
#include <string_view>
#include <vector>

#include "td-alloy-syntax/lexer.hpp"
#include "td-alloy-syntax/tree.hpp"
#include "td-core/result.hpp"

namespace td::alloy {

// Blocks, parentheses, brackets, braces, calls, prefix operators and "^"
// chains together may nest this deep; uploaded text is not trusted to stop.
inline constexpr std::size_t kAlloyMaxNesting = 256;

// The top-level statements; comments above the first block attach to it.
Result<std::vector<AlloyStatement>, AlloyParseError> parse_alloy(std::string_view source);

// The document; comments before the first token become its header.
Result<AlloyDocument, AlloyParseError> parse_alloy_document(std::string_view source);

}  // namespace td::alloy
