/*
 * Turns a Boost.JSON value into text by walking it recursively and appending to one string. The
 * compact and the indented writer share the code for strings and scalars and differ in how they
 * lay out containers. Both decimal forms start from shortest_digits, which leaves sign, zero and
 * non-finite values to its callers, and then place the decimal point by their own rules. The
 * append functions add to whatever the string already holds.
 */
#include "td-core/json_write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <boost/json/value.hpp>

namespace td::core {
namespace {

// Shortest round-trip decimal digits of a finite, non-zero double:
// value = 0.d1d2d3... * 10^point (so "point" digits lie before the decimal
// point).
struct Digits {
  // Not null-terminated; count gives the length. Shortest round-trip digits of a double number at
  // most 17.
  char digits[24];
  int count = 0;
  // 12.34 has the digits 1234 and point 2; 0.001234 has the same digits and point -2.
  int point = 0;
};

Digits shortest_digits(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  // buf holds "d[.ddd]e[+-]xx".
  Digits d;
  const char* p = buf;
  const char* e = p;
  while (e < r.ptr && *e != 'e') ++e;
  for (; p < e; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, hence the skip. For 1.5e-07 the exponent is -7,
  // and as the digits stand for 0.15, point becomes -6.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), r.ptr, exponent);
  d.point = exponent + 1;
  return d;
}

// Maps a byte to the character after its backslash, with u for the hex form and 0 for no escape.
// The control range is filled first so that the short escapes can overwrite their entries.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}
constexpr auto kEscape = make_escape_table();

void append_int(std::string& out, std::int64_t v) {
  fmt::format_int f(v);
  out.append(f.data(), f.size());
}
void append_uint(std::string& out, std::uint64_t v) {
  fmt::format_int f(v);
  out.append(f.data(), f.size());
}

}  // namespace

// Copies unescaped stretches in one go: run marks the first byte not yet written and moves past
// each escaped one. The cast to unsigned keeps UTF-8 bytes from 80 hex up from becoming negative
// indexes.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    out += '\\';
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      auto c = static_cast<unsigned char>(*p);
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += e;
    }
    run = p + 1;
  }
  out.append(run, end);
  out += '"';
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // signbit also catches -0.0, which a comparison with zero would miss.
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return;
  }
  Digits d = shortest_digits(value);
  int kk = d.point;
  std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  // 1e15 has one digit and kk 16, so fifteen zeros follow; 1e16 has kk 17 and takes the exponent
  // form.
  if (d.count <= kk && kk <= 16) {
    // 1234e7 -> 12340000000.0
    out += digits;
    out.append(static_cast<std::size_t>(kk - d.count), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // 1234e-2 -> 12.34
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 1234e-6 -> 0.001234
    out += "0.";
    // 0.00001 has kk -4 and gets four zeros here; 1e-6 has kk -5 and goes to the exponent form.
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // 1e30, 1.234e33, 1.5e-7
    out += digits[0];
    if (d.count > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // kk counts from 0.ddd but one digit now stands before the point, so the exponent is one less:
    // kk 17 prints e16.
    append_int(out, kk - 1);
  }
}

std::string float_message_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return out;
  }
  Digits d = shortest_digits(value);
  std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  // The padding has no upper limit, unlike in append_json_double: 1e20 has one digit and point 21,
  // so twenty zeros follow.
  if (d.point >= d.count) {
    out += digits;
    out.append(static_cast<std::size_t>(d.point - d.count), '0');
    out += ".0";
  } else if (d.point > 0) {
    out += digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(d.point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += digits;
  }
  return out;
}

void append_json(std::string& out, const boost::json::value& value) {
  append_json(out, value, append_json_double);
}

// Hands write_double to each nested call, so doubles at every depth go through it. Recursion
// follows the nesting of the value.
void append_json(std::string& out, const boost::json::value& value, JsonDoubleWriter write_double) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: append_int(out, value.get_int64()); return;
    case boost::json::kind::uint64: append_uint(out, value.get_uint64()); return;
    case boost::json::kind::double_: write_double(out, value.get_double()); return;
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      append_json_string(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        append_json(out, element, write_double);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ',';
        first = false;
        auto key = member.key();
        append_json_string(out, std::string_view(key.data(), key.size()));
        out += ':';
        append_json(out, member.value(), write_double);
      }
      out += '}';
      return;
    }
  }
}

std::string to_json_text(const boost::json::value& value) {
  std::string out;
  append_json(out, value);
  return out;
}

namespace {

// The caller has already positioned the output where value begins, so depth matters only for the
// lines inside a container and its closing bracket.
void write_pretty(std::string& out, const boost::json::value& value, int depth) {
  auto indent = [&](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
  if (value.is_object()) {
    const auto& o = value.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& member : o) {
      // Writing the separator before every member but the first leaves none trailing.
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      append_json_string(out, member.key());
      out += ": ";
      write_pretty(out, member.value(), depth + 1);
    }
    out += '\n';
    indent(depth);
    out += '}';
  } else if (value.is_array()) {
    const auto& a = value.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& item : a) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      write_pretty(out, item, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += ']';
  } else {
    append_json(out, value);
  }
}

}  // namespace

std::string write_pretty_json(const boost::json::value& value) {
  std::string out;
  out.reserve(128);
  write_pretty(out, value, 0);
  return out;
}

}  // namespace td::core
