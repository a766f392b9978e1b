/*
 * Builds search filters and the path form of a DN by plain text work, without parsing either. User
 * names and group DNs pass through escape_filter_value before they are put into a filter, while
 * the configured filter text is copied as it stands, since its parentheses are syntax.
 */
#include "td-api/directory/filter.hpp"

#include <vector>

namespace td::api::directory {

namespace {

constexpr std::string_view PLACEHOLDER = "{username}";

std::string replace_placeholder(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(PLACEHOLDER, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append(replacement);
    // Continues behind the placeholder in the source text, so inserted text is not scanned.
    at = found + PLACEHOLDER.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string escape_filter_value(std::string_view value) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      // "*" is byte 0x2a: high half 2, low half a, giving "\2a".
      out.push_back('\\');
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 0x0f]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string build_user_filter(std::string_view user_filter, std::string_view username) {
  return replace_placeholder(user_filter, escape_filter_value(username));
}

std::string build_all_users_filter(std::string_view user_filter) {
  // Passed unescaped on purpose: "\2a" would match a literal asterisk, "*" matches any value.
  return replace_placeholder(user_filter, "*");
}

std::string format_member_of_filter(bool nested, std::string_view group_dn) {
  std::string out = "(memberOf";
  if (nested) {
    out += ':';
    out += IN_CHAIN_RULE;
    out += ':';
  }
  out += '=';
  out += escape_filter_value(group_dn);
  out += ')';
  return out;
}

std::string dn_to_path(std::string_view dn) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (true) {
    const std::size_t comma = dn.find(',', at);
    if (comma == std::string_view::npos) {
      // The rest after the last comma is a piece too, so an empty DN yields one empty piece and an
      // empty path.
      pieces.push_back(dn.substr(at));
      break;
    }
    pieces.push_back(dn.substr(at, comma - at));
    at = comma + 1;
  }
  std::string out;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (it != pieces.rbegin()) out += '/';
    out.append(*it);
  }
  return out;
}

}  // namespace td::api::directory
