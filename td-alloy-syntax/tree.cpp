/*
 * Implements the operations on the syntax tree: building blocks, joining names, looking up
 * attributes, gathering references and classifying identifiers, blocks and forward targets.
 * Reference gathering is a pair of recursive walks, one over statements and one over values, both
 * appending to a vector the caller owns. Dotted text is split and joined by one pair of helpers,
 * so names and references follow the same rule. Nothing here reports errors; text is taken as
 * given.
 */
#include "td-alloy-syntax/tree.hpp"

#include <array>

#include "td-alloy-syntax/lexer.hpp"
#include "td-core/unicode.hpp"

namespace td::alloy {
namespace {

// Returns at least one piece, because the piece is stored before the end test: "" gives one empty
// segment and "a..b" gives "a", "", "b". On the last round find() returns npos and substr takes
// all that remains.
std::vector<std::string> split_dots(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t dot = text.find('.');
    out.emplace_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

std::string join_dots(const std::vector<std::string>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '.';
    out += segments[i];
  }
  return out;
}

// Visits statements in order and descends into a block where it stands, which is what gives
// document order. A statement is either an attribute or a block, so as_block() is not null in the
// else branch.
void collect_body_references(const std::vector<AlloyStatement>& body,
                             std::vector<AlloyReference>& out) {
  for (const AlloyStatement& s : body) {
    if (const AlloyAttribute* a = s.as_attribute()) {
      collect_references(a->value, out);
    } else {
      collect_body_references(s.as_block()->body, out);
    }
  }
}

}  // namespace

AlloyValue AlloyValue::reference(std::string_view dotted) { return {split_dots(dotted)}; }

// Written as an exclusion, so an alternative added to the variant later counts as simple unless it
// is listed here.
bool AlloyValue::is_simple() const {
  return !std::holds_alternative<Array>(v) && !std::holds_alternative<Object>(v) &&
         !std::holds_alternative<Expression>(v);
}

AlloyBlock AlloyBlock::make(std::string_view dotted_name, std::optional<std::string> label) {
  AlloyBlock b;
  b.name = split_dots(dotted_name);
  b.label = std::move(label);
  return b;
}

// Callable only on an rvalue, so calls chain on a temporary; a named block must be passed through
// std::move first. The block is moved out through the return value.
AlloyBlock AlloyBlock::with_attribute(std::string attr_name, AlloyValue value) && {
  body.push_back(AlloyStatement{AlloyAttribute{std::move(attr_name), std::move(value)}});
  return std::move(*this);
}

AlloyBlock AlloyBlock::with_block(AlloyBlock child) && {
  body.push_back(AlloyStatement{std::move(child)});
  return std::move(*this);
}

std::string AlloyBlock::joined_name() const { return join_dots(name); }

std::string AlloyBlock::full_name() const {
  std::string out = joined_name();
  // Tests whether a label is present, not whether it has text: "a" with an empty label gives "a.".
  if (label) {
    out += '.';
    out += *label;
  }
  return out;
}

// The pointer refers into `body`, so adding or removing statements can leave it dangling. Nested
// blocks are not searched, and null means no match.
const AlloyValue* AlloyBlock::attribute(std::string_view attr_name) const {
  for (const AlloyStatement& s : body) {
    if (const AlloyAttribute* a = s.as_attribute(); a && a->name == attr_name) return &a->value;
  }
  return nullptr;
}

std::vector<AlloyReference> AlloyBlock::references() const {
  std::vector<AlloyReference> out;
  collect_body_references(body, out);
  return out;
}

// Repeats are kept and object keys are ignored. An expression contributes the list stored with it;
// its text is not parsed again.
void collect_references(const AlloyValue& value, std::vector<AlloyReference>& out) {
  if (const auto* r = std::get_if<AlloyReference>(&value.v)) {
    out.push_back(*r);
  } else if (const auto* a = std::get_if<AlloyValue::Array>(&value.v)) {
    for (const AlloyValue& e : *a) collect_references(e, out);
  } else if (const auto* o = std::get_if<AlloyValue::Object>(&value.v)) {
    for (const auto& [key, v] : *o) collect_references(v, out);
  } else if (const auto* x = std::get_if<AlloyValue::Expression>(&value.v)) {
    out.insert(out.end(), x->references.begin(), x->references.end());
  }
}

bool is_alloy_identifier(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  // next_code_point moves `pos` past the character it reads, so the loop continues with the second
  // one.
  if (!is_alloy_identifier_start(core::next_code_point(text, pos))) return false;
  while (pos < text.size()) {
    if (!is_alloy_identifier_continue(core::next_code_point(text, pos))) return false;
  }
  return true;
}

// Works per code point, not per byte, so "été" becomes "_t_". The result need not be an
// identifier: "1a" stays "1a", and empty text appends nothing.
void sanitize_alloy_identifier(std::string_view text, std::string& out) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = core::next_code_point(text, pos);
    if (cp >= 'A' && cp <= 'Z') {
      out += static_cast<char>(cp - 'A' + 'a');
    } else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_') {
      out += static_cast<char>(cp);
    } else {
      out += '_';
    }
  }
}

bool is_alloy_config_block(std::string_view first_segment) {
  static constexpr std::array<std::string_view, 10> kConfigBlocks = {
      "http",    "export",  "import",   "declare",   "logging",
      "tracing", "foreach", "argument", "remotecfg", "livedebugging"};
  for (std::string_view n : kConfigBlocks) {
    if (first_segment == n) return true;
  }
  return false;
}

bool is_alloy_component_block(const AlloyBlock& block) {
  // The size test comes first, so front() is not reached for an empty name.
  return block.name.size() >= 2 && !is_alloy_config_block(block.name.front());
}

AlloySignalSplit split_signal_receivers(const std::vector<AlloyValue>& targets,
                                        std::string_view signal) {
  const std::string_view family = signal == "logs"      ? "loki"
                                  : signal == "metrics" ? "prometheus"
                                                        : "";
  AlloySignalSplit out;
  for (const AlloyValue& t : targets) {
    const auto* r = std::get_if<AlloyReference>(&t.v);
    // An unknown signal leaves the family empty, and without the first test a reference split from
    // ".receiver", whose first segment is empty, would match it. Calls and other expressions go to
    // the rest even when they mention a receiver.
    const bool receiver =
        !family.empty() && r && !r->empty() && r->back() == "receiver" && r->front() == family;
    (receiver ? out.receivers : out.others).push_back(t);
  }
  return out;
}

}  // namespace td::alloy
