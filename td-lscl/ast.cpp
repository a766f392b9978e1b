/*
 * Writes a pipeline syntax tree as text by appending to one output string, and holds the string
 * quoting and unescaping used around it. A config writes its sections, sections write their items,
 * items write plugins and branches, and values recurse for arrays, hashes and nested plugins. A
 * depth is handed down, and each level adds two spaces. The value and plugin writers start at the
 * current column and add no final line end, so the caller supplies the indentation and the
 * newline.
 */
#include "td-lscl/ast.hpp"

namespace td::lscl {

namespace {

void indent(std::string& out, std::size_t depth) { out.append(2 * depth, ' '); }

// Each LF starts a new comment line; an empty piece gives a bare "#".
void write_comment(std::string& out, std::string_view text, std::size_t depth) {
  // The body runs before the end test, so empty text still gives one "#" line, and "a\n" gives "#
  // a" and then "#".
  while (true) {
    auto lf = text.find('\n');
    auto piece = text.substr(0, lf);
    indent(out, depth);
    out += '#';
    if (!piece.empty()) {
      out += ' ';
      out += piece;
    }
    out += '\n';
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

// The same characters that name_chars accepts in the parser, so a name written bare is read back
// whole.
bool is_bare_attribute_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void write_attribute_name(std::string& out, std::string_view name) {
  if (is_bare_attribute_name(name)) {
    out += name;
  } else if (auto quoted = quote_ls_text(name)) {
    out += *quoted;
  } else {
    out += '\'';
    out += name;
    out += '\'';
  }
}

// An array holding one of these goes on several lines, one element after another. Empty ones count
// too: [[1], []] takes four lines.
bool is_multiline_element(const LsValue& value) {
  return std::holds_alternative<LsArray>(value.node) ||
         std::holds_alternative<LsHash>(value.node) || std::holds_alternative<LsPlugin>(value.node);
}

}  // namespace

std::string_view ls_section_keyword(LsSectionKind kind) {
  switch (kind) {
    case LsSectionKind::input: return "input";
    case LsSectionKind::filter: return "filter";
    case LsSectionKind::output: return "output";
  }
  return "input";
}

std::optional<std::string> quote_ls_text(std::string_view text) {
  if (!text.empty() && text.back() == '\\') return std::nullopt;
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<LsString> ls_string_from_text(std::string_view text) {
  auto quoted = quote_ls_text(text);
  if (!quoted) return std::nullopt;
  // The result has at least its two quotes, so the length cannot underflow; the empty text gives
  // an empty raw.
  return LsString{quoted->substr(1, quoted->size() - 2), '"'};
}

std::string ls_string_value(const LsString& string, bool support_escapes) {
  if (!support_escapes) return string.raw;
  std::string out;
  const std::string& raw = string.raw;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A backslash in last place has nothing to pair with and is kept.
    if (c != '\\' || i + 1 == raw.size()) {
      out += c;
      continue;
    }
    char next = raw[i + 1];
    char replaced = 0;
    // A flag of its own, because \0 is a known escape whose replacement equals the initial 0.
    bool known = true;
    switch (next) {
      case '"': replaced = '"'; break;
      case '\'': replaced = '\''; break;
      case '\\': replaced = '\\'; break;
      case 'n': replaced = '\n'; break;
      case 'r': replaced = '\r'; break;
      case 't': replaced = '\t'; break;
      case '0': replaced = '\0'; break;
      default: known = false;
    }
    if (known) {
      out += replaced;
    } else {
      // An unknown escape keeps both characters, so \q stays \q.
      out += c;
      out += next;
    }
    // Steps over the second character of the pair, so in \\n the n is plain text and the value is
    // a backslash and n.
    ++i;
  }
  return out;
}

std::string ls_hash_key_text(const LsHashKey& key) {
  if (auto* number = std::get_if<LsNumber>(&key)) return number->text;
  if (auto* word = std::get_if<LsBareword>(&key)) return word->text;
  const auto& string = std::get<LsString>(key);
  std::string out;
  // The quotes keep a, 'a' and "a" apart; the parser's duplicate-key check compares these texts.
  out += string.quote;
  out += string.raw;
  out += string.quote;
  return out;
}

// The result points into the plugin and holds until its attributes change. A second match ends the
// search with null, even if both values are equal.
const LsValue* find_unique_attribute(const LsPlugin& plugin, std::string_view name) {
  const LsValue* found = nullptr;
  for (const auto& attribute : plugin.attributes) {
    if (attribute.name != name) continue;
    if (found) return nullptr;
    found = &attribute.value;
  }
  return found;
}

bool ls_value_equal(const LsValue& a, const LsValue& b) { return a == b; }

void write_ls_value(std::string& out, const LsValue& value, std::size_t depth) {
  if (auto* plugin = std::get_if<LsPlugin>(&value.node)) {
    write_ls_plugin(out, *plugin, depth);
  } else if (auto* string = std::get_if<LsString>(&value.node)) {
    out += string->quote;
    out += string->raw;
    out += string->quote;
  } else if (auto* word = std::get_if<LsBareword>(&value.node)) {
    out += word->text;
  } else if (auto* number = std::get_if<LsNumber>(&value.node)) {
    out += number->text;
  } else if (auto* array = std::get_if<LsArray>(&value.node)) {
    bool multiline = false;
    for (const auto& element : array->elements)
      multiline = multiline || is_multiline_element(element);
    if (multiline) {
      out += "[\n";
      for (std::size_t i = 0; i < array->elements.size(); ++i) {
        indent(out, depth + 1);
        write_ls_value(out, array->elements[i], depth + 1);
        if (i + 1 < array->elements.size()) out += ',';
        out += '\n';
      }
      indent(out, depth);
      out += ']';
    } else {
      out += '[';
      for (std::size_t i = 0; i < array->elements.size(); ++i) {
        if (i > 0) out += ", ";
        write_ls_value(out, array->elements[i], depth);
      }
      out += ']';
    }
  } else {
    const auto& hash = std::get<LsHash>(value.node);
    if (hash.entries.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (const auto& entry : hash.entries) {
      indent(out, depth + 1);
      out += ls_hash_key_text(entry.key);
      out += " => ";
      write_ls_value(out, entry.value, depth + 1);
      out += '\n';
    }
    indent(out, depth);
    out += '}';
  }
}

// Comments are left to write_ls_items, so those of a plugin used as a value, such as a codec, do
// not appear in the text.
void write_ls_plugin(std::string& out, const LsPlugin& plugin, std::size_t depth) {
  out += plugin.name;
  if (plugin.attributes.empty()) {
    out += " {}";
    return;
  }
  out += " {\n";
  for (const auto& attribute : plugin.attributes) {
    indent(out, depth + 1);
    write_attribute_name(out, attribute.name);
    out += " => ";
    write_ls_value(out, attribute.value, depth + 1);
    out += '\n';
  }
  indent(out, depth);
  out += '}';
}

void write_ls_items(std::string& out, const std::vector<LsItem>& items, std::size_t depth) {
  for (const auto& item : items) {
    if (auto* plugin = std::get_if<LsPlugin>(&item.node)) {
      for (const auto& comment : plugin->comments) write_comment(out, comment, depth);
      indent(out, depth);
      write_ls_plugin(out, *plugin, depth);
    } else {
      const auto& branch = std::get<LsBranch>(item.node);
      // Indented once: each "else" follows the closing brace on the same line.
      indent(out, depth);
      for (std::size_t i = 0; i < branch.clauses.size(); ++i) {
        const auto& clause = branch.clauses[i];
        if (i > 0) out += " else ";
        out += "if ";
        out += clause.condition;
        out += " {\n";
        write_ls_items(out, clause.items, depth + 1);
        indent(out, depth);
        out += '}';
      }
      // Tests presence, not content: an empty else block is written too.
      if (branch.else_items) {
        out += " else {\n";
        write_ls_items(out, *branch.else_items, depth + 1);
        indent(out, depth);
        out += '}';
      }
    }
    out += '\n';
  }
}

std::string write_ls_config(const LsConfig& config) {
  std::string out;
  for (const auto& comment : config.comments) write_comment(out, comment, 0);
  for (const auto& section : config.sections) {
    out += ls_section_keyword(section.kind);
    out += " {\n";
    write_ls_items(out, section.items, 1);
    out += "}\n";
  }
  return out;
}

}  // namespace td::lscl
