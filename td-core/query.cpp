/*
 * Cuts a query string into decoded pairs and converts single value texts for the record reader.
 * parse_query splits at the raw separators before decoding, so an escaped "&" or "=" stays data,
 * and it has no failure result. from_query then wraps a pair's value in a QuerySource, whose read
 * methods return false with the reason stored in the ReadContext.
 */
#include "td-core/query.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace td::core {

namespace msg = record_messages;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every byte sequence that is not UTF-8 with U+FFFD.
std::string utf8_lossy(std::string bytes) {
  std::string out;
  // Pure ASCII is already valid UTF-8 and is returned as it came.
  bool clean = true;
  for (unsigned char c : bytes) clean = clean && c < 0x80;
  if (clean) return bytes;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one.
    int len = b < 0x80             ? 1
              : (b & 0xe0) == 0xc0 ? 2
              : (b & 0xf0) == 0xe0 ? 3
              : (b & 0xf8) == 0xf0 ? 4
                                   : 0;
    // This bound keeps the continuation loop inside the string.
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= bytes.size();
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(bytes[i + k]);
      ok = (c & 0xc0) == 0x80;
      cp = (cp << 6) | (c & 0x3f);
    }
    // The smallest code point per length refuses overlong forms: C0 AF decodes to 0x2F, below the
    // 0x80 that two bytes require. Surrogates are refused too.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(bytes, i, static_cast<std::size_t>(len));
      i += static_cast<std::size_t>(len);
    } else {
      out += "\xef\xbf\xbd";
      // Advancing by one byte retries the rest as new starts, so a cut-off E2 82 yields two
      // replacement characters.
      ++i;
    }
  }
  return out;
}

// A malformed escape such as "%zz" or a trailing "%4" is copied as it stands. UTF-8 is checked
// after the whole text is decoded, since one character may span several escapes, as in "%C3%A9".
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return utf8_lossy(std::move(out));
}

}  // namespace

std::vector<QueryPair> parse_query(std::string_view query) {
  std::vector<QueryPair> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // "a&&b" gives two pairs, while a lone "=" gives a pair with empty key and value.
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.push_back({form_decode(key), form_decode(value)});
  }
  return pairs;
}

std::string QuerySource::found() const { return msg::found_string(text_); }

bool QuerySource::read_bool(bool& out, ReadContext& ctx) const {
  if (text_ == "true") {
    out = true;
  } else if (text_ == "false") {
    out = false;
  } else {
    return ctx.fail(std::string(msg::kNotTrueOrFalse));
  }
  return true;
}

bool QuerySource::read_integer(std::int64_t min, std::uint64_t max, std::string_view,
                               bool& negative, std::uint64_t& magnitude, ReadContext& ctx) const {
  std::string_view digits = text_;
  if (digits.empty()) return ctx.fail("cannot parse integer from empty string");
  negative = false;
  // Where min is not negative, a minus is left in place and fails below as an invalid digit.
  if (digits[0] == '+' || (digits[0] == '-' && min < 0)) {
    if (digits.size() == 1) return ctx.fail("invalid digit found in string");
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Negating min + 1 avoids the overflow of negating the smallest int64: for -128 this is 127 + 1
  // = 128.
  std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : max;
  magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return ctx.fail("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so nothing wraps. With limit 255 and magnitude 25, digit 5 passes
    // (250 / 10 = 25) and digit 6 fails (249 / 10 = 24).
    if (d > limit || magnitude > (limit - d) / 10) {
      return ctx.fail(negative ? "number too small to fit in target type"
                               : "number too large to fit in target type");
    }
    magnitude = magnitude * 10 + d;
  }
  // "-0" is plain zero, so a negative result has a magnitude of at least 1.
  if (magnitude == 0) negative = false;
  return true;
}

bool QuerySource::read_double(double& out, ReadContext& ctx) const {
  std::string_view s = text_;
  if (s.empty()) return ctx.fail("cannot parse float from empty string");
  // from_chars does not accept a leading plus.
  if (s[0] == '+') s.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || ptr != s.data() + s.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return ctx.fail("invalid float literal");
  }
  // Out of range reads as infinity or zero, as the text says.
  if (ec == std::errc::result_out_of_range) out = std::strtod(std::string(s).c_str(), nullptr);
  return true;
}

bool QuerySource::read_text(std::string& out, std::string_view, ReadContext&) const {
  out.assign(text_);
  return true;
}

// The value becomes a JSON string even when it looks like a number or a boolean.
bool QuerySource::read_json(boost::json::value& out, ReadContext&) const {
  out = boost::json::string(text_.data(), text_.size());
  return true;
}

}  // namespace td::core
