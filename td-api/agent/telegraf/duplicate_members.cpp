/*
 * Walks JSON text once, left to right, to find the first record field given twice in one object.
 * Values recurse through value(), object() and array(), which share one position, one path and one
 * result. Once the result is set, every loop stops at its next check and the recursion unwinds.
 */
#include "td-api/agent/telegraf/duplicate_members.hpp"

#include <set>
#include <string>

#include <boost/json/value.hpp>

#include "td-core/json_read.hpp"
#include "td-core/record/messages.hpp"

namespace td::api::agent::telegraf {

namespace {

class Scanner {
 public:
  Scanner(std::string_view text, const FieldTest& is_field) : text_(text), is_field_(is_field) {}

  // Good for one call, since the result is moved out and the position stays at the end.
  std::optional<DuplicateMember> run() {
    value();
    return std::move(found_);
  }

 private:
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  // The string token starting at the quote, decoded by the JSON reader so
  // that escaped spellings of one key compare equal.
  std::string string_token() {
    // A backslash skips two characters, so an escaped quote does not end the token.
    const std::size_t start = at_++;
    while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    ++at_;
    auto decoded = core::read_json(text_.substr(start, at_ - start));
    if (decoded && decoded->is_string()) return std::string(decoded->as_string());
    return std::string(text_.substr(start, at_ - start));
  }

  void value() {
    skip_space();
    if (found_ || at_ >= text_.size()) return;
    const char c = text_[at_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') {
      string_token();
      return;
    }
    // Numbers, true, false and null simply run to the next delimiter.
    while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']' &&
           text_[at_] != ' ' && text_[at_] != '\t' && text_[at_] != '\n' && text_[at_] != '\r')
      ++at_;
  }

  void object() {
    ++at_;
    std::set<std::string> seen;
    for (;;) {
      skip_space();
      if (found_ || at_ >= text_.size()) return;
      if (text_[at_] == '}') {
        ++at_;
        return;
      }
      if (text_[at_] == ',') {
        ++at_;
        continue;
      }
      std::string key = string_token();
      // Only fields enter the set, so other keys may repeat. The key is not yet on the path, so
      // the error names the enclosing object. In {"id":1,"id":2} the second key ends at offset 12,
      // which becomes stopped_at.
      if (is_field_(path_, key) && !seen.insert(key).second) {
        found_ = DuplicateMember{{core::record_messages::duplicate_field(key), path_}, at_};
        return;
      }
      skip_space();
      ++at_;  // ':'
      path_.segments.push_back({core::PathSegment::Kind::key, key, 0});
      value();
      path_.segments.pop_back();
    }
  }

  void array() {
    ++at_;
    std::size_t index = 0;
    for (;;) {
      skip_space();
      if (found_ || at_ >= text_.size()) return;
      if (text_[at_] == ']') {
        ++at_;
        return;
      }
      if (text_[at_] == ',') {
        ++at_;
        continue;
      }
      // Elements are numbered from zero.
      path_.segments.push_back({core::PathSegment::Kind::index, {}, index++});
      value();
      path_.segments.pop_back();
    }
  }

  std::string_view text_;
  const FieldTest& is_field_;
  std::size_t at_ = 0;
  core::Path path_;
  std::optional<DuplicateMember> found_;
};

}  // namespace

std::optional<DuplicateMember> find_duplicate_member(std::string_view text,
                                                     const FieldTest& is_field) {
  return Scanner(text, is_field).run();
}

}  // namespace td::api::agent::telegraf
