/*
 * Reads JSON while keeping, for each value, the text it was written as and any repeated object
 * keys. WrittenJson::read first checks the whole text with the ordinary reader, then Builder walks
 * it once and makes a tree of nodes. One flag is handed down through the recursion and tells at
 * the end whether a key was repeated at any depth. WrittenSource later reads from these nodes:
 * scalars from the stored value, objects and arrays again from their text, this time refusing
 * repeats.
 */
#include "td-api/common/written_settings.hpp"

#include <span>
#include <unordered_set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-core/json_read.hpp"
#include "td-core/record/path.hpp"

namespace td::api::common {

namespace {

namespace json = boost::json;

// Builds the nodes of a text that reads as JSON (so that its structure
// needs no checking here).
class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  // Reads one value at the current position and leaves the position just past it. The flag is only
  // ever set, never cleared, so nested calls can share it.
  WrittenJson::Node node(bool& repeat) {
    skip_ws();
    WrittenJson::Node out;
    const std::size_t begin = i_;
    const char c = peek();
    if (c == '{') {
      // The empty object only marks the kind; the content goes into the members.
      out.value = json::object();
      ++i_;
      skip_ws();
      if (peek() == '}') {
        ++i_;
      } else {
        // One set per object: the same key in two sibling objects is no repeat.
        std::unordered_set<std::string> seen;
        for (;;) {
          skip_ws();
          const std::size_t key_begin = i_;
          skip_string();
          std::string key = key_text(text_.substr(key_begin, i_ - key_begin));
          skip_ws();
          ++i_;  // ':'
          // The key is copied into the set here, since the push below moves it away. In
          // {"a":1,"a":2} both members are kept and only the second is marked.
          const bool again = !seen.insert(key).second;
          if (again) repeat = true;
          out.members.push_back({std::move(key), node(repeat), again});
          skip_ws();
          if (done() || text_[i_++] == '}') break;  // else ','
        }
      }
    } else if (c == '[') {
      out.value = json::array();
      ++i_;
      skip_ws();
      if (peek() == ']') {
        ++i_;
      } else {
        for (;;) {
          out.elements.push_back(node(repeat));
          skip_ws();
          if (done() || text_[i_++] == ']') break;  // else ','
        }
      }
    } else {
      if (c == '"') {
        skip_string();
      } else {
        // A number or literal has no closing sign of its own, so it ends at a comma, a closing
        // bracket or white space.
        while (!done() && text_[i_] != ',' && text_[i_] != ']' && text_[i_] != '}' &&
               !is_ws(text_[i_]))
          ++i_;
      }
      if (auto scalar = core::read_json(text_.substr(begin, i_ - begin)))
        out.value = std::move(*scalar);
    }
    // Runs from the first character of the value to its last, without the white space around it.
    out.text = text_.substr(begin, i_ - begin);
    return out;
  }

 private:
  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  bool done() const { return i_ >= text_.size(); }
  char peek() const { return done() ? '\0' : text_[i_]; }
  void skip_ws() {
    while (!done() && is_ws(text_[i_])) ++i_;
  }
  // From an opening quote to just past the closing one.
  void skip_string() {
    // A backslash skips the next character too, so the escaped quote in "a\"b" does not end the
    // string. That step can overshoot a cut-off text, hence the clamp below.
    ++i_;
    while (!done() && text_[i_] != '"') i_ += text_[i_] == '\\' ? 2 : 1;
    ++i_;
    if (i_ > text_.size()) i_ = text_.size();
  }
  static std::string key_text(std::string_view quoted) {
    if (quoted.size() >= 2 && quoted.find('\\') == std::string_view::npos)
      return std::string(quoted.substr(1, quoted.size() - 2));
    auto value = core::read_json(quoted);
    if (!value || !value->is_string()) return {};
    return std::string(value->get_string().data(), value->get_string().size());
  }

  std::string_view text_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<WrittenJson> WrittenJson::read(std::string_view text) {
  if (!core::read_json(text)) return std::nullopt;
  WrittenJson out;
  // The builder works on a view of this string. Held on the heap, it keeps its address when the
  // result is moved.
  out.text_ = std::make_unique<const std::string>(text);
  Builder builder(*out.text_);
  out.root_ = builder.node(out.holds_repeat_);
  return out;
}

std::optional<WrittenJson> WrittenJson::repeating_member(std::string_view document,
                                                         std::string_view key) {
  const core::PathSegment member{core::PathSegment::Kind::key, std::string(key), 0};
  const auto span = core::locate_json_value(document, std::span(&member, 1));
  if (!span) return std::nullopt;
  const std::string_view text = document.substr(span->begin, span->end - span->begin);
  core::JsonReadOptions refusing;
  refusing.refuse_duplicate_keys = true;
  // Text that reads with repeats refused has none, so no tree is built.
  if (core::read_json(text, refusing)) return std::nullopt;
  auto written = read(text);
  // The refusal may have had another cause, so the tree must confirm a repeat.
  if (!written || !written->holds_repeat()) return std::nullopt;
  return written;
}

// Only the start of the message is replaced: "invalid type: unit value, expected a map" becomes
// "invalid type: null, expected a map".
std::string settings_read_message(std::string message) {
  static constexpr std::string_view unit = "invalid type: unit value,";
  if (message.starts_with(unit)) message.replace(0, unit.size(), "invalid type: null,");
  return message;
}

bool WrittenSource::read_json(boost::json::value& out, core::ReadContext& ctx) const {
  if (!n_->value.is_object() && !n_->value.is_array()) {
    out = n_->value;
    return true;
  }
  // The stored value of an object or array is just an empty marker, so the content is read from
  // the text, and a repeated key inside fails with the reader's reason.
  core::JsonReadOptions refusing;
  refusing.refuse_duplicate_keys = true;
  auto value = core::read_json(n_->text, refusing);
  if (!value) return ctx.fail(std::move(value.error().reason));
  out = std::move(*value);
  return true;
}

}  // namespace td::api::common
