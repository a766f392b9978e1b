/*
 * Turns JSON text into Boost values with a recursive-descent parser, and finds the byte range of
 * one value inside text that already parses. The parser moves a cursor forward and pushes finished
 * values onto a value stack, where a closing bracket folds the pushed parts into one container. A
 * failing step records its error with line and column and returns false, which callers pass
 * straight up. With duplicate refusal on, objects also remember their keys and may ask a callback
 * whether a repeat is allowed. The locator walks the text separately with a light scanner.
 */
#include "td-core/json_read.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "td-core/unicode.hpp"

namespace td::core {

std::string JsonSyntaxError::message() const {
  return fmt::format("{} at line {} column {}", reason, line, column);
}

namespace {

// The EOF texts name what was being read when the input ended. This one also serves literals and
// numbers cut short, and input that ends right after a comma in an array or object.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks UTF-8 well-formedness (no overlongs, no surrogates, at most
// U+10FFFF).
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Runs of ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      // A set high bit in one of the eight bytes means non-ASCII, so the word is left to the
      // byte-wise code below. The test looks at each byte alone, so byte order does not matter.
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    int len;
    std::uint32_t cp;
    if ((b & 0xe0) == 0xc0) {
      len = 2;
      cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3;
      cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // Must come before the continuation bytes are read: a sequence cut off by the end of the text
    // would otherwise be read past its end.
    if (end - p < len) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3f);
    }
    // Smallest code point that needs each length, indexed by len (2 to 4). The bytes C0 AF decode
    // to 0x2F, below 0x80, so that overlong form is refused; ED A0 80 decodes to 0xD800 and fails
    // the surrogate range.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += len;
  }
  return true;
}

// Gives -1 for a character that is no hex digit, which decode_hex tells apart by its sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Contract of the parse methods: true means the cursor stands just past the construct, false means
// error_ is set. After a failure the cursor, depth, path and stack are left as they were, so a
// parser reads one text and is then discarded.
class Parser {
 public:
  Parser(std::string_view text, const JsonReadOptions& options)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        depth_left_(options.max_depth),
        refuse_duplicates_(options.refuse_duplicate_keys),
        repeatable_under_(options.repeatable_under),
        repeatable_at_(options.repeatable_at),
        track_path_(options.refuse_duplicate_keys && options.repeatable_at) {
    // Has to happen before the first push: it gives the stack the storage that the finished value
    // will use.
    stack_.reset(options.storage);
  }

  // One value must fill the whole text, apart from whitespace around it. At release the stack
  // holds exactly that one value, because arrays and objects have already folded their parts.
  td::Result<boost::json::value, JsonSyntaxError> run() {
    if (!parse_value()) return std::unexpected(std::move(*error_));
    skip_ws();
    if (p_ != end_) {
      peek_error(kTrailingCharacters);
      return std::unexpected(std::move(*error_));
    }
    return stack_.release();
  }

 private:
  // Where reading stopped: the last byte taken (error) or the next byte
  // looked at (peek_error), as a 1-based column; 0 at the start of a line.
  JsonSyntaxError at_index(std::string_view reason, std::size_t index) const {
    std::size_t start_of_line = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < index; ++i) {
      if (begin_[i] == '\n') {
        ++line;
        start_of_line = i + 1;
      }
    }
    return JsonSyntaxError{std::string(reason), line, index - start_of_line};
  }

  // For a fault in a byte that was already taken: the count of bytes taken is also the 1-based
  // position of the last one. Returning false lets callers write the report and the exit as one
  // statement.
  bool error(std::string_view reason) {
    error_ = at_index(reason, static_cast<std::size_t>(p_ - begin_));
    return false;
  }

  // For a fault in the byte under the cursor, which is not taken yet, hence the extra one. At the
  // end of the text there is no such byte, so the index is capped: "[1," fails at column 3, its
  // last byte.
  bool peek_error(std::string_view reason) {
    auto size = static_cast<std::size_t>(end_ - begin_);
    auto index = static_cast<std::size_t>(p_ - begin_) + 1;
    error_ = at_index(reason, index < size ? index : size);
    return false;
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  bool parse_value() {
    skip_ws();
    if (p_ == end_) return peek_error(kEofValue);
    switch (*p_) {
      case 'n':
        ++p_;
        if (!parse_ident("ull")) return false;
        stack_.push_null();
        return true;
      case 't':
        ++p_;
        if (!parse_ident("rue")) return false;
        stack_.push_bool(true);
        return true;
      case 'f':
        ++p_;
        if (!parse_ident("alse")) return false;
        stack_.push_bool(false);
        return true;
      case '-': ++p_; return parse_number(true);
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return parse_number(false);
      case '"': {
        ++p_;
        std::string_view s;
        if (!parse_string(s)) return false;
        stack_.push_string(boost::json::string_view(s.data(), s.size()));
        return true;
      }
      case '[':
        // The count drops before the test, so max_depth 3 admits two nested containers and refuses
        // the third. It is given back only on success, so siblings do not add up; after a failure
        // nothing reads it again.
        if (--depth_left_ == 0) return peek_error(kRecursionLimit);
        ++p_;
        if (!parse_array()) return false;
        ++depth_left_;
        return true;
      case '{':
        if (--depth_left_ == 0) return peek_error(kRecursionLimit);
        ++p_;
        if (!parse_object()) return false;
        ++depth_left_;
        return true;
      default: return peek_error(kExpectedValue);
    }
  }

  // Matches the letters after the first, which parse_value took. The mismatching byte is taken
  // too, so error points at it: "nulx" fails at column 4. What follows a complete literal is left
  // for the caller to judge.
  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (p_ == end_) return error(kEofValue);
      if (*p_++ != expected) return error(kExpectedIdent);
    }
    return true;
  }

  // Checks the grammar by hand while it gathers the integer part, then picks the narrowest fitting
  // kind: int64, then uint64 for larger positive integers, then double. A fraction or an exponent
  // forces double, so 1.0 and 1e2 do not become integers.
  bool parse_number(bool negative) {
    const char* start = negative ? p_ - 1 : p_;
    if (p_ == end_) return error(kEofValue);
    char c = *p_++;
    std::uint64_t significand = 0;
    bool overflow = false;
    if (c == '0') {
      // A leading zero must stand alone: "01" is refused here, while "0", "0.5" and "0e1" go on.
      if (p_ != end_ && is_digit(*p_)) return peek_error(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      significand = static_cast<std::uint64_t>(c - '0');
      while (p_ != end_ && is_digit(*p_)) {
        auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (!overflow) {
          // Tests before multiplying, since unsigned arithmetic would wrap silently. With
          // 1844674407370955161 gathered, a next digit 5 still fits and gives the uint64 maximum,
          // while 6 sets overflow. Later digits are then only skipped, and the text is converted
          // as a double.
          if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            overflow = true;
          } else {
            significand = significand * 10 + digit;
          }
        }
        ++p_;
      }
    } else {
      return error(kInvalidNumber);
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      const char* digits = p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      if (p_ == digits) return peek_error(p_ == end_ ? kEofValue : kInvalidNumber);
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return error(kEofValue);
      if (!is_digit(*p_++)) return error(kInvalidNumber);
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (!is_float && !overflow) {
      if (!negative) {
        if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          stack_.push_int64(static_cast<std::int64_t>(significand));
        } else {
          stack_.push_uint64(significand);
        }
        return true;
      }
      // Magnitude of the int64 minimum, 9223372036854775808, one more than the maximum. It needs
      // its own case below because the cast before negation cannot hold it. Anything beyond it
      // leaves this block and becomes a double. "-0" becomes the integer 0, whereas "-0.0" stays a
      // negative zero double.
      constexpr auto kMinMagnitude =
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (significand < kMinMagnitude) {
        stack_.push_int64(-static_cast<std::int64_t>(significand));
        return true;
      }
      if (significand == kMinMagnitude) {
        stack_.push_int64(std::numeric_limits<std::int64_t>::min());
        return true;
      }
    }
    double value = 0;
    // Converts the original text, sign included, so no precision is lost through the gathered
    // integer. The grammar was checked above; the comparison of ptr with p_ makes sure the
    // conversion used the same characters.
    auto [ptr, ec] = std::from_chars(start, p_, value);
    if (ec == std::errc::result_out_of_range) {
      if (!underflows(start, p_)) return error(kNumberOutOfRange);
      // On a range error from_chars leaves value unchanged, so the zero is set here, with the sign
      // that was written: "-1e-400" gives -0.0, while "1e400" is refused.
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != p_) {
      return error(kInvalidNumber);
    }
    stack_.push_double(value);
    return true;
  }

  // Whether an out-of-range number text is too small (rather than too large)
  // for a double: the decimal exponent of its first significant digit (the
  // written exponent plus that digit's place) is negative. The written
  // exponent saturates far beyond any text length, so the sum keeps its sign
  // however many digits either part has.
  static bool underflows(const char* s, const char* end) {
    if (*s == '-') ++s;
    const char* mantissa_end = s;
    while (mantissa_end != end && *mantissa_end != 'e' && *mantissa_end != 'E') ++mantissa_end;
    const char* point = s;
    while (point != mantissa_end && *point != '.') ++point;
    const char* first = s;
    while (first != mantissa_end && (*first == '0' || *first == '.')) ++first;
    // A mantissa of zeros only has no significant digit, and its value is zero whatever the
    // exponent.
    if (first == mantissa_end) return true;
    // Place of the first significant digit as a power of ten. In "123e400" it is 2, giving 402:
    // too large. In "0.001e-400" it is -3, giving -403: too small.
    long long exponent10 = first < point ? (point - first) - 1 : -(first - point);
    long long exponent = 0;
    const char* e = mantissa_end;
    if (e != end) {
      ++e;
      bool neg = false;
      if (*e == '+' || *e == '-') neg = *e++ == '-';
      constexpr long long kSaturated = std::numeric_limits<long long>::max() / 4;
      for (; e != end; ++e) {
        exponent = exponent < kSaturated / 10 ? exponent * 10 + (*e - '0') : kSaturated;
      }
      if (neg) exponent = -exponent;
    }
    return exponent10 + exponent < 0;
  }

  // Reads the rest of a string whose opening quote was taken. The text is
  // either a view of the input or of scratch_ (after escapes).
  bool parse_string(std::string_view& out) {
    // Start of the raw bytes not yet copied to scratch_. A string without escapes is returned as a
    // view of the input and copies nothing; from the first escape on, raw runs and decoded
    // characters are joined in scratch_. Such a view lasts only until the next escaped string is
    // read, so callers must use it before that.
    const char* segment = p_;
    bool escaped = false;
    for (;;) {
      skip_plain_string_bytes();
      if (p_ == end_) return error(kEofString);
      char c = *p_;
      if (c == '"') {
        if (escaped) {
          scratch_.append(segment, p_);
          out = scratch_;
        } else {
          out = std::string_view(segment, static_cast<std::size_t>(p_ - segment));
        }
        ++p_;
        // Runs once over the finished text, after the closing quote was taken, so the reported
        // column is that of the quote and not of the bad byte.
        if (!valid_utf8(out)) return error(kInvalidCodePoint);
        return true;
      }
      if (c == '\\') {
        if (!escaped) {
          scratch_.clear();
          escaped = true;
        }
        scratch_.append(segment, p_);
        ++p_;
        if (!parse_escape()) return false;
        segment = p_;
        continue;
      }
      ++p_;
      return error(kControlInString);
    }
  }

  // Moves past bytes that need no attention inside a string: eight at a
  // time while no byte of the word is a quote, a backslash or a control.
  void skip_plain_string_bytes() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      std::uint64_t quote = w ^ (kOnes * '"');
      std::uint64_t backslash = w ^ (kOnes * '\\');
      // Per byte, x - 1 with x's own high bit clear sets the high bit when x is zero, which the
      // XORs make of a quote or backslash. Subtracting 0x20 does the same for controls: 0x0A gives
      // 0xEA, while 0x41 gives 0x21. A borrow may also mark a neighbour, but only beside a true
      // match, and the byte loop below finds the exact place.
      std::uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                              ((w - kOnes * 0x20) & ~w);
      if (special & kHighs) break;
      p_ += 8;
    }
    while (p_ != end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p_;
    }
  }

  bool parse_escape() {
    if (p_ == end_) return error(kEofString);
    switch (*p_++) {
      case '"': scratch_ += '"'; return true;
      case '\\': scratch_ += '\\'; return true;
      case '/': scratch_ += '/'; return true;
      case 'b': scratch_ += '\b'; return true;
      case 'f': scratch_ += '\f'; return true;
      case 'n': scratch_ += '\n'; return true;
      case 'r': scratch_ += '\r'; return true;
      case 't': scratch_ += '\t'; return true;
      case 'u': break;
      default: return error(kInvalidEscape);
    }
    std::uint32_t n = 0;
    if (!decode_hex(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return error(kLoneSurrogate);
    if (n >= 0xD800 && n <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (p_ == end_) return error(kEofString);
        if (*p_++ != expected) return error(kEndOfHexEscape);
      }
      std::uint32_t low = 0;
      if (!decode_hex(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return error(kLoneSurrogate);
      n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch_, n);
    return true;
  }

  // Reads exactly four hex digits into out, and moves the cursor past them only when all four are
  // good.
  bool decode_hex(std::uint32_t& out) {
    if (end_ - p_ < 4) {
      // Moving to the end makes the error point at the last byte of the text.
      p_ = end_;
      return error(kEofString);
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(p_[i]);
      if (h < 0) {
        // Puts the cursor just past the bad digit, so that error reports that digit's column.
        p_ += i + 1;
        return error(kInvalidEscape);
      }
      out = (out << 4) | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  bool parse_array() {
    // The exemption covers an object that is itself the member's value, not objects inside an
    // array there.
    next_object_repeatable_ = false;
    skip_ws();
    if (p_ == end_) return peek_error(kEofList);
    std::size_t n = 0;
    if (track_path_) path_.push_back({false, 0, 0});
    if (*p_ != ']') {
      for (;;) {
        // The path step holds the index of the element about to be read, which object_path hands
        // on if an object below it repeats a key.
        if (track_path_) path_.back().begin = n;
        if (!parse_value()) return false;
        ++n;
        skip_ws();
        if (p_ == end_) return peek_error(kEofList);
        if (*p_ == ']') break;
        if (*p_ != ',') return peek_error(kExpectedListCommaOrEnd);
        ++p_;
        skip_ws();
        if (p_ == end_) return peek_error(kEofValue);
        // Without this check "[1,]" would reach parse_value and be reported as a missing value
        // instead of a trailing comma.
        if (*p_ == ']') return peek_error(kTrailingComma);
      }
    }
    ++p_;
    if (track_path_) path_.pop_back();
    // Takes the last n values off the stack and pushes them back as one array, so n must match the
    // elements pushed.
    stack_.push_array(n);
    return true;
  }

  static constexpr std::size_t kLinearKeys = 32;

  bool parse_object() {
    std::size_t n = 0;
    // Only kept when repeated keys are refused. Most objects are small, so
    // a linear search comes first; past kLinearKeys the keys move to a hash
    // set, so an object of many members costs no more than linear time.
    std::vector<std::string> keys;
    std::unordered_set<std::string> key_set;
    // Every repeat may keep its last value here (the value of a member
    // named in repeatable_under_); otherwise each repeated key is asked
    // about, with the object's path, found at the first repeat.
    const bool all_repeatable = next_object_repeatable_;
    // Cleared once it is copied, so that objects nested deeper do not inherit the exemption.
    next_object_repeatable_ = false;
    std::optional<std::vector<PathSegment>> path_here;
    if (track_path_) path_.push_back({true, 0, 0});
    for (bool first = true;; first = false) {
      skip_ws();
      if (p_ == end_) return peek_error(kEofObject);
      if (*p_ == '}') break;
      if (!first) {
        if (*p_ != ',') return peek_error(kExpectedObjectCommaOrEnd);
        ++p_;
        skip_ws();
        if (p_ == end_) return peek_error(kEofValue);
        if (*p_ == '}') return peek_error(kTrailingComma);
      }
      if (*p_ != '"') return peek_error(kKeyMustBeString);
      // The offsets take in both quotes, so object_path can decode the key later as a JSON string
      // of its own. Keeping offsets spares a string copy for each key when no repeat occurs.
      const auto key_begin = static_cast<std::size_t>(p_ - begin_);
      ++p_;
      std::string_view key;
      if (!parse_string(key)) return false;
      if (track_path_) path_.back() = {true, key_begin, static_cast<std::size_t>(p_ - begin_)};
      if (refuse_duplicates_) {
        bool fresh;
        // An empty key_set means the keys are still in the vector. The 33rd distinct key finds 32
        // there and moves them over; from then on the set is not empty, so this branch is not
        // taken again for this object.
        if (key_set.empty() && keys.size() < kLinearKeys) {
          fresh = std::find(keys.begin(), keys.end(), key) == keys.end();
          if (fresh) keys.emplace_back(key);
        } else {
          if (key_set.empty()) {
            key_set.reserve(keys.size() * 4);
            for (auto& k : keys) key_set.insert(std::move(k));
            keys.clear();
          }
          fresh = key_set.emplace(key).second;
        }
        if (!fresh && !all_repeatable) {
          bool repeatable = false;
          if (repeatable_at_) {
            // Found once per object: the steps of the enclosing containers cannot change while
            // this object is being read. The key view survives the call, because object_path
            // decodes with a parser that has its own scratch_.
            if (!path_here) path_here = object_path();
            repeatable = repeatable_at_(*path_here, key);
          }
          if (!repeatable) return error("duplicate field `" + std::string(key) + "`");
        }
      }
      // The key is looked up and pushed before its value is read, since an escaped string in the
      // value would overwrite the scratch_ it may point into.
      const bool member_repeatable =
          refuse_duplicates_ && std::find(repeatable_under_.begin(), repeatable_under_.end(),
                                          key) != repeatable_under_.end();
      stack_.push_key(boost::json::string_view(key.data(), key.size()));
      skip_ws();
      if (p_ == end_) return peek_error(kEofObject);
      if (*p_ != ':') return peek_error(kExpectedColon);
      ++p_;
      next_object_repeatable_ = member_repeatable;
      if (!parse_value()) return false;
      // A scalar value does not use up the flag. Left set after {"a":1} with "a" listed as
      // repeatable, it would exempt the next object in [{"a":1},{"x":1,"x":2}].
      next_object_repeatable_ = false;
      ++n;
    }
    ++p_;
    if (track_path_) path_.pop_back();
    // Repeated keys: the object keeps the first place and the last value.
    stack_.push_object(n);
    return true;
  }

  // The path to the object being read (its own step, the last, left out).
  std::vector<PathSegment> object_path() const {
    std::vector<PathSegment> out;
    // Enclosing steps already name the member or element being read, so leaving out the last gives
    // the path to this object; for the top-level object it is empty.
    for (std::size_t i = 0; i + 1 < path_.size(); ++i) {
      const auto& step = path_[i];
      PathSegment segment;
      if (step.key) {
        segment.kind = PathSegment::Kind::key;
        auto quoted = std::string_view(begin_ + step.begin, step.end - step.begin);
        if (auto text = read_json(quoted); text && text->is_string())
          segment.key.assign(text->get_string().data(), text->get_string().size());
      } else {
        segment.kind = PathSegment::Kind::index;
        segment.index = step.begin;
      }
      out.push_back(std::move(segment));
    }
    return out;
  }

  // One step of the path being read: a member's key (offsets of its quoted
  // text) or an element's index (in begin).
  struct Step {
    bool key;
    std::size_t begin;
    std::size_t end;
  };

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t depth_left_;
  bool refuse_duplicates_ = false;
  // Both option members are held by reference, so the options must outlive the parser. In
  // read_json they do, since the parser ends with the call.
  const std::vector<std::string>& repeatable_under_;
  const std::function<bool(std::span<const PathSegment>, std::string_view)>& repeatable_at_;
  const bool track_path_;
  std::vector<Step> path_;
  // Set while the value of a member named in repeatable_under_ is read.
  bool next_object_repeatable_ = false;
  boost::json::value_stack stack_;
  // Shared by the strings of one parse, keys included, so its memory is reused; the first escape
  // in a string clears it.
  std::string scratch_;
  std::optional<JsonSyntaxError> error_;
};

}  // namespace

td::Result<boost::json::value, JsonSyntaxError> read_json(std::string_view text,
                                                          const JsonReadOptions& options) {
  Parser parser(text, options);
  return parser.run();
}

namespace {

// Moves over the parts of a text that already reads as JSON.
struct Scanner {
  // Checks no syntax and relies on the text having parsed. The index may step past the end, which
  // is why done compares with >= and the loops ask it before reading.
  std::string_view text;
  std::size_t i = 0;

  bool done() const { return i >= text.size(); }
  void skip_ws() {
    while (!done() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r'))
      ++i;
  }
  // From an opening quote to just past the closing one.
  void skip_string() {
    ++i;
    while (!done() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    ++i;
  }
  void skip_value() {
    skip_ws();
    if (done()) return;
    char c = text[i];
    if (c == '"') return skip_string();
    if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      ++i;
      skip_ws();
      if (!done() && text[i] == close) {
        ++i;
        return;
      }
      for (;;) {
        if (c == '{') {
          skip_ws();
          skip_string();
          skip_ws();
          ++i;  // ':'
        }
        skip_value();
        skip_ws();
        if (done()) return;
        // The byte here is a comma or the closing bracket. Both are taken, and the bracket ends
        // the container.
        if (text[i++] == close) return;
      }
    }
    while (!done() && text[i] != ',' && text[i] != ']' && text[i] != '}' && text[i] != ' ' &&
           text[i] != '\n' && text[i] != '\t' && text[i] != '\r')
      ++i;
  }
};

std::string key_text(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos)
    return std::string(quoted.substr(1, quoted.size() - 2));
  auto value = read_json(quoted);
  if (!value || !value->is_string()) return {};
  return std::string(value->get_string().data(), value->get_string().size());
}

}  // namespace

// Follows the path one step at a time, leaving the scanner at the start of the value each step
// picks. In {"a":1,"a":[5,6]} the path "a", 1 passes offset 11, the second array value, and ends
// with the range 14 to 15. An empty path gives the top-level value. A step that does not fit the
// container, or finds nothing, gives nullopt.
std::optional<JsonSpan> locate_json_value(std::string_view text,
                                          std::span<const PathSegment> path) {
  Scanner s{text};
  JsonSpan span;
  s.skip_ws();
  for (const auto& segment : path) {
    if (s.done()) return std::nullopt;
    const char open = text[s.i];
    if (segment.kind == PathSegment::Kind::key && open == '{') {
      // The object is scanned to its end even after a match, because a later repeat replaces an
      // earlier one, as it does in the parsed value.
      std::optional<JsonSpan> found;
      ++s.i;
      for (;;) {
        s.skip_ws();
        if (s.done() || text[s.i] == '}') break;
        JsonSpan member;
        member.key_begin = s.i;
        s.skip_string();
        member.key_end = s.i;
        s.skip_ws();
        ++s.i;  // ':'
        s.skip_ws();
        member.begin = s.i;
        s.skip_value();
        member.end = s.i;
        if (key_text(text.substr(member.key_begin, member.key_end - member.key_begin)) ==
            segment.key)
          found = member;  // the last occurrence counts
        s.skip_ws();
        if (s.done() || text[s.i] == '}') break;
        ++s.i;  // ','
      }
      if (!found) return std::nullopt;
      span = *found;
      // Goes back to the chosen member, since the scan has moved on to the object's end.
      s.i = span.begin;
    } else if (segment.kind == PathSegment::Kind::index && open == '[') {
      ++s.i;
      for (std::size_t n = 0;; ++n) {
        s.skip_ws();
        if (s.done() || text[s.i] == ']') return std::nullopt;
        if (n == segment.index) break;
        s.skip_value();
        s.skip_ws();
        if (s.done() || text[s.i] == ']') return std::nullopt;
        ++s.i;  // ','
      }
      // A new span drops the key offsets an earlier key step may have left, as an element has no
      // key.
      span = JsonSpan{s.i, s.i, 0, 0};
    } else {
      return std::nullopt;
    }
  }
  // The end is measured here for the last step's value; after a key step the span keeps that
  // member's key offsets.
  span.begin = s.i;
  s.skip_value();
  span.end = s.i;
  return span;
}

JsonSyntaxError json_error_at(std::string_view text, std::size_t consumed, std::string reason) {
  consumed = std::min(consumed, text.size());
  std::size_t line = 1;
  std::size_t start_of_line = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  return JsonSyntaxError{std::move(reason), line, consumed - start_of_line};
}

}  // namespace td::core
