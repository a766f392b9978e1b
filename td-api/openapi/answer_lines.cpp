/*
 * Reads the backquoted problem codes out of an answer's description and merges further cause lines
 * into it. One scanner, code_list_at, takes a whole list from its opening backquote and reports
 * where it stopped; its two callers then check for the colon that turns a list into a label.
 * labelled_codes walks a full text this way, while join_answer_line scans only the start of the
 * new line and then compares label text line by line.
 */
#include "td-api/openapi/answer_lines.hpp"

#include <utility>

namespace td::api::openapi {

namespace {

// A dot may only stand between parts, so `tail.` and `a..b` fail, and `X-Name` fails on its
// capital.
bool reads_as_code(std::string_view word) {
  if (word.empty() || word.front() < 'a' || word.front() > 'z' || word.back() == '.' ||
      word.find("..") != std::string_view::npos)
    return false;
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  return true;
}

// The code list that starts at `at` (a backquote) and the place after it:
// the codes, empty when the words there are no codes.
std::pair<std::vector<std::string>, std::size_t> code_list_at(std::string_view text,
                                                              std::size_t at) {
  std::vector<std::string> codes;
  for (;;) {
    const auto close = text.find('`', at + 1);
    // An unclosed backquote ends the scan: the returned place is the text's end, so labelled_codes
    // finds nothing more.
    if (close == std::string_view::npos) return {{}, text.size()};
    const std::string_view word = text.substr(at + 1, close - at - 1);
    // One bad word drops the codes gathered before it too: "`a`, `B`: x" yields none.
    if (!reads_as_code(word)) return {{}, close + 1};
    codes.emplace_back(word);
    at = close + 1;
    if (text.substr(at).starts_with(", `")) {
      // Skips the comma and space only, leaving `at` on the next opening backquote as the loop
      // expects.
      at += 2;
      continue;
    }
    return {std::move(codes), at};
  }
}

}  // namespace

std::vector<std::string> labelled_codes(std::string_view description) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = description.find('`', at)) != std::string_view::npos) {
    auto [codes, after] = code_list_at(description, at);
    if (!codes.empty() && after < description.size() && description[after] == ':')
      out.insert(out.end(), codes.begin(), codes.end());
    at = after;
  }
  return out;
}

void join_answer_line(std::string& description, std::string_view line) {
  const auto [codes, after] = line.starts_with('`')
                                  ? code_list_at(line, 0)
                                  : std::pair<std::vector<std::string>, std::size_t>{};
  if (codes.empty() || after >= line.size() || line[after] != ':') {
    description += (description.empty() ? "" : "\n") + std::string(line);
    return;
  }
  // The label keeps its colon, so "`c`:" does not match a line that starts "`c`, `d`:".
  const std::string_view label = line.substr(0, after + 1);
  std::string_view cause = line.substr(after + 1);
  while (cause.starts_with(' ')) cause.remove_prefix(1);
  while (!cause.empty() && (cause.back() == '.' || cause.back() == ';')) cause.remove_suffix(1);
  for (std::size_t start = 0; start < description.size();) {
    std::size_t end = description.find('\n', start);
    if (end == std::string::npos) end = description.size();
    if (std::string_view(description).substr(start, end - start).starts_with(label)) {
      // Steps back over closing punctuation, which then ends the joined line: "`a.b`: one;" with
      // cause "three" becomes "`a.b`: one; or three;".
      std::size_t tail = end;
      while (tail > start && (description[tail - 1] == '.' || description[tail - 1] == ';')) --tail;
      description.insert(tail, "; or " + std::string(cause));
      return;
    }
    start = end + 1;
  }
  description += (description.empty() ? "" : "\n") + std::string(line);
}

Content content_without_schema() { return Content{Reference{.ref = ""}}; }

}  // namespace td::api::openapi
