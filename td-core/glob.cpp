/*
 * Compiles glob text into a list of tokens, then either matches text against that list or writes
 * it out as a regular expression in one of two dialects. Escapes, ranges and negation are settled
 * once, while compiling, so the matcher and both writers work on decoded characters and never look
 * at the source again. Compiled patterns keep two rules the later steps can use: no two stars
 * stand next to each other, and each class holds at least one range with low not above high.
 */
#include "td-core/glob.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "td-core/unicode.hpp"

namespace td::core {
namespace {

// Decodes the character at byte offset `i` and advances past it, with
// ASCII decoded in line.
inline char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return next_code_point(s, i);
}

constexpr char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// The other-case letter of an ASCII letter, else the character itself.
constexpr char32_t ascii_partner(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c >= 'a' && c <= 'z') return c - ('a' - 'A');
  return c;
}

bool in_ranges(const std::vector<GlobRange>& ranges, char32_t c) {
  for (const auto& r : ranges) {
    if (r.low <= c && c <= r.high) return true;
  }
  return false;
}

bool token_matches(const GlobToken& token, char32_t c, bool fold) {
  // The case numbers are positions in the GlobToken variant: 0 GlobChar, 1 GlobAny, 2 GlobStar, 3
  // GlobClass. Reordering the variant without changing them would break matching.
  switch (token.index()) {
    case 0: {
      char32_t x = std::get<GlobChar>(token).c;
      return fold ? ascii_lower(x) == ascii_lower(c) : x == c;
    }
    case 1: return true;
    case 3: {
      const auto& cls = std::get<GlobClass>(token);
      bool member = in_ranges(cls.ranges, c);
      // Tries the other case of the character instead of folding the bounds, since a range such as
      // [Z-a] would turn into z-a and be empty. Negation comes last: for [!A-C] and "b", the
      // partner "B" is a member, so the class rejects it.
      if (!member && fold) {
        char32_t partner = ascii_partner(c);
        if (partner != c) member = in_ranges(cls.ranges, partner);
      }
      return member != cls.negated;
    }
    default: return false;  // a star never consumes a character by itself
  }
}

void append_postgres_char(std::string& out, char32_t c) {
  // Always eight digits, so a digit that follows in the pattern cannot be read as part of the
  // escape.
  out += fmt::format("\\U{:08X}", static_cast<std::uint32_t>(c));
}

bool plain_printable(char32_t c) { return c >= 32 && c <= 126; }

}  // namespace

Result<GlobPattern> compile_glob_pattern(std::string_view pattern) {
  GlobPattern out;
  out.source = std::string(pattern);
  std::size_t i = 0;
  const std::size_t n = pattern.size();
  while (i < n) {
    char32_t c = next_char(pattern, i);
    if (c == '*') {
      // A run of stars matches the same texts as one star, so only the first is kept.
      if (out.tokens.empty() || !std::holds_alternative<GlobStar>(out.tokens.back())) {
        out.tokens.emplace_back(GlobStar{});
      }
    } else if (c == '?') {
      out.tokens.emplace_back(GlobAny{});
    } else if (c == '\\') {
      if (i >= n) return fail("trailing backslash");
      out.tokens.emplace_back(GlobChar{next_char(pattern, i)});
    } else if (c == '[') {
      GlobClass cls;
      if (i < n && pattern[i] == '!') {
        cls.negated = true;
        ++i;
      }
      if (i >= n) return fail("unterminated [");
      // A "]" directly after "[" or "[!" is a member, not the end, so "[]a]" holds "]" and "a".
      // This also means a class cannot be empty.
      bool first = true;
      for (;;) {
        if (i >= n) return fail("unterminated [");
        char32_t m = next_char(pattern, i);
        if (m == ']' && !first) break;
        first = false;
        // Checked after the test for the closing bracket, so an escaped "]" becomes a member.
        if (m == '\\') {
          if (i >= n) return fail("trailing backslash");
          m = next_char(pattern, i);
        }
        char32_t high = m;
        // "-" starts a range unless the class closes right after it.
        if (i + 1 < n && pattern[i] == '-' && pattern[i + 1] != ']') {
          ++i;
          high = next_char(pattern, i);
          if (high == '\\') {
            if (i >= n) return fail("trailing backslash");
            high = next_char(pattern, i);
          }
          if (high < m) {
            std::string message = "reversed range ";
            append_utf8(message, m);
            message += '-';
            append_utf8(message, high);
            return fail(std::move(message));
          }
        }
        cls.ranges.push_back(GlobRange{m, high});
      }
      out.tokens.emplace_back(std::move(cls));
    } else {
      out.tokens.emplace_back(GlobChar{c});
    }
  }
  return out;
}

bool glob_matches(const GlobPattern& pattern, std::string_view text, bool fold) {
  const auto& tokens = pattern.tokens;
  const std::size_t np = tokens.size();
  std::size_t p = 0;
  std::size_t t = 0;
  // Only the latest star is remembered: on a mismatch it takes one more character and matching
  // resumes after it. For "*ab" on "aab", the first "a" matches but "b" fails, so the star takes
  // one "a" and "ab" matches the rest. Earlier stars need no second try, which keeps the work
  // within about tokens times text length.
  bool have_star = false;
  std::size_t star_p = 0;
  std::size_t star_t = 0;
  while (t < text.size()) {
    if (p < np && std::holds_alternative<GlobStar>(tokens[p])) {
      have_star = true;
      star_p = p;
      star_t = t;
      ++p;
      continue;
    }
    if (p < np) {
      std::size_t next = t;
      char32_t c = next_char(text, next);
      if (token_matches(tokens[p], c, fold)) {
        ++p;
        t = next;
        continue;
      }
    }
    if (have_star) {
      // Let the remembered star take one more character and retry after it.
      next_char(text, star_t);
      t = star_t;
      p = star_p + 1;
      continue;
    }
    return false;
  }
  while (p < np && std::holds_alternative<GlobStar>(tokens[p])) ++p;
  // Text is used up, so whatever tokens remain must have been stars, which can match nothing.
  return p == np;
}

std::string glob_to_postgres_regex(const GlobPattern& pattern) {
  std::string out = "^";
  for (const auto& token : pattern.tokens) {
    if (const auto* ch = std::get_if<GlobChar>(&token)) {
      append_postgres_char(out, ch->c);
    } else if (std::holds_alternative<GlobAny>(token)) {
      out += '.';
    } else if (std::holds_alternative<GlobStar>(token)) {
      out += ".*";
    } else {
      const auto& cls = std::get<GlobClass>(token);
      out += '[';
      if (cls.negated) out += '^';
      for (const auto& r : cls.ranges) {
        append_postgres_char(out, r.low);
        if (r.high != r.low) {
          out += '-';
          append_postgres_char(out, r.high);
        }
      }
      out += ']';
    }
  }
  out += '$';
  return out;
}

std::optional<std::string> glob_to_plain_regex(const GlobPattern& pattern) {
  static constexpr std::string_view kSpecial = ".[]()*+?{}|^$\\";
  static constexpr std::string_view kBadClassBound = "\\[]^-";
  std::string out = "^";
  for (const auto& token : pattern.tokens) {
    if (const auto* ch = std::get_if<GlobChar>(&token)) {
      if (!plain_printable(ch->c)) return std::nullopt;
      auto c = static_cast<char>(ch->c);
      if (kSpecial.find(c) != std::string_view::npos) out += '\\';
      out += c;
    } else if (std::holds_alternative<GlobAny>(token)) {
      out += '.';
    } else if (std::holds_alternative<GlobStar>(token)) {
      out += ".*";
    } else {
      const auto& cls = std::get<GlobClass>(token);
      out += '[';
      if (cls.negated) out += '^';
      for (const auto& r : cls.ranges) {
        // Only the bounds are written, so only they are checked. [Z-a] passes although characters
        // refused as bounds lie between them.
        for (char32_t bound : {r.low, r.high}) {
          if (!plain_printable(bound) ||
              kBadClassBound.find(static_cast<char>(bound)) != std::string_view::npos) {
            return std::nullopt;
          }
        }
        out += static_cast<char>(r.low);
        if (r.high != r.low) {
          out += '-';
          out += static_cast<char>(r.high);
        }
      }
      out += ']';
    }
  }
  out += '$';
  return out;
}

}  // namespace td::core
