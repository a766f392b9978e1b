#pragma once
// For the tests that read the user's guide: the fenced blocks of a Markdown
// page (with the HTML comment just before each, which marks what a block
// is for), its prose without code, and its headings' anchors as GitHub
// makes them.

#include <cctype>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace td::testing {

struct FencedBlock {
  std::size_t line = 0;  // of the opening fence, from 1
  std::string info;      // what follows the opening fence ("console", "toml")
  std::string text;      // the lines between the fences, each ending in a newline
  // The comment on the line before the fence, without "<!--" and "-->".
  std::optional<std::string> comment;
};

inline std::vector<std::string> markdown_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace markdown_detail {

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The fence a line opens (its run of backticks or tildes), if it opens one.
inline std::optional<std::string> opening_fence(std::string_view line) {
  std::string_view t = line;
  std::size_t indent = 0;
  while (indent < t.size() && indent < 4 && t[indent] == ' ') ++indent;
  if (indent > 3) return std::nullopt;
  t.remove_prefix(indent);
  if (t.empty() || (t.front() != '`' && t.front() != '~')) return std::nullopt;
  std::size_t n = 0;
  while (n < t.size() && t[n] == t.front()) ++n;
  if (n < 3) return std::nullopt;
  return std::string(t.substr(0, n));
}

inline bool closes(std::string_view line, const std::string& fence) {
  std::string_view t = trim(line);
  if (!t.starts_with(fence)) return false;
  for (char c : t)
    if (c != fence.front()) return false;
  return true;
}

}  // namespace markdown_detail

inline std::vector<FencedBlock> fenced_blocks(std::string_view markdown) {
  using namespace markdown_detail;
  std::vector<FencedBlock> blocks;
  const auto lines = markdown_lines(markdown);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto fence = opening_fence(lines[i]);
    if (!fence) continue;
    FencedBlock block;
    block.line = i + 1;
    block.info =
        std::string(trim(std::string_view(lines[i]).substr(lines[i].find(*fence) + fence->size())));
    if (i > 0) {
      std::string_view before = trim(lines[i - 1]);
      if (before.starts_with("<!--") && before.ends_with("-->"))
        block.comment = std::string(trim(before.substr(4, before.size() - 7)));
    }
    // A fenced block inside a list item is indented like the item's text.
    const std::size_t indent = lines[i].find(*fence);
    std::size_t j = i + 1;
    for (; j < lines.size() && !closes(lines[j], *fence); ++j) {
      std::string_view body = lines[j];
      std::size_t drop = 0;
      while (drop < indent && drop < body.size() && body[drop] == ' ') ++drop;
      block.text += std::string(body.substr(drop)) + "\n";
    }
    blocks.push_back(std::move(block));
    i = j;
  }
  return blocks;
}

// Whether each line belongs to a fenced or an indented code block.
inline std::vector<bool> code_lines(const std::vector<std::string>& lines) {
  using namespace markdown_detail;
  std::vector<bool> code(lines.size(), false);
  bool after_blank = true;
  bool in_indented = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto fence = opening_fence(lines[i])) {
      std::size_t j = i + 1;
      while (j < lines.size() && !closes(lines[j], *fence)) ++j;
      for (std::size_t k = i; k <= j && k < lines.size(); ++k) code[k] = true;
      i = j;
      after_blank = false;
      in_indented = false;
      continue;
    }
    const std::string& line = lines[i];
    const bool blank = trim(line).empty();
    const bool indented = line.starts_with("    ") || line.starts_with("\t");
    if (!blank && indented && (after_blank || in_indented)) {
      in_indented = true;
      code[i] = true;
      continue;
    }
    if (!blank) in_indented = false;
    after_blank = blank;
  }
  return code;
}

// The page with its code blocks, its code spans and its HTML comments
// blanked (line breaks kept), so that only prose is left.
inline std::string markdown_prose(std::string_view markdown) {
  const auto lines = markdown_lines(markdown);
  const auto code = code_lines(lines);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (code[i] ? std::string() : lines[i]) + "\n";
  // Code spans and comments, across line breaks.
  std::string prose;
  for (std::size_t i = 0; i < out.size();) {
    if (out.compare(i, 4, "<!--") == 0) {
      const auto end = out.find("-->", i + 4);
      const std::size_t stop = end == std::string::npos ? out.size() : end + 3;
      for (std::size_t k = i; k < stop; ++k) prose += out[k] == '\n' ? '\n' : ' ';
      i = stop;
      continue;
    }
    if (out[i] == '`') {
      std::size_t run = 0;
      while (i + run < out.size() && out[i + run] == '`') ++run;
      const std::string ticks(run, '`');
      const auto end = out.find(ticks, i + run);
      if (end != std::string::npos) {
        for (std::size_t k = i; k < end + run; ++k) prose += out[k] == '\n' ? '\n' : ' ';
        i = end + run;
        continue;
      }
    }
    prose += out[i++];
  }
  return prose;
}

// GitHub's anchor of a heading's text: lower case, code marks dropped,
// every character but letters, digits, blanks, '-' and '_' removed, blanks
// turned into '-'.
inline std::string heading_anchor(std::string_view heading) {
  std::string anchor;
  for (unsigned char c : heading) {
    if (std::isalnum(c) || c == '-' || c == '_')
      anchor += static_cast<char>(std::tolower(c));
    else if (c == ' ')
      anchor += '-';
    else if (c >= 0x80)
      anchor += static_cast<char>(c);  // letters of other scripts stay
  }
  return anchor;
}

struct Heading {
  std::string text;  // without the leading #s
  std::string anchor;
};

// The ATX headings outside code, with their anchors (a repeated anchor
// gets "-1", "-2", … as on GitHub).
inline std::vector<Heading> markdown_headings(std::string_view markdown) {
  std::vector<Heading> headings;
  std::set<std::string> seen;
  const auto lines = markdown_lines(markdown);
  const auto code = code_lines(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (code[i]) continue;
    std::string_view t = lines[i];
    std::size_t level = 0;
    while (level < t.size() && t[level] == '#') ++level;
    if (level == 0 || level > 6 || level >= t.size() || t[level] != ' ') continue;
    std::string text(markdown_detail::trim(t.substr(level + 1)));
    std::erase(text, '`');
    std::string anchor = heading_anchor(text);
    std::string unique = anchor;
    for (int n = 1; seen.contains(unique); ++n) unique = anchor + "-" + std::to_string(n);
    seen.insert(unique);
    headings.push_back({std::move(text), std::move(unique)});
  }
  return headings;
}

}  // namespace td::testing
