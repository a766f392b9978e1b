/*
 * Reads multipart/form-data bodies: form_data_boundary takes the boundary from the Content-Type
 * value, and a FormDataReader built with it walks the body, one part for each call of next().
 * Between calls the reader keeps its position just behind the last delimiter. An empty optional
 * means the closing delimiter was reached. A failure is reported once, and later calls then return
 * the empty optional too, so a caller must stop at the first error and not take the end that
 * follows for success.
 */
#include "td-api/agent/taldrin_agent/multipart.hpp"

#include <cctype>
#include <utility>

namespace td::api::agent::taldrin_agent {

namespace {

constexpr std::string_view CRLF = "\r\n";

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Ignores letter case. The casts to unsigned char matter because tolower is undefined for negative
// values, which a plain char can hold.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Leaves out control characters, the space and everything outside ASCII; the separators are
  // excluded below.
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// RFC 2046 boundary characters.
bool is_boundary_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// Parameters after the first ';' of a header value: name=token or
// name="quoted", names in any letter case; nullopt when malformed.
struct Param {
  // Lower-cased by read_params, so callers compare it with lower-case names.
  std::string name;
  std::string value;
};

// The text must be empty or start, after spaces, with ';', so callers pass the value from its
// first semicolon on. For example, ; Name="a\"b"; filename=x.txt gives name with the value a"b and
// filename with x.txt.
std::optional<std::vector<Param>> read_params(std::string_view text) {
  std::vector<Param> params;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  while (true) {
    skip_space();
    if (i == text.size()) return params;
    if (text[i] != ';') return std::nullopt;
    ++i;
    skip_space();
    if (i == text.size()) return params;  // a trailing ';'
    Param p;
    while (i < text.size() && is_token_char(text[i])) p.name.push_back(text[i++]);
    if (p.name.empty()) return std::nullopt;
    skip_space();
    if (i == text.size() || text[i] != '=') return std::nullopt;
    ++i;
    skip_space();
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. One at the very end has nothing to escape and is malformed.
        if (c == '\\') {
          if (i == text.size()) return std::nullopt;
          c = text[i++];
        }
        p.value.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < text.size() && is_token_char(text[i])) p.value.push_back(text[i++]);
      // A bare value needs at least one character, whereas a quoted one may be empty.
      if (p.value.empty()) return std::nullopt;
    }
    for (auto& ch : p.name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    params.push_back(std::move(p));
  }
}

}  // namespace

std::optional<std::string> form_data_boundary(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  // Without a semicolon, substr takes the whole value. The type is thus checked first, and a value
  // without parameters is refused next for want of a boundary.
  if (!iequal(trim(content_type.substr(0, semicolon)), "multipart/form-data")) return std::nullopt;
  if (semicolon == std::string_view::npos) return std::nullopt;
  auto params = read_params(content_type.substr(semicolon));
  if (!params) return std::nullopt;
  std::optional<std::string> boundary;
  // If the boundary is given more than once, the last one counts.
  for (auto& p : *params)
    if (p.name == "boundary") boundary = std::move(p.value);
  // RFC 2046 allows 1 to 70 characters and no space at the end.
  if (!boundary || boundary->empty() || boundary->size() > 70 || boundary->back() == ' ')
    return std::nullopt;
  for (char c : *boundary)
    if (!is_boundary_char(c)) return std::nullopt;
  return boundary;
}

// The delimiter includes the CRLF in front of it, so that line break is not counted as part of the
// content. Boundary "x" gives CRLF followed by "--x".
FormDataReader::FormDataReader(std::string_view body, std::string boundary)
    : body_(body), delimiter_("\r\n--" + std::move(boundary)) {}

td::Result<std::optional<FormPart>, std::string> FormDataReader::next() {
  using Out = td::Result<std::optional<FormPart>, std::string>;
  auto fail = [this](std::string text) -> Out {
    done_ = true;
    return std::unexpected(std::move(text));
  };
  if (done_) return std::optional<FormPart>{};
  if (!started_) {
    // The first delimiter may open the body without its CRLF; anything
    // before it is a preamble.
    started_ = true;
    // The delimiter without its leading CRLF, two characters, for a body that begins directly with
    // the boundary.
    const std::string_view first = std::string_view(delimiter_).substr(2);
    if (body_.starts_with(first)) {
      pos_ = first.size();
    } else {
      const auto at = body_.find(delimiter_);
      if (at == std::string_view::npos) return fail("no opening boundary");
      pos_ = at + delimiter_.size();
    }
  }
  // After a delimiter: "--" closes the body; else optional padding, CRLF.
  if (body_.substr(pos_, 2) == "--") {
    // Whatever follows the closing delimiter is ignored.
    done_ = true;
    return std::optional<FormPart>{};
  }
  while (pos_ < body_.size() && is_space(body_[pos_])) ++pos_;
  // Also catches a longer word that merely begins with the boundary: with boundary "ab", the line
  // "--abc" leaves "c" here and fails.
  if (body_.substr(pos_, 2) != CRLF) return fail("boundary not followed by CRLF");
  pos_ += 2;

  FormPart part;
  bool disposition = false;
  std::size_t lines = 0;
  const std::size_t headers_start = pos_;
  while (true) {
    const auto end = body_.find(CRLF, pos_);
    if (end == std::string_view::npos) return fail("part headers not ended");
    // Measured from the first header to the end of the current line, and checked before that line
    // is looked at, so one very long line is refused as well as many short ones.
    if (end - headers_start > MULTIPART_HEADER_BLOCK_LIMIT) return fail("part headers too long");
    const std::string_view line = body_.substr(pos_, end - pos_);
    pos_ = end + 2;
    // The blank line ends the headers, with the position already behind it, where the content
    // starts.
    if (line.empty()) break;
    if (++lines > MULTIPART_HEADER_LINE_LIMIT) return fail("too many part headers");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("malformed part header");
    const std::string_view name = line.substr(0, colon);
    // A space is no token character, so a space before the colon makes the header malformed.
    for (char c : name)
      if (!is_token_char(c)) return fail("malformed part header");
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequal(name, "content-disposition")) {
      if (disposition) return fail("repeated Content-Disposition");
      disposition = true;
      const auto semicolon = value.find(';');
      if (!iequal(trim(value.substr(0, semicolon)), "form-data"))
        return fail("part is not form-data");
      if (semicolon != std::string_view::npos) {
        auto params = read_params(value.substr(semicolon));
        if (!params) return fail("malformed Content-Disposition");
        for (auto& p : *params) {
          // Parameters other than these two are ignored, and a repeated one replaces the earlier
          // value.
          if (p.name == "name") part.name = std::move(p.value);
          else if (p.name == "filename") part.filename = std::move(p.value);
        }
      }
    } else if (iequal(name, "content-type")) {
      part.content_type = std::string(value);
    }
  }
  if (!disposition) return fail("part without Content-Disposition");
  // The search starts behind the blank line, whose CRLF cannot serve as the delimiter's too. A
  // part with empty content therefore needs another CRLF before its boundary.
  const auto end = body_.find(delimiter_, pos_);
  if (end == std::string_view::npos) return fail("part not closed by a boundary");
  part.bytes = body_.substr(pos_, end - pos_);
  // Leaves the position right behind the delimiter, where the next call looks for "--" or a CRLF.
  pos_ = end + delimiter_.size();
  return std::optional<FormPart>(std::move(part));
}

}  // namespace td::api::agent::taldrin_agent
