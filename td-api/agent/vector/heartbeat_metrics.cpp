/*
 * Reads a JSON array of metric events in one forward pass and folds each event into a heartbeat
 * summary once its closing brace is reached. The batch, event, tag and value steps share one
 * cursor and call each other downwards; a false from any of these steps ends the whole attempt,
 * and the partly filled summary is discarded. The cursor is not rewound, so a caller that gets no
 * summary has to start again from the original text. Keys, names and tags stay views into that
 * text until add_vector_metric copies what it keeps.
 */
#include "td-api/agent/vector/heartbeat_metrics.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

namespace td::api::agent::vector {

namespace {

// Members of one object, to refuse a repeated one (the general reader
// decides what a repeat means).
class Members {
 public:
  // Returns false for a repeated key and also for a 25th one, and either answer gives up the plain
  // reading. After true, the new key sits in the last used slot, where set_last_value expects it.
  bool add(std::string_view key) {
    if (std::find(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(n_), key) !=
        keys_.begin() + static_cast<std::ptrdiff_t>(n_))
      return false;
    if (n_ == keys_.size()) return false;  // more than a plain event has
    keys_[n_++] = key;
    return true;
  }
  // A key that was added without a value gives an empty view, not nullopt, so this suits sets
  // filled by tags(), which stores both.
  std::optional<std::string_view> value_of(std::string_view key) const {
    for (std::size_t i = 0; i < n_; ++i)
      if (keys_[i] == key) return values_[i];
    return std::nullopt;
  }
  // Needs a successful add() just before; on an empty set n_ - 1 would wrap around.
  void set_last_value(std::string_view value) { values_[n_ - 1] = value; }

 private:
  std::array<std::string_view, 24> keys_{};
  std::array<std::string_view, 24> values_{};
  std::size_t n_ = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<VectorHeartbeatSummary> batch() {
    VectorHeartbeatSummary summary;
    if (!eat('[')) return std::nullopt;
    if (!eat(']')) {
      do {
        // After a comma another event must follow, so a trailing comma fails here when event()
        // finds ']' instead of '{'.
        if (!event(summary)) return std::nullopt;
      } while (eat(','));
      if (!eat(']')) return std::nullopt;
    }
    skip_white_space();
    if (p_ != end_) return std::nullopt;
    return summary;
  }

 private:
  void skip_white_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  bool eat(char c) {
    skip_white_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool at(char c) {
    skip_white_space();
    return p_ != end_ && *p_ == c;
  }

  // A string of printable ASCII without escapes.
  bool plain_string(std::string_view& out) {
    if (!eat('"')) return false;
    const char* start = p_;
    while (p_ != end_ && *p_ != '"') {
      const auto byte = static_cast<unsigned char>(*p_);
      if (byte < 0x20 || byte > 0x7e || byte == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A number as the general reader has it as a double: an integer of at
  // most 18 digits exactly, any other the nearest double to its text.
  bool number(double& out) {
    skip_white_space();
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && digit(*p_)) return false;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    const char* integer_end = p_;
    bool fraction = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      const char* after = p_;
      while (p_ != end_ && digit(*p_)) ++p_;
      if (p_ == after) return false;
      fraction = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* after = p_;
      while (p_ != end_ && digit(*p_)) ++p_;
      if (p_ == after) return false;
      fraction = true;
    }
    if (!fraction) {
      // Eighteen digits stay below 10^18, which fits a signed 64-bit integer, so the loop below
      // cannot overflow.
      if (integer_end - digits > 18) return false;
      std::int64_t magnitude = 0;
      for (const char* d = digits; d != integer_end; ++d) magnitude = magnitude * 10 + (*d - '0');
      // "-0" without a fraction or exponent goes through the integer and comes out as plain 0.0.
      out = static_cast<double>(negative ? -magnitude : magnitude);
      return true;
    }
    double value = 0;
    // The text was checked above, so from_chars meets no "inf" or "nan"; a value out of range such
    // as 1e400 sets ec and is refused.
    auto [ptr, ec] = std::from_chars(start, p_, value);
    if (ec != std::errc() || ptr != p_) return false;
    out = value;
    return true;
  }

  // A member value the events ignore: a plain string, a number, a literal.
  bool scalar() {
    skip_white_space();
    if (p_ == end_) return false;
    std::string_view text;
    double number_value = 0;
    switch (*p_) {
      case '"': return plain_string(text);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(number_value);
    }
  }

  bool literal(std::string_view word) {
    // What follows the word is not checked here: "truex" passes and then fails in the caller,
    // which expects a comma or a closing brace.
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // {"key": "value", ...}
  bool tags(Members& out) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    do {
      std::string_view key, value;
      if (!plain_string(key) || !out.add(key) || !eat(':') || !plain_string(value)) return false;
      out.set_last_value(value);
    } while (eat(','));
    return eat('}');
  }

  // {"value": number, ...}
  bool metric_value(std::optional<double>& out) {
    if (!eat('{')) return false;
    Members members;
    if (!at('}')) {
      do {
        std::string_view key;
        if (!plain_string(key) || !members.add(key) || !eat(':')) return false;
        if (key == "value") {
          double value = 0;
          if (!number(value)) return false;
          out = value;
        } else if (!scalar()) {
          return false;
        }
      } while (eat(','));
    }
    // An object without a "value" member is refused. Because event() admits each member name once,
    // out is still empty on entry and has_value() speaks for this object alone.
    return eat('}') && out.has_value();
  }

  bool event(VectorHeartbeatSummary& summary) {
    if (!eat('{')) return false;
    Members members;
    Members tag_values;
    std::optional<std::string_view> name;
    std::optional<double> counter, gauge;
    if (!at('}')) {
      do {
        std::string_view key;
        if (!plain_string(key) || !members.add(key) || !eat(':')) return false;
        std::string_view text;
        if (key == "name") {
          if (!plain_string(text)) return false;
          name = text;
        } else if (key == "namespace" || key == "timestamp") {
          if (!plain_string(text)) return false;
        } else if (key == "tags") {
          if (!tags(tag_values)) return false;
        } else if (key == "counter") {
          if (!metric_value(counter)) return false;
        } else if (key == "gauge") {
          if (!metric_value(gauge)) return false;
        } else if (!scalar()) {
          return false;
        }
      } while (eat(','));
    }
    if (!eat('}') || !name) return false;
    // Applied only after the closing brace because members come in any order: the name may follow
    // the gauge or the tags. With counter 1 and gauge 2 the value passed is 1.
    add_vector_metric(summary, *name, counter ? counter : gauge,
                      [&](std::string_view tag) { return tag_values.value_of(tag); });
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<VectorHeartbeatSummary> summarize_plain_vector_metrics(std::string_view body) {
  return Reader(body).batch();
}

}  // namespace td::api::agent::vector
