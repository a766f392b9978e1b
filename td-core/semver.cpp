/*
 * Parses version and requirement texts into structs, orders versions, and tests a version against
 * a requirement. Both strict parsers drive one Reader, a cursor whose methods consume text as they
 * succeed, and the first error ends the parse. A requirement becomes a list of comparators;
 * matching sends each to a rule for its operator and then applies a separate gate to pre-release
 * versions. The ordering of pre-release lists is shared by sorting and matching, so both rank them
 * alike. The lenient parser pads short input with zeros and hands it back to the strict one.
 */
#include "td-core/semver.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "td-core/text.hpp"
#include "td-core/unicode.hpp"

namespace td::core {
namespace {

// Names the piece of a version being read. It selects the wording of error messages, and Pre also
// turns on the leading-zero check in identifiers().
enum class Part { Major, Minor, Patch, Pre, Build, Wildcard };

std::string_view part_name(Part part) {
  switch (part) {
    case Part::Major: return "major version number";
    case Part::Minor: return "minor version number";
    case Part::Patch: return "patch version number";
    case Part::Pre: return "pre-release identifier";
    case Part::Build: return "build metadata";
    case Part::Wildcard: return "wildcard";
  }
  return "version";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Reads version texts left to right; every failure names the part being read.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Callers test this before peek(), which indexes the text without a bounds check of its own.
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool eat(char c) {
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }
  bool eat_wildcard() {
    if (at_end() || !is_wildcard(peek())) return false;
    ++pos_;
    return true;
  }
  void skip_spaces() {
    while (!at_end() && is_space(peek())) ++pos_;
  }

  // The character at the current position, quoted for a message.
  std::string quoted_char() const {
    // Works on a copy of the position, so building a message never moves the reader. There must be
    // a character left: callers handle the end of input first.
    std::size_t end = pos_;
    next_code_point(text_, end);
    return debug_quote(text_.substr(pos_, end - pos_));
  }

  Error unexpected_while(Part part) const {
    if (at_end())
      return Error{{}, fmt::format("unexpected end of input while parsing {}", part_name(part))};
    return Error{
        {},
        fmt::format("unexpected character {} while parsing {}", quoted_char(), part_name(part))};
  }
  Error unexpected_after(Part part) const {
    if (at_end())
      return Error{{}, fmt::format("unexpected end of input after {}", part_name(part))};
    return Error{{},
                 fmt::format("unexpected character {} after {}", quoted_char(), part_name(part))};
  }

  // Reads the whole run of digits before judging it, so a failure concerns the complete number and
  // not a prefix. A lone "0" is accepted; "01" is not.
  Result<std::uint64_t> number(Part part) {
    if (at_end() || !is_digit(peek())) return std::unexpected(unexpected_while(part));
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    bool overflow = false;
    while (!at_end() && is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. With a maximum of
      // 18446744073709551615, a value of 1844674407370955161 may still take the digit 5 but not 6.
      // The loop goes on after an overflow to consume the remaining digits; the wrapped value is
      // never returned.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++pos_;
    }
    // Comes before the overflow report, so an overlong number that starts with zero is reported
    // for its zero.
    if (text_[start] == '0' && pos_ - start > 1) {
      return fail(fmt::format("invalid leading zero in {}", part_name(part)));
    }
    if (overflow) {
      return fail(
          fmt::format("{} exceeds {}", part_name(part), std::numeric_limits<std::uint64_t>::max()));
    }
    return value;
  }

  // Dot-separated identifiers of [0-9A-Za-z-], each non-empty; numeric
  // pre-release identifiers take no leading zero.
  Result<std::vector<std::string>> identifiers(Part part) {
    std::vector<std::string> out;
    while (true) {
      const std::size_t start = pos_;
      while (!at_end() && is_identifier_char(peek())) ++pos_;
      if (pos_ == start) {
        // A separator or the end here means that nothing was written between two delimiters, as in
        // "1.0.0-a..b" or "1.0.0-". Other characters, such as "_", are reported as unexpected
        // instead.
        if (at_end() || peek() == '.' || peek() == '+' || peek() == ',' || is_space(peek())) {
          return fail(fmt::format("empty identifier segment in {}", part_name(part)));
        }
        return std::unexpected(unexpected_while(part));
      }
      std::string_view id = text_.substr(start, pos_ - start);
      // Applies to purely numeric pre-release identifiers: "rc.01" fails, while "0", "0a" and
      // build metadata such as "+001" pass. compare_identifier relies on this when it compares
      // numbers by length.
      if (part == Part::Pre && is_all_digits(id) && id.size() > 1 && id[0] == '0') {
        return fail(fmt::format("invalid leading zero in {}", part_name(part)));
      }
      out.emplace_back(id);
      // A dot commits to another identifier, so a trailing dot fails on the next round instead of
      // being dropped.
      if (!eat('.')) return out;
    }
  }

 private:
  std::string_view text_;
  // Offset of the next unread character; it only moves forward and stays at or below the size of
  // the text.
  std::size_t pos_ = 0;
};

// One pre-release identifier against another.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  // Numeric identifiers are compared as text and never converted, so they may be longer than 64
  // bits allow. "10" beats "9" by length; at equal length, character order is numeric order.
  const bool a_num = is_all_digits(a);
  const bool b_num = is_all_digits(b);
  if (a_num && b_num) {
    // No leading zeros, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// A release (no identifiers) ranks above every pre-release of its numbers.
std::strong_ordering compare_pre(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return std::strong_ordering::equal;
  if (a.empty()) return std::strong_ordering::greater;
  if (b.empty()) return std::strong_ordering::less;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list ranks higher: "alpha" is below "alpha.1".
  return a.size() <=> b.size();
}

std::string join_identifiers(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += '.';
    out += ids[i];
  }
  return out;
}

// Numbers left out of the comparator match anything, so "=1.2" accepts 1.2.0 and 1.2.9. The
// pre-release lists must be identical; build metadata plays no part.
bool matches_exact(const VersionComparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  return v.pre == c.pre;
}

// Decides at the first number that differs. If the comparator stops early with all its numbers
// equal, the version lies inside the named range and not above it: ">1.2" rejects 1.2.9 and
// accepts 1.3.0.
bool matches_greater(const VersionComparator& c, const Version& v) {
  if (v.major != c.major) return v.major > c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor > *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v.pre, c.pre) > 0;
}

// Mirror of matches_greater: "<1.2" rejects every 1.2.x and accepts 1.1.9.
bool matches_less(const VersionComparator& c, const Version& v) {
  if (v.major != c.major) return v.major < c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor < *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch < *c.patch;
  return compare_pre(v.pre, c.pre) < 0;
}

// Major and any written minor are fixed, and a written patch is a lower bound. "~1.2.3" accepts
// 1.2.9 but not 1.3.0. The pre-release lists matter once the patch numbers agree or the comparator
// has none.
bool matches_tilde(const VersionComparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v.pre, c.pre) >= 0;
}

// The leftmost non-zero number must stay equal and the numbers after it may grow: "^1.2.3" accepts
// 1.3.0, "^0.2.3" accepts 0.2.9 but not 0.3.0, and "^0.0.3" accepts no other patch number.
bool matches_caret(const VersionComparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  const std::uint64_t minor = *c.minor;
  // Without a patch, "^1.2" takes minor 2 or higher, while "^0.2" stays within 0.2.x.
  if (!c.patch) return c.major > 0 ? v.minor >= minor : v.minor == minor;
  const std::uint64_t patch = *c.patch;
  if (c.major > 0) {
    if (v.minor != minor) return v.minor > minor;
    if (v.patch != patch) return v.patch > patch;
  } else if (minor > 0) {
    if (v.minor != minor) return false;
    if (v.patch != patch) return v.patch > patch;
  } else if (v.minor != minor || v.patch != patch) {
    return false;
  }
  // Reached only when all three numbers are equal, so the pre-release lists decide.
  return compare_pre(v.pre, c.pre) >= 0;
}

bool matches_comparator(const VersionComparator& c, const Version& v) {
  switch (c.op) {
    case VersionOp::Exact: return matches_exact(c, v);
    case VersionOp::Greater: return matches_greater(c, v);
    // The union gives partial versions their range: ">=1.2" accepts 1.2.0 through the exact rule
    // and 1.3.0 through the greater rule.
    case VersionOp::GreaterEq: return matches_exact(c, v) || matches_greater(c, v);
    case VersionOp::Less: return matches_less(c, v);
    case VersionOp::LessEq: return matches_exact(c, v) || matches_less(c, v);
    case VersionOp::Tilde: return matches_tilde(c, v);
    case VersionOp::Caret: return matches_caret(c, v);
  }
  return false;
}

// Consumes the operator if there is one. The two-character forms are tried as soon as their first
// character is read, so ">=" is never taken as ">" followed by a stray "=".
std::optional<VersionOp> read_op(Reader& r) {
  if (r.eat('>')) return r.eat('=') ? VersionOp::GreaterEq : VersionOp::Greater;
  if (r.eat('<')) return r.eat('=') ? VersionOp::LessEq : VersionOp::Less;
  if (r.eat('=')) return VersionOp::Exact;
  if (r.eat('~')) return VersionOp::Tilde;
  if (r.eat('^')) return VersionOp::Caret;
  return std::nullopt;
}

// One comparator; `last` is set to the part read last, for the message
// about what follows it.
Result<VersionComparator> read_comparator(Reader& r, Part& last) {
  VersionComparator c;
  const std::optional<VersionOp> op = read_op(r);
  r.skip_spaces();
  auto major = r.number(Part::Major);
  if (!major) return std::unexpected(major.error());
  c.major = *major;
  last = Part::Major;
  bool wildcard = false;
  if (r.eat('.')) {
    if (r.eat_wildcard()) {
      wildcard = true;
      last = Part::Wildcard;
    } else {
      auto minor = r.number(Part::Minor);
      if (!minor) return std::unexpected(minor.error());
      c.minor = *minor;
      last = Part::Minor;
    }
    if (r.eat('.')) {
      if (r.eat_wildcard()) {
        wildcard = true;
        // No number may follow a wildcard: "1.*.3" is refused at the "3", and "1.*." for its
        // missing patch.
        last = Part::Wildcard;
      } else if (wildcard) {
        if (r.at_end()) return std::unexpected(r.unexpected_while(Part::Patch));
        return std::unexpected(r.unexpected_after(Part::Wildcard));
      } else {
        auto patch = r.number(Part::Patch);
        if (!patch) return std::unexpected(patch.error());
        c.patch = *patch;
        last = Part::Patch;
      }
    }
  }
  // Suffixes are read only after a written patch number; "1.2-rc" is refused at the hyphen. Build
  // metadata must still be well formed, although its value is dropped.
  if (c.patch) {
    if (r.eat('-')) {
      auto pre = r.identifiers(Part::Pre);
      if (!pre) return std::unexpected(pre.error());
      c.pre = std::move(*pre);
      last = Part::Pre;
    }
    if (r.eat('+')) {
      auto build = r.identifiers(Part::Build);
      if (!build) return std::unexpected(build.error());
      last = Part::Build;
    }
  } else if (!r.at_end() && (r.peek() == '-' || r.peek() == '+')) {
    return std::unexpected(r.unexpected_after(last));
  }
  // A written operator wins. Without one, a wildcard means Exact, so "1.2.*" stays within 1.2.x,
  // whereas a bare "1.2" becomes Caret and also accepts 1.3.0.
  c.op = op ? *op : wildcard ? VersionOp::Exact : VersionOp::Caret;
  return c;
}

}  // namespace

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += '-' + join_identifiers(pre);
  if (!build.empty()) out += '+' + join_identifiers(build);
  return out;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return compare_pre(a.pre, b.pre);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // Reached only at equal precedence. An absent build list sorts first, so 1.0.0 comes before
  // 1.0.0+a.
  const std::size_t n = std::min(a.build.size(), b.build.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = a.build[i].compare(b.build[i]) <=> 0; c != 0) return c;
  }
  return a.build.size() <=> b.build.size();
}

Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semantic version");
  Reader r(text);
  Version v;
  auto major = r.number(Part::Major);
  if (!major) return std::unexpected(major.error());
  if (!r.eat('.')) return std::unexpected(r.unexpected_after(Part::Major));
  auto minor = r.number(Part::Minor);
  if (!minor) return std::unexpected(minor.error());
  if (!r.eat('.')) return std::unexpected(r.unexpected_after(Part::Minor));
  auto patch = r.number(Part::Patch);
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  Part last = Part::Patch;
  // The hyphen must be tried before the plus: in "1.0.0+a-b" the hyphen belongs to the build
  // identifier.
  if (r.eat('-')) {
    auto pre = r.identifiers(Part::Pre);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
    last = Part::Pre;
  }
  if (r.eat('+')) {
    auto build = r.identifiers(Part::Build);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
    last = Part::Build;
  }
  if (!r.at_end()) return std::unexpected(r.unexpected_after(last));
  return v;
}

bool VersionReq::matches(const Version& version) const {
  for (const auto& c : comparators) {
    if (!matches_comparator(c, version)) return false;
  }
  // All comparators hold by now, which is enough for a release. A pre-release also needs one that
  // names its numbers: ">=1.2.3-rc.1" admits 1.2.3-rc.2 but not 1.2.4-rc.1. With an empty list no
  // pre-release passes.
  if (version.pre.empty()) return true;
  return std::any_of(comparators.begin(), comparators.end(), [&](const VersionComparator& c) {
    return !c.pre.empty() && c.major == version.major && c.minor == version.minor &&
           c.patch == version.patch;
  });
}

Result<VersionReq> parse_version_req(std::string_view text) {
  Reader r(text);
  r.skip_spaces();
  if (r.at_end()) return fail("empty string, expected a version requirement");
  VersionReq req;
  while (true) {
    r.skip_spaces();
    // A wildcard major version: "*" (or "*.*") on its own.
    Reader probe = r;
    // Looks ahead on a copy of the reader, because read_comparator has to read the operator again
    // from the original position.
    const bool had_op = read_op(probe).has_value();
    probe.skip_spaces();
    if (probe.eat_wildcard()) {
      // Refuses both ">=*" and a wildcard that follows other comparators, as in "1.2, *".
      if (had_op || !req.comparators.empty())
        return fail("a wildcard major version must be the whole requirement");
      while (probe.eat('.')) {
        if (!probe.eat_wildcard()) return std::unexpected(probe.unexpected_after(Part::Wildcard));
      }
      probe.skip_spaces();
      if (probe.at_end()) return req;
      if (probe.peek() == ',')
        return fail("a wildcard major version must be the whole requirement");
      return std::unexpected(probe.unexpected_after(Part::Wildcard));
    }
    Part last = Part::Major;
    auto c = read_comparator(r, last);
    if (!c) return std::unexpected(c.error());
    req.comparators.push_back(std::move(*c));
    r.skip_spaces();
    if (r.at_end()) return req;
    // After a comma the loop expects another comparator, so a trailing comma ends in an error
    // about the missing major number.
    if (!r.eat(',')) {
      return fail(
          fmt::format("expected comma after {}, found {}", part_name(last), r.quoted_char()));
    }
  }
}

std::optional<Version> parse_lenient_version(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  // Text that is already valid is taken unchanged; padding is tried only after this fails.
  if (auto v = parse_version(rest)) return std::move(*v);

  // The earlier of the two signs starts the suffix, so dots inside it are not counted as number
  // separators. find() gives the largest size value when a sign is absent, so the minimum picks
  // the one present, and the next line clamps the case of neither.
  const std::size_t cut = std::min(rest.find('+'), rest.find('-'));
  const std::string_view core = rest.substr(0, std::min(cut, rest.size()));
  const std::string_view suffix = cut < rest.size() ? rest.substr(cut) : std::string_view{};
  std::string candidate;
  // Two dots mean three parts that the strict parser has already refused, so padding cannot help.
  // Padded text is parsed strictly again, which still rejects "01.2" as "01.2.0".
  switch (std::count(core.begin(), core.end(), '.')) {
    case 0: candidate = fmt::format("{}.0.0{}", core, suffix); break;
    case 1: candidate = fmt::format("{}.0{}", core, suffix); break;
    default: return std::nullopt;
  }
  if (auto v = parse_version(candidate)) return std::move(*v);
  return std::nullopt;
}

}  // namespace td::core
