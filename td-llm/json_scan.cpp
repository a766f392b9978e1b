#include "td-llm/json_scan.hpp"

namespace td::llm {

namespace {

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH = 0x8080808080808080ULL;

// The bytes of `word` that may be a quote, a backslash, a control
// character or a byte of a multi-byte sequence have their high bit set
// (a few plain bytes after such a byte may be flagged too).
constexpr std::uint64_t unusual_bytes(std::uint64_t word) {
  const std::uint64_t quote = word ^ (ONES * '"');
  const std::uint64_t backslash = word ^ (ONES * '\\');
  return ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) |
         ((word - ONES * 0x20) & ~word) | (word & HIGH);
}

void append_code_point(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

unsigned hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

unsigned read_hex4(const char* p) {
  unsigned code = 0;
  for (int i = 0; i < 4; ++i) code = code * 16 + hex_digit(p[i]);
  return code;
}

}  // namespace

bool JsonScan::value(ScanSlot& slot) {
  switch (peek()) {
    case '"': return string(slot);
    case '{': slot.kind = ScanSlot::Kind::other; return object([this](std::string_view) { return skip(); });
    case '[': slot.kind = ScanSlot::Kind::other; return array([this] { return skip(); });
    case 't': slot.kind = ScanSlot::Kind::other; return literal("true");
    case 'f': slot.kind = ScanSlot::Kind::other; return literal("false");
    case 'n': slot.kind = ScanSlot::Kind::null; return literal("null");
    default: return number(slot);
  }
}

bool JsonScan::number(ScanSlot& slot) {
  const char* q = p_;
  const bool negative = q != end_ && *q == '-';
  if (negative) ++q;
  const char* digits = q;
  while (q != end_ && *q >= '0' && *q <= '9') ++q;
  const auto count = q - digits;
  // Up to 18 digits always fit a signed 64-bit integer.
  if (count == 0 || count > 18 || (count > 1 && *digits == '0')) return false;
  if (q != end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;
  std::int64_t n = 0;
  for (const char* d = digits; d != q; ++d) n = n * 10 + (*d - '0');
  slot.kind = ScanSlot::Kind::integer;
  slot.integer = negative ? -n : n;
  p_ = q;
  return true;
}

bool JsonScan::hex4(unsigned& code) {
  if (end_ - p_ < 4) return false;
  for (int i = 0; i < 4; ++i)
    if (hex_digit(p_[i]) == 16) return false;
  code = read_hex4(p_);
  p_ += 4;
  return true;
}

bool JsonScan::escape() {
  if (p_ == end_) return false;
  switch (*p_++) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
    case 'u': break;
    default: return false;
  }
  unsigned code = 0;
  if (!hex4(code) || (code >= 0xdc00 && code <= 0xdfff)) return false;
  if (code < 0xd800 || code > 0xdbff) return true;
  // A leading surrogate counts only with its trailing one.
  if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
  p_ += 2;
  unsigned low = 0;
  return hex4(low) && low >= 0xdc00 && low <= 0xdfff;
}

bool JsonScan::string(ScanSlot& slot) {
  if (peek() != '"') return false;
  ++p_;
  const char* start = p_;
  bool escaped = false;
  while (true) {
    while (end_ - p_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p_, sizeof word);
      if ((unusual_bytes(word) & HIGH) != 0) break;
      p_ += 8;
    }
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') break;
    if (c < 0x20) return false;
    ++p_;
    if (c >= 0x80) {
      non_ascii_ = true;
    } else if (c == '\\') {
      escaped = true;
      if (!escape()) return false;
    }
  }
  slot.kind = ScanSlot::Kind::string;
  slot.raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
  slot.escaped = escaped;
  ++p_;
  return true;
}

void append_unescaped(std::string& out, std::string_view raw) {
  const char* p = raw.data();
  const char* end = p + raw.size();
  while (p != end) {
    const char* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (slash == nullptr) {
      out.append(p, end);
      return;
    }
    out.append(p, slash);
    p = slash + 1;
    const char e = *p++;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned code = read_hex4(p);
        p += 4;
        if (code >= 0xd800 && code <= 0xdbff) {
          const unsigned low = read_hex4(p + 2);
          p += 6;
          code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        append_code_point(out, code);
        break;
      }
      default: out += e; break;  // '"', '\\', '/'
    }
  }
}

}  // namespace td::llm
