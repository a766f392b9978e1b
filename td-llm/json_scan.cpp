#include "td-llm/json_scan.hpp"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace td::llm {

namespace {

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH = 0x8080808080808080ULL;

// The bytes of `word` that may be a quote, a backslash or a control
// character have their high bit set (a few plain bytes after such a byte
// may be flagged too; a byte of 0x80 or more may be flagged as well).
constexpr std::uint64_t special_bytes(std::uint64_t word) {
  const std::uint64_t quote = word ^ (ONES * '"');
  const std::uint64_t backslash = word ^ (ONES * '\\');
  return (((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) |
          ((word - ONES * 0x20) & ~word)) & HIGH;
}

}  // namespace

#if defined(__SSE2__)
namespace {

// The bits of the bytes of `v` that are a quote, a backslash or a control
// character; `high` gets those of bytes of 0x80 or more.
unsigned special_mask(__m128i v, unsigned& high) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1f);
  high = static_cast<unsigned>(_mm_movemask_epi8(v));
  // A byte below 0x20 is its own minimum with 0x1f.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);
  const __m128i hits =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

}  // namespace
#endif

namespace {

inline const char* skip_plain_narrow(const char* begin, const char* p, const char* end,
                                     bool& non_ascii) {
#if defined(__SSE2__)
  unsigned high = 0;
  while (end - p >= 16) {
    const unsigned mask = special_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), high);
    if (high != 0) non_ascii = true;
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  if (p != end && end - begin >= 16) {
    // The last sixteen bytes, those before `p` left out.
    const char* last = end - 16;
    const unsigned keep = ~((1U << (p - last)) - 1) & 0xffff;
    const unsigned mask =
        special_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last)), high) & keep;
    if ((high & keep) != 0) non_ascii = true;
    return mask != 0 ? last + __builtin_ctz(mask) : end;
  }
#endif
  (void)begin;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if ((word & HIGH) != 0) non_ascii = true;
    if (special_bytes(word) != 0) break;
    p += 8;
  }
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    if (c >= 0x80) non_ascii = true;
    ++p;
  }
  return p;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Thirty-two bytes at a time where the processor can; the last bytes as
// above.
#define TD_LLM_WIDE __attribute__((target("avx2"))) inline
TD_LLM_WIDE const char* skip_plain_wide(const char* begin, const char* p, const char* end,
                                        bool& non_ascii) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i below_space = _mm256_set1_epi8(0x1f);
  while (end - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if (_mm256_movemask_epi8(v) != 0) non_ascii = true;
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, below_space), v);
    const __m256i hits = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)), control);
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hits));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  return skip_plain_narrow(begin, p, end, non_ascii);
}

TD_LLM_WIDE bool same_bytes_wide(const char* a, const char* b, std::size_t size) {
  __m256i differ = _mm256_setzero_si256();
  // The last step's thirty-two bytes overlap those compared before.
  for (std::size_t i = 0;; i += 32) {
    const std::size_t at = i + 32 <= size ? i : size - 32;
    differ = _mm256_or_si256(
        differ, _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + at)),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + at))));
    if (at + 32 >= size) break;
  }
  return _mm256_testz_si256(differ, differ) != 0;
}

// The same, for a caller built for any processor.
__attribute__((target("avx2"))) const char* skip_plain_wide_call(const char* begin, const char* p,
                                                                 const char* end, bool& non_ascii) {
  return skip_plain_wide(begin, p, end, non_ascii);
}

// Read once; false until it is set, which only means the narrow steps.
const bool WIDE = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#define TD_LLM_WIDE_SCAN 1
#endif

}  // namespace

const char* skip_plain_json_bytes(const char* begin, const char* p, const char* end,
                                  bool& non_ascii) {
#if defined(TD_LLM_WIDE_SCAN)
  if (WIDE) return skip_plain_wide_call(begin, p, end, non_ascii);
#endif
  return skip_plain_narrow(begin, p, end, non_ascii);
}

namespace {

inline bool same_few_bytes(const char* a, const char* b, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

inline bool same_bytes_narrow(const char* a, const char* b, std::size_t size) {
#if defined(__SSE2__)
  if (size >= 16) {
    const auto load = [](const char* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    __m128i differ = _mm_setzero_si128();
    for (std::size_t i = 0; i + 16 <= size; i += 16)
      differ = _mm_or_si128(differ, _mm_xor_si128(load(a + i), load(b + i)));
    differ = _mm_or_si128(differ, _mm_xor_si128(load(a + size - 16), load(b + size - 16)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xffff;
  }
#endif
  return same_few_bytes(a, b, size);
}

}  // namespace

namespace {

void append_code_point(std::string& out, unsigned code) {
  char bytes[4];
  std::size_t n = 0;
  if (code < 0x80) {
    bytes[n++] = static_cast<char>(code);
  } else if (code < 0x800) {
    bytes[n++] = static_cast<char>(0xc0 | (code >> 6));
    bytes[n++] = static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    bytes[n++] = static_cast<char>(0xe0 | (code >> 12));
    bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    bytes[n++] = static_cast<char>(0x80 | (code & 0x3f));
  } else {
    bytes[n++] = static_cast<char>(0xf0 | (code >> 18));
    bytes[n++] = static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    bytes[n++] = static_cast<char>(0x80 | (code & 0x3f));
  }
  out.append(bytes, n);
}

constexpr std::array<unsigned char, 256> make_hex_table() {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = 16;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<unsigned char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<unsigned char>(c - 'A' + 10);
  return t;
}
constexpr auto HEX_VALUE = make_hex_table();

unsigned hex_digit(char c) { return HEX_VALUE[static_cast<unsigned char>(c)]; }

// Four hex digits as a number; 0x10000 or more when one is not a digit.
[[gnu::always_inline]] inline unsigned read_hex4(const char* p) {
  return (hex_digit(p[0]) << 12) + (hex_digit(p[1]) << 8) + (hex_digit(p[2]) << 4) + hex_digit(p[3]) +
         ((hex_digit(p[0]) | hex_digit(p[1]) | hex_digit(p[2]) | hex_digit(p[3])) & 16) * 0x1000;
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
  code = read_hex4(p_);
  if (code >= 0x10000) return false;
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
    p_ = skip_plain_json_bytes(text_.data(), p_, end_, non_ascii_);
    if (p_ == end_) return false;
    const char c = *p_;
    if (c == '"') break;
    if (c != '\\') return false;  // a control character
    ++p_;
    escaped = true;
    if (!escape()) return false;
  }
  slot.kind = ScanSlot::Kind::string;
  slot.raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
  slot.escaped = escaped;
  ++p_;
  return true;
}

void append_json_text(std::string& out, std::string_view text) {
  out += '"';
  append_json_chars(out, text);
  out += '"';
}

void append_json_chars(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  const char* const begin = text.data();
  const char* p = begin;
  const char* end = p + text.size();
  bool non_ascii = false;
  while (true) {
    const char* stop = skip_plain_json_bytes(begin, p, end, non_ascii);
    out.append(p, static_cast<std::size_t>(stop - p));
    if (stop == end) break;
    const auto c = static_cast<unsigned char>(*stop);
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\f': out += 'f'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += "u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xf];
    }
    p = stop + 1;
  }
}

namespace {

// A character of a string's text as append_json_chars writes it.
void append_json_code_point(std::string& out, unsigned code) {
  static constexpr char HEX[] = "0123456789abcdef";
  switch (code) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (code < 0x20) {
    out += "\\u00";
    out += HEX[code >> 4];
    out += HEX[code & 0xf];
    return;
  }
  append_code_point(out, code);
}

// The character of the escape at `e` (a backslash before `end`), and the
// byte after the escape in `next`; false when it is no valid escape.
[[gnu::always_inline]] inline bool read_escape(const char* e, const char* end, unsigned& code,
                                               const char*& next) {
  const char* p = e + 2;
  const char kind = e[1];
  if (kind == 'u') {
    // The commonest escape, before the others.
    if (end - p < 4) return false;
    code = read_hex4(p);
    p += 4;
    if (code >= 0xdc00) {
      // A trailing surrogate alone, or no hex digits.
      if (code <= 0xdfff || code >= 0x10000) return false;
    } else if (code >= 0xd800) {
      // A leading surrogate counts only with its trailing one.
      if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
      const unsigned low = read_hex4(p + 2);
      if (low < 0xdc00 || low > 0xdfff) return false;
      p += 6;
      code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
    }
    next = p;
    return true;
  }
  switch (kind) {
    case '"': code = '"'; break;
    case '\\': code = '\\'; break;
    case '/': code = '/'; break;
    case 'b': code = '\b'; break;
    case 'f': code = '\f'; break;
    case 'n': code = '\n'; break;
    case 'r': code = '\r'; break;
    case 't': code = '\t'; break;
    default: return false;
  }
  next = p;
  return true;
}

}  // namespace

bool transcode_json_chars(std::string_view raw, std::string& text, std::string& json) {
  const char* const begin = raw.data();
  const char* p = begin;
  const char* end = p + raw.size();
  bool non_ascii = false;
  while (true) {
    const char* stop = skip_plain_json_bytes(begin, p, end, non_ascii);
    text.append(p, static_cast<std::size_t>(stop - p));
    json.append(p, static_cast<std::size_t>(stop - p));
    if (stop == end) break;
    if (*stop != '\\' || end - stop < 2) return false;  // a quote, a control character
    unsigned code = 0;
    if (!read_escape(stop, end, code, p)) return false;
    append_code_point(text, code);
    append_json_code_point(json, code);
  }
  return !non_ascii || valid_utf8(raw);
}

namespace {

// Finds the first quote from `p` on (before `limit`) that no backslash
// escapes: the end of the string whose body begins at `p`. False at a
// control character, or when `limit` comes first. The bytes from
// `readable` (at or before `p`) to `limit` are readable. The escapes are
// not checked here.
template <const char* (*SKIP)(const char*, const char*, const char*, bool&)>
inline bool find_body(const char* readable, const char* p, const char* limit, StringBody& body) {
  body.begin = p;
  body.limit = limit;
  body.escape_count = 0;
  body.many_escapes = false;
  body.non_ascii = false;
  while (true) {
    p = SKIP(readable, p, limit, body.non_ascii);
    if (p == limit) return false;
    if (*p == '"') {
      body.end = p;
      return true;
    }
    if (*p != '\\' || limit - p < 2) return false;  // a control character
    if (body.escape_count < StringBody::MAX_ESCAPES)
      body.escapes[body.escape_count++] = p;
    else
      body.many_escapes = true;
    // The escaped byte is passed over: a quote there closes nothing.
    p += 2;
  }
}

}  // namespace

namespace {

// match_string_line with the given steps.
template <bool (*SAME)(const char*, const char*, std::size_t),
          const char* (*SKIP)(const char*, const char*, const char*, bool&)>
inline std::size_t match_line(std::string_view rest, std::string_view prefix,
                              std::string_view suffix, StringBody& body) {
  // The prefix, a text of at least one byte, the suffix, "\n\n".
  if (rest.size() < prefix.size() + 1 + suffix.size() + 2 ||
      !SAME(rest.data(), prefix.data(), prefix.size()))
    return 0;
  const char* limit = rest.data() + rest.size();
  if (!find_body<SKIP>(rest.data(), rest.data() + prefix.size(), limit, body) ||
      body.end == body.begin)
    return 0;
  const auto value = static_cast<std::size_t>(body.end - rest.data()) + suffix.size();
  if (value + 2 > rest.size() || !same_few_bytes(body.end, suffix.data(), suffix.size()) ||
      rest[value] != '\n' || rest[value + 1] != '\n')
    return 0;
  return value;
}

#if defined(TD_LLM_WIDE_SCAN)
TD_LLM_WIDE bool same_bytes_any_wide(const char* a, const char* b, std::size_t size) {
  return size >= 32 ? same_bytes_wide(a, b, size) : same_bytes_narrow(a, b, size);
}

// Every step inlined into one function.
__attribute__((target("avx2"), flatten)) std::size_t match_line_wide(std::string_view rest,
                                                                     std::string_view prefix,
                                                                     std::string_view suffix,
                                                                     StringBody& body) {
  return match_line<same_bytes_any_wide, skip_plain_wide>(rest, prefix, suffix, body);
}
#endif

}  // namespace

std::size_t match_string_line(std::string_view rest, std::string_view prefix,
                              std::string_view suffix, StringBody& body) {
#if defined(TD_LLM_WIDE_SCAN)
  if (WIDE) return match_line_wide(rest, prefix, suffix, body);
#endif
  return match_line<same_bytes_narrow, skip_plain_narrow>(rest, prefix, suffix, body);
}

namespace {

// A code point written as UTF-8 at `w`; the bytes written.
[[gnu::always_inline]] inline std::size_t put_code_point(char* w, unsigned code) {
  if (code < 0x80) {
    w[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    w[0] = static_cast<char>(0xc0 | (code >> 6));
    w[1] = static_cast<char>(0x80 | (code & 0x3f));
    return 2;
  }
  if (code < 0x10000) {
    w[0] = static_cast<char>(0xe0 | (code >> 12));
    w[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    w[2] = static_cast<char>(0x80 | (code & 0x3f));
    return 3;
  }
  w[0] = static_cast<char>(0xf0 | (code >> 18));
  w[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3f));
  w[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
  w[3] = static_cast<char>(0x80 | (code & 0x3f));
  return 4;
}

// The same character as append_json_code_point writes it.
[[gnu::always_inline]] inline std::size_t put_json_code_point(char* w, unsigned code) {
  static constexpr char HEX[] = "0123456789abcdef";
  char named = 0;
  switch (code) {
    case '"': named = '"'; break;
    case '\\': named = '\\'; break;
    case '\b': named = 'b'; break;
    case '\f': named = 'f'; break;
    case '\n': named = 'n'; break;
    case '\r': named = 'r'; break;
    case '\t': named = 't'; break;
    default: break;
  }
  if (named != 0) {
    w[0] = '\\';
    w[1] = named;
    return 2;
  }
  if (code < 0x20) {
    std::memcpy(w, "\\u00", 4);
    w[4] = HEX[code >> 4];
    w[5] = HEX[code & 0xf];
    return 6;
  }
  return put_code_point(w, code);
}


}  // namespace

namespace {

// Copies `n` bytes from `r` (readable up to `limit`) to `w`, which has
// room for STRING_BODY_SLACK bytes past them, sixteen at a time.
[[gnu::always_inline]] inline void copy_run(char*& w, const char* r, std::size_t n,
                                            const char* limit) {
#if defined(__SSE2__)
  if (static_cast<std::size_t>(limit - r) >= n + 16) {
    for (std::size_t i = 0; i < n; i += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i)));
    w += n;
    return;
  }
#endif
  (void)limit;
  std::memcpy(w, r, n);
  w += n;
}

}  // namespace

std::size_t write_string_body(const StringBody& body, char* text, char* json,
                              std::size_t& text_size) {
  char* const text_start = text;
  char* const json_start = json;
  const char* r = body.begin;
  for (std::size_t i = 0; i < body.escape_count; ++i) {
    const char* e = body.escapes[i];
    // The second half of a surrogate pair was read with the first.
    if (e < r) continue;
    const auto run = static_cast<std::size_t>(e - r);
    if (text != nullptr) copy_run(text, r, run, body.limit);
    copy_run(json, r, run, body.limit);
    unsigned code = 0;
    if (!read_escape(e, body.end, code, r)) return std::string::npos;
    if (text != nullptr) text += put_code_point(text, code);
    json += put_json_code_point(json, code);
  }
  const auto run = static_cast<std::size_t>(body.end - r);
  if (text != nullptr) copy_run(text, r, run, body.limit);
  copy_run(json, r, run, body.limit);
  text_size = static_cast<std::size_t>(text - text_start);
  return static_cast<std::size_t>(json - json_start);
}

void append_unescaped(std::string& out, std::string_view raw) {
  const char* p = raw.data();
  const char* end = p + raw.size();
  while (p != end) {
    const char* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (slash == nullptr) {
      out.append(p, static_cast<std::size_t>(end - p));
      return;
    }
    out.append(p, static_cast<std::size_t>(slash - p));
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
