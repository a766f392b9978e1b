/*
 * Writes the textual marker for a secret and, in the other direction, fills such markers from a
 * resolver in a single left-to-right pass.
 */
#include "td-core/secret_placeholder.hpp"

namespace td::core {

std::string secret_placeholder(std::string_view reference) {
  std::string out(secret_placeholder_prefix);
  out += reference;
  out += '}';
  return out;
}

td::Result<std::string, std::string> expand_secret_placeholders(
    std::string_view text, const SecretPlaceholderResolver& resolver) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = text.find(secret_placeholder_prefix, pos);
    if (start == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, start - pos));
    const std::size_t ref_start = start + secret_placeholder_prefix.size();
    const std::size_t close = text.find('}', ref_start);
    if (close == std::string_view::npos)
      return std::unexpected(std::string("unterminated placeholder"));
    auto value = resolver(text.substr(ref_start, close - ref_start));
    if (!value) return std::unexpected(std::move(value.error()));
    out.append(*value);
    // The scan goes on in the input, not in the output, which is what keeps an answer that itself
    // holds a placeholder from being expanded.
    pos = close + 1;
  }
}

}  // namespace td::core
