/*
 * Parses format texts such as "{address}:9100" into segments and renders them for a target, tests
 * targets against `where` conditions, and normalises or checks the texts that go into target
 * records. Parsing does the refusing: rendering takes a TargetFormat as it stands and has no
 * failure path. Address normalisation trims first, then tries IPv4, IPv6 and DNS name in that
 * order. The functions keep nothing between calls.
 */
#include "td-spec/objects/target_format.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "td-core/text.hpp"
#include "td-core/unicode.hpp"

namespace td::spec {
namespace {

bool is_field_name(std::string_view name) {
  if (name.empty() || name.size() > 63 || !(name.front() >= 'a' && name.front() <= 'z'))
    return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// Appends `value` in decimal.
void append_decimal(std::string& out, unsigned value) {
  // Three digits hold any byte, the largest being 255; a wider range of values needs a larger
  // buffer. Digits come out lowest first, so 100 is stored as 0, 0, 1 and copied backwards.
  char digits[3];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

void append_dotted_quad(std::string& out, const unsigned char* bytes) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    append_decimal(out, bytes[i]);
  }
}

// The text inet_ntop gives for an IPv6 address: groups in lower-case hex
// without leading zeros, the first longest run of at least two zero groups
// written "::", and the last 32 bits as a dotted quad for an
// IPv4-compatible (::a.b.c.d) or IPv4-mapped (::ffff:a.b.c.d) address.
std::string ipv6_text(const unsigned char* bytes) {
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // Strictly greater keeps the earlier of two equal runs: in 2001:db8:0:0:1:0:0:1 the runs at
    // groups 2 and 5 both have length 2, and best stays 2.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(INET6_ADDRSTRLEN);
  for (int i = 0; i < 8; ++i) {
    if (best >= 0 && i >= best && i < best + best_len) {
      // One colon is written for the run; the second is the separator of the group after it, or
      // the one added after the loop when the run reaches the last group.
      if (i == best) out += ':';
      continue;
    }
    if (i != 0) out += ':';
    // A run of seven or eight zero groups covers group 6 and never gets here, so ::1 and :: keep
    // their hex form, while 0:0:0:0:0:0:1:0 has a run of exactly six and becomes ::0.1.0.0.
    if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
      append_dotted_quad(out, bytes + 12);
      return out;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (words[i] >> shift) & 0xf;
      // Leading zeros are dropped, but the last digit is written even when zero, so 0x00c0 gives
      // "c0" and a lone zero group gives "0".
      if (digit == 0 && !started && shift != 0) continue;
      started = true;
      out += hex[digit];
    }
  }
  if (best >= 0 && best + best_len == 8) out += ':';
  return out;
}

bool is_dns_text_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
    return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<TargetFormat> parse_target_format(std::string_view text) {
  const std::string quoted = core::debug_quote(text);
  TargetFormat format;
  std::string literal;
  bool has_field = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '{') {
      // The doubled brace is tested before a field is opened, so "{{{address}}}" reads as a
      // literal brace, the field, and a literal brace.
      if (i + 1 < text.size() && text[i + 1] == '{') {
        literal += '{';
        i += 2;
        continue;
      }
      const auto close = text.find('}', i + 1);
      if (close == std::string_view::npos)
        return fail(fmt::format("format {}: unterminated {{", quoted));
      const std::string_view name = text.substr(i + 1, close - i - 1);
      if (!is_field_name(name))
        return fail(fmt::format("format {}: {{{}}} is not a field", quoted, name));
      if (!literal.empty()) format.segments.emplace_back(std::exchange(literal, {}));
      format.segments.emplace_back(TargetFormatField{std::string(name)});
      has_field = true;
      i = close + 1;
    } else if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        literal += '}';
        i += 2;
        continue;
      }
      return fail(fmt::format("format {}: a single }} (write }}}})", quoted));
    } else {
      literal += c;
      ++i;
    }
  }
  if (!literal.empty()) format.segments.emplace_back(std::move(literal));
  // "{{a}}" holds literals only and is refused here, like "plain" and the empty text.
  if (!has_field) return fail(fmt::format("format {} names no field", quoted));
  return format;
}

// The target's own fields are tested first, so an attribute called "key", "address" or "name" is
// never rendered. Braces inside an attribute value are copied as they are.
std::string render_target_format(const TargetFormat& format, const Target& target) {
  std::string out;
  for (const auto& segment : format.segments) {
    if (const auto* literal = std::get_if<std::string>(&segment)) {
      out += *literal;
      continue;
    }
    const auto& name = std::get<TargetFormatField>(segment).name;
    if (name == "key") {
      out += target.key;
    } else if (name == "address") {
      out += target.address;
    } else if (name == "name") {
      out += target.name;
    } else if (auto it = target.attrs.find(name); it != target.attrs.end()) {
      out += it->second;
    }
  }
  return out;
}

// All conditions must hold, compared byte for byte; an empty list matches every target.
bool target_matches_where(const std::vector<WhereCondition>& conditions, const Target& target) {
  for (const auto& condition : conditions) {
    if (!condition.value) return false;
    auto it = target.attrs.find(condition.attribute);
    if (it == target.attrs.end() || it->second != *condition.value) return false;
  }
  return true;
}

std::optional<std::string> normalize_target_address(std::string_view text) {
  const std::string trimmed(trim_target_text(text));
  unsigned char buffer[16];
  if (inet_pton(AF_INET, trimmed.c_str(), buffer) == 1) {
    std::string out;
    out.reserve(INET_ADDRSTRLEN);
    append_dotted_quad(out, buffer);
    return out;
  }
  if (inet_pton(AF_INET6, trimmed.c_str(), buffer) == 1) return ipv6_text(buffer);
  std::string_view name = trimmed;
  // Just one dot goes, so "host.example.." still ends in an empty label and is refused. The
  // 253-byte limit applies to what is left.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    const auto dot = name.find('.', start);
    const auto label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_dns_text_label(label)) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_target_text(std::string_view text) {
  auto plain = [](char c) {
    // Without the cast a byte from 0x80 up could be negative where char is signed and would pass
    // as ASCII. Such a byte may belong to a wider white space character, so it needs the decoding
    // trim.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && !(byte >= 0x09 && byte <= 0x0d) && byte != 0x20;
  };
  if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
  return core::trim_white_space(text);
}

std::string target_text_prefix(std::string_view text) {
  std::size_t pos = 0;
  for (int count = 0; count < 64 && pos < text.size(); ++count) core::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

bool is_valid_target_text(std::string_view text) {
  if (text.size() > 256) return false;
  // ASCII bytes are checked as they are; from the first other byte on, the
  // text is decoded.
  std::size_t pos = 0;
  for (; pos < text.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) break;
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  // pos stands on the first non-ASCII byte. Decoding is needed to find U+0080 to U+009F, which
  // take two bytes in UTF-8; ASCII characters further on go through the same test.
  while (pos < text.size()) {
    if (is_control(core::next_code_point(text, pos))) return false;
  }
  return true;
}

std::string strip_ascii_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Vertical tab is not in this list and stays in the text.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') out += c;
  }
  return out;
}

}  // namespace td::spec
