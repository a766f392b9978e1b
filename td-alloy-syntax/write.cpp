/*
 * Turns an Alloy syntax tree into text, appended to a string that the caller passes in. A document
 * writes its header comments and hands its statements to the body writer, which calls itself for
 * nested blocks. Values go through one visitor that sends arrays and objects to helpers, and these
 * call the visitor again for what they hold. A value starts in the middle of a line that its
 * caller has already indented, so the depth passed with it matters only for the further lines it
 * opens.
 */
#include "td-alloy-syntax/write.hpp"

#include <fmt/format.h>

#include "td-core/unicode.hpp"

namespace td::alloy {
namespace {

// Simple elements and entries fit on one line up to this many bytes (each
// counted with the two bytes of its separator).
constexpr std::size_t kInlineBudget = 100;

void indent(std::size_t depth, std::string& out) { out.append(depth, '\t'); }

// The three literal words are quoted by name here, whatever is_alloy_identifier says of them, so
// that a key never stands bare as null, true or false.
void append_key(std::string_view key, std::string& out) {
  if (is_alloy_identifier(key) && key != "null" && key != "true" && key != "false") {
    out += key;
  } else {
    quote_alloy_string(key, out);
  }
}

void render_array(const AlloyValue::Array& elems, std::size_t depth, std::string& out) {
  if (elems.empty()) {
    out += "[]";
    return;
  }
  bool simple = true;
  for (const AlloyValue& e : elems) simple = simple && e.is_simple();
  // The layout depends on the rendered length, so the elements are rendered to separate pieces
  // first. When they exceed the budget the pieces are dropped and the long form below renders each
  // element again.
  if (simple) {
    std::vector<std::string> texts;
    texts.reserve(elems.size());
    std::size_t total = 0;
    for (const AlloyValue& e : elems) {
      texts.push_back(render_alloy_value(e, 0));
      // The last element is charged for a separator too, and the brackets are not counted: [1, 2]
      // comes to 3 + 3 = 6.
      total += texts.back().size() + 2;
    }
    if (total <= kInlineBudget) {
      out += '[';
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += texts[i];
      }
      out += ']';
      return;
    }
  }
  out += "[\n";
  for (const AlloyValue& e : elems) {
    indent(depth + 1, out);
    render_alloy_value(e, depth + 1, out);
    // In the long form the last element also gets its comma, before the line break that precedes
    // the closing bracket.
    out += ",\n";
  }
  indent(depth, out);
  out += ']';
}

void render_object(const AlloyValue::Object& entries, std::size_t depth, std::string& out) {
  if (entries.empty()) {
    out += "{}";
    return;
  }
  bool simple = true;
  for (const auto& [k, v] : entries) simple = simple && v.is_simple();
  if (simple) {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    std::size_t total = 0;
    for (const auto& [k, v] : entries) {
      std::string t;
      append_key(k, t);
      t += " = ";
      render_alloy_value(v, 0, t);
      // Key and equals sign count towards the budget: a = 1 is 5 bytes, charged as 7.
      total += t.size() + 2;
      texts.push_back(std::move(t));
    }
    if (total <= kInlineBudget) {
      out += "{ ";
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += texts[i];
      }
      out += " }";
      return;
    }
  }
  out += "{\n";
  for (const auto& [k, v] : entries) {
    indent(depth + 1, out);
    append_key(k, out);
    out += " = ";
    render_alloy_value(v, depth + 1, out);
    out += ",\n";
  }
  indent(depth, out);
  out += '}';
}

void join_segments(const std::vector<std::string>& segments, std::string& out) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '.';
    out += segments[i];
  }
}

}  // namespace

void quote_alloy_string(std::string_view text, std::string& out) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // Printable ASCII other than the quote and the backslash is copied byte by byte; only the rest
    // pays for decoding.
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      out += static_cast<char>(byte);
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    // Moves pos past the bytes it read, so the slice from start to pos is the source of this one
    // code point.
    const char32_t cp = core::next_code_point(text, pos);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else if (cp == 0xfffd && text.substr(start, pos - start) != "\xEF\xBF\xBD") {
          // Bytes that are not UTF-8 are written as the replacement
          // character, so the output always reads back.
          out += "\xEF\xBF\xBD";
        } else {
          // A genuine U+FFFD in the input also ends here, as its slice equals the three bytes
          // compared above.
          out += text.substr(start, pos - start);
        }
    }
  }
  out += '"';
}

std::string quote_alloy_string(std::string_view text) {
  std::string out;
  quote_alloy_string(text, out);
  return out;
}

void render_alloy_value(const AlloyValue& value, std::size_t depth, std::string& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AlloyValue::Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, AlloyValue::Number>) {
          out += v.text;
        } else if constexpr (std::is_same_v<T, AlloyValue::String>) {
          quote_alloy_string(v.value, out);
        } else if constexpr (std::is_same_v<T, AlloyReference>) {
          join_segments(v, out);
        } else if constexpr (std::is_same_v<T, AlloyValue::Expression>) {
          // Written verbatim, with its own line breaks and comments; depth is not applied to its
          // later lines.
          out += v.text;
        } else if constexpr (std::is_same_v<T, AlloyValue::Array>) {
          render_array(v, depth, out);
        } else {
          render_object(v, depth, out);
        }
      },
      value.v);
}

std::string render_alloy_value(const AlloyValue& value, std::size_t depth) {
  std::string out;
  render_alloy_value(value, depth, out);
  return out;
}

void render_alloy_body(const std::vector<AlloyStatement>& body, std::size_t depth,
                       std::string& out) {
  // An attribute gets a blank line before it only when it follows a block, so runs of attributes
  // stay together.
  bool previous_was_block = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (const AlloyAttribute* a = body[i].as_attribute()) {
      if (previous_was_block) out += '\n';
      indent(depth, out);
      out += a->name;
      out += " = ";
      render_alloy_value(a->value, depth, out);
      out += '\n';
      previous_was_block = false;
      continue;
    }
    const AlloyBlock& b = *body[i].as_block();
    // The blank line goes above the block's comments, which keeps them attached to it. The first
    // statement of a body gets none, so nothing separates it from the opening brace.
    if (i > 0) out += '\n';
    for (const std::string& c : b.comments) {
      indent(depth, out);
      // An empty comment is written without a trailing space, unlike an empty header comment,
      // which keeps the space after its slashes.
      out += c.empty() ? "//" : "// ";
      out += c;
      out += '\n';
    }
    indent(depth, out);
    join_segments(b.name, out);
    if (b.label) {
      out += ' ';
      quote_alloy_string(*b.label, out);
    }
    if (b.body.empty()) {
      out += " { }\n";
    } else {
      out += " {\n";
      render_alloy_body(b.body, depth + 1, out);
      indent(depth, out);
      out += "}\n";
    }
    previous_was_block = true;
  }
}

std::string render_alloy_body(const std::vector<AlloyStatement>& body, std::size_t depth) {
  std::string out;
  render_alloy_body(body, depth, out);
  return out;
}

void render_alloy_document(const AlloyDocument& doc, std::string& out) {
  for (const std::string& c : doc.header_comments) {
    out += "// ";
    out += c;
    out += '\n';
  }
  // Separates the header from the body; with either of them empty there is nothing to separate.
  if (!doc.header_comments.empty() && !doc.body.empty()) out += '\n';
  render_alloy_body(doc.body, 0, out);
}

std::string render_alloy_document(const AlloyDocument& doc) {
  std::string out;
  render_alloy_document(doc, out);
  return out;
}

}  // namespace td::alloy
