/*
 * Reads absolute URLs as browsers do, with the state machine of the WHATWG URL standard, and
 * writes them back in normal form. parse_web_url cleans the text, then walks it a character at a
 * time; each state gathers a piece in a buffer, stores it in the WebUrl and picks the next state.
 * Hosts go through parse_host, which tells IPv6, IPv4, domain and opaque hosts apart and
 * normalizes each. The pieces are stored already percent-encoded, so the serializing methods
 * merely join them, and request_form encodes a little more for a stricter reader.
 */
#include "td-core/web_url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>

#include <fmt/format.h>
#include <unicode/uidna.h>

#include "td-core/unicode.hpp"

namespace td::core {

// Declared ahead of the unnamed namespace because parse_host calls it, while its definition comes
// after that namespace.
std::string web_url_percent_decode(std::string_view text);

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Changes ASCII letters alone, whatever the locale, so the bytes of a UTF-8 character pass through
// untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares exactly, so the scheme must already be in lower case; the parser lowers it while
// reading.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// ---------------------------------------------------------------- percent-encoding

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Whether a byte must be percent-encoded in the given part of a URL. "%" is in none of the sets,
// so escapes already present in the input stay as written and are not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto among = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; };
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return among(" \"<>`");
    case EncodeSet::query:
      return among(" \"#<>");
    case EncodeSet::special_query:
      // The query of a special scheme also encodes the apostrophe, which other queries keep.
      return among(" \"#<>'");
    case EncodeSet::path:
      return among(" \"#<>?^`{}");
    case EncodeSet::userinfo:
      return among(" \"#<>?^`{}/:;=@[\\]|");
  }
  return true;
}

// Bytes of valid UTF-8 text: encoding each byte of a character encodes
// the character.
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      // Two upper-case digits for each byte: "é" is C3 A9 in UTF-8 and becomes "%C3%A9".
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
}


// Ill-formed UTF-8 sequences become U+FFFD, as a decoder reading the
// text would give them.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The loop has no step of its own; next_code_point moves pos past what it read.
  for (std::size_t pos = 0; pos < text.size();) append_utf8(out, next_code_point(text, pos));
  return out;
}

// ---------------------------------------------------------------- hosts

using Failure = std::unexpected<Error>;

// Every refusal built here carries the same code and differs in its message alone.
Failure failure(std::string_view message) { return td::fail("url.invalid", std::string(message)); }

// One IPv4 part: decimal, 0x hexadecimal or 0 octal. Values above
// 2^32 are kept at 2^32 (they are refused whatever their size).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part is no number, which is what refuses "1..2".
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    // A leading zero means octal, so "010" is 8 and "08" is not a number. A lone "0" stays
    // decimal.
    base = 8;
    part.remove_prefix(1);
  }
  // Nothing after "0x" counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // The cap keeps the next multiplication far from overflowing 64 bits, and 2^32 is still too
    // large for every limit in parse_ipv4.
    if (value > 0x100000000ULL) value = 0x100000000ULL;
  }
  return value;
}

// Gives at least one part, so callers may use back() at once: "" yields one empty part, and "a."
// yields "a" and an empty one. The parts are views into text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whether the host's last label is a number: then it is read as IPv4.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One dot at the end is allowed and does not count as a label, so "1.2.3.4." is still taken for
  // an address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  // A label of digits counts even when it is not a valid number. "a.09" is therefore sent to
  // parse_ipv4 and refused there, instead of passing as a domain name.
  if (digits) return true;
  return ipv4_number(last).has_value();
}

td::Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Must come before the shift below, whose width is worked out from the number of parts.
  if (parts.size() > 4) return failure("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return failure("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return failure("invalid IPv4 address");
  // The last number fills all bytes the others leave: below 2^32 when it stands alone, below 256
  // when it is the fourth.
  if (numbers.back() >= (1ULL << (8 * (5 - numbers.size()))))
    return failure("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255,
                     (address >> 8) & 255, address & 255);
}

// Reads an address without its brackets into eight 16-bit pieces. piece is the next index to fill,
// and compress is the index just after "::", where the pieces wait until the end shows how far
// they must move.
td::Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  const auto bad = [] { return failure("invalid IPv6 address"); };
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    // Going through unsigned char keeps bytes above 0x7F from turning negative and being mistaken
    // for the end.
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  if (at(p) == ':') {
    // An address may begin with "::" but not with a single colon.
    if (at(p + 1) != ':') return bad();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      // A second "::" would leave it open how many zeros each one stands for.
      if (compress) return bad();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // A fifth digit is left unread and then refused below, as neither a colon nor the end.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      // The dot shows that the digits just read were the first decimal number of an IPv4 tail, so
      // they are read again in base 10.
      p -= length;
      // The tail fills two pieces, so it can start at index 6 at the latest.
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return bad();
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            // An empty v4 tells a first digit from a later one, so "0" is accepted while "01" is
            // refused.
            v4 = number;
          } else if (*v4 == 0) {
            return bad();
          } else {
            *v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) return bad();
          ++p;
        }
        // Two numbers share a piece: 127 and then 0 give 0x7F00. The index therefore moves on
        // after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused; in "1::" another colon follows here, and the loop
      // handles it as the compression.
      if (at(p) == -1) return bad();
    } else if (at(p) != -1) {
      return bad();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, and leaves zeros in the gap.
    // For "::1" the 1 was stored at index 1 with compress at 1, so one swap brings it to index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written "::".
  std::optional<std::size_t> compress;
  // Starting at 1 leaves out single zeros, and the strict comparison below keeps the first of two
  // equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // A piece before the run has already written its own colon, so one more makes "::". At the
      // very start both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' ||
         std::string_view(" #/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool forbidden_domain_char(unsigned char c) {
  // "%" is refused here because a domain has been decoded by now, so one that is left is part of
  // the name.
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The converter is made on first use and kept for the life of the process. If it can't be opened,
// null is kept as well, so callers must test for it.
const UIDNA* idna() {
  static const UIDNA* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    // Nontransitional processing keeps letters such as "ß" apart: "faß.de" becomes "xn--fa-hia.de"
    // and not "fass.de".
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return instance;
}

// Domain to ASCII without the strict rules: hyphens and lengths are not
// checked, other IDNA errors refuse the name.
td::Result<std::string> domain_to_ascii(const std::string& domain) {
  bool plain = true;
  for (char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    // A plain ASCII name needs lower-casing alone, unless a label starts with "xn--". Such a label
    // claims to be encoded already and has to be checked by the converter.
    bool ace = false;
    for (auto label : split_dots(domain))
      ace = ace || (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' &&
                    label[2] == '-' && label[3] == '-');
    if (!ace) {
      std::string out = domain;
      for (char& c : out) c = lower(c);
      return out;
    }
  }
  const UIDNA* converter = idna();
  if (converter == nullptr) return failure("invalid international domain name");
  // A first guess at the size. If it is too small, the converter reports the length it needs and
  // the second attempt uses that.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(converter, domain.data(), static_cast<std::int32_t>(domain.size()),
                               out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return failure("invalid international domain name");
    // Problems with the name are reported in info.errors, while status tells whether the call
    // itself failed. The kinds listed here are tolerated.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                       UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                       UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) return failure("invalid international domain name");
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return failure("invalid international domain name");
}

// A host in its normal written form, with the brackets kept around an IPv6 address.
struct Host {
  std::string text;
  WebUrlHostKind kind = WebUrlHostKind::empty;
};

// Brackets are looked at first, whatever the scheme. After that, special schemes get domain and
// IPv4 handling, and other schemes keep their host nearly as written.
td::Result<Host> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return failure("invalid IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(std::move(address.error()));
    return Host{serialize_ipv6(*address), WebUrlHostKind::ipv6};
  }
  if (!special) {
    for (char c : input)
      if (forbidden_host_char(static_cast<unsigned char>(c)))
        return failure("invalid domain character");
    Host out;
    append_encoded(out.text, input, EncodeSet::c0);
    out.kind = out.text.empty() ? WebUrlHostKind::empty : WebUrlHostKind::opaque;
    return out;
  }
  // Escapes are decoded before the name is converted, so "ex%61mple.com" becomes "example.com".
  // The decoded bytes may be ill-formed UTF-8, hence the repair around them.
  const std::string domain = valid_utf8(web_url_percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(std::move(ascii.error()));
  // A name made of ignorable characters, such as "%C2%AD" (a soft hyphen), is mapped to nothing.
  if (ascii->empty()) return failure("invalid international domain name");
  // Checked on the converted name, because decoding can bring in a delimiter: "a%2Fb" has turned
  // into "a/b" by now.
  for (char c : *ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c)))
      return failure("invalid domain character");
  // Comes last so that digits the conversion mapped to ASCII are seen as numbers too.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(std::move(v4.error()));
    return Host{std::move(*v4), WebUrlHostKind::ipv4};
  }
  return Host{std::move(*ascii), WebUrlHostKind::domain};
}

// ---------------------------------------------------------------- paths

std::string folded_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Path segments are not decoded, so an escaped dot has to be recognized in its written form, with
// either case of the "e".
bool single_dot(std::string_view s) {
  const std::string f = folded_lower(s);
  return f == "." || f == "%2e";
}

bool double_dot(std::string_view s) {
  const std::string f = folded_lower(s);
  return f == ".." || f == ".%2e" || f == "%2e." || f == "%2e%2e";
}

// The form with "|" is accepted when reading; the path state turns it into ":" before storing it.
bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// ---------------------------------------------------------------- the parser

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

void shorten_path(WebUrl& url) {
  if (url.scheme == "file" && url.segments.size() == 1 &&
      normalized_windows_drive_letter(url.segments[0]))
    return;
  if (!url.segments.empty()) url.segments.pop_back();
}

}  // namespace

std::string web_url_percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there, so "100%" and "%zz" come out unchanged. The output is not decoded
    // again: "%2541" gives "%41". The result may be any bytes, not necessarily valid UTF-8.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool WebUrl::special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> web_url_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // "file" ends up here too: it is special but has no port.
  return std::nullopt;
}

std::string WebUrl::hostname() const {
  if (!host) return "";
  // The brackets belong to the URL form of the address, so "[::1]" is given as "::1".
  if (host_kind == WebUrlHostKind::ipv6 && host->size() >= 2)
    return host->substr(1, host->size() - 2);
  return *host;
}

std::optional<std::uint16_t> WebUrl::port_or_default() const {
  // The parser leaves port unset when it is the scheme's default, so the fallback gives the real
  // port in that case as well.
  return port ? port : web_url_default_port(scheme);
}

std::string WebUrl::path() const {
  if (opaque_path) return opaque;
  std::string out;
  // Each segment brings its own slash, so a trailing slash is an empty last segment: "a" and ""
  // give "/a/". No segments give an empty path.
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

std::string WebUrl::origin() const {
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" &&
      scheme != "ftp")
    return "null";
  std::string out = scheme + "://" + host.value_or("");
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::string WebUrl::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && segments.size() > 1 && segments[0].empty()) {
    // Without a host, a path starting with "//" would be read back as an authority. The segments
    // "" and "b" are written as "/.//b", and the parser drops the dot again.
    out += "/.";
  }
  out += path();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string WebUrl::request_form() const {
  const std::string text = serialize();
  // Browsers leave a few characters as they are that the request's own URL
  // reader refuses: in the host ("`", "{", "}", ...), and after it ("|",
  // "^", "[", "]", a second "#", a "%" without two hexadecimal digits).
  // They are sent percent-encoded, as the same characters would be.
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return text;
  const std::size_t host = scheme_end + 3;
  // The authority ends at the first of these characters, or at the end of the text when none
  // follows.
  const std::size_t path = std::min(text.find_first_of("/?#", host), text.size());
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  auto plain = [](char c, std::string_view kept) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kept.find(c) != std::string_view::npos;
  };
  std::string out = text.substr(0, host);
  bool fragment = false;
  for (std::size_t i = host; i < text.size(); ++i) {
    const char c = text[i];
    // A complete escape keeps its "%"; its two digits then pass as plain characters. Any other "%"
    // becomes "%25".
    bool keep = (c == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2]));
    if (i < path) {
      keep = keep || plain(c, "-._~!$&'()*+,;=:@[]");
    } else {
      // Only the first "#" separates the fragment: "/x|y#p#q" is sent as "/x%7Cy#p%23q".
      keep = keep || plain(c, "-._~!$&'()*+,;=:@/?") || (c == '#' && !fragment);
      if (c == '#') fragment = true;
    }
    if (keep) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

td::Result<WebUrlHost> parse_web_url_host(std::string_view text) {
  if (text.empty()) return failure("empty host");
  auto host = parse_host(text, true);
  if (!host) return std::unexpected(std::move(host.error()));
  return WebUrlHost{std::move(host->text), host->kind};
}

// Works on the normalized text parse_web_url_host produces: names in lower case, IPv4 in four
// decimal parts, IPv6 in brackets.
bool WebUrlHost::loopback() const {
  switch (kind) {
    case WebUrlHostKind::domain:
      return text == "localhost" || text == "localhost.";
    case WebUrlHostKind::ipv4:
      return text.starts_with("127.");
    case WebUrlHostKind::ipv6: {
      if (text.size() < 2) return false;
      auto address = parse_ipv6(std::string_view(text).substr(1, text.size() - 2));
      if (!address) return false;
      const auto& a = *address;
      bool zero_front = true;
      for (int i = 0; i < 5; ++i) zero_front = zero_front && a[i] == 0;
      if (zero_front && a[5] == 0 && a[6] == 0 && a[7] == 1) return true;  // ::1
      return zero_front && a[5] == 0xFFFF && (a[6] >> 8) == 127;          // ::ffff:127.x.y.z
    }
    case WebUrlHostKind::opaque:
    case WebUrlHostKind::empty:
      return false;
  }
  return false;
}

// There is no base URL to resolve against, so a text without a scheme is refused. The first error
// ends the parse, and no partly filled result is returned.
td::Result<WebUrl> parse_web_url(std::string_view text) {
  if (text.size() > 0xFFFFFFFFULL) return failure("URLs more than 4 GB are not supported");
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  // Tabs and line breaks are dropped wherever they stand, even inside the scheme or host, before
  // any state sees the text.
  for (char c : valid_utf8(text))
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  WebUrl url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false;
  // Keeps the colons of an IPv6 address from being taken for the start of the port.
  bool inside_brackets = false;
  bool password_token_seen = false;
  const std::size_t n = input.size();
  // The character at `p`, or -1 past the end.
  auto at = [&](std::size_t p) -> int {
    return p < n ? static_cast<unsigned char>(input[p]) : -1;
  };
  auto remaining_starts_with = [&](std::size_t p, std::string_view s) {
    // Looks at the text after p, not at p itself. The bound keeps substr from throwing at the end
    // of the input.
    return p + 1 <= n && std::string_view(input).substr(p + 1).starts_with(s);
  };

  // `p` may step back one below 0 (the standard's "decrease pointer by
  // one" before the loop's increase), hence the signed position.
  for (std::ptrdiff_t p = 0;; ++p) {
    const std::size_t up = static_cast<std::size_t>(p);
    const int c = at(up);
    const bool eof = c == -1;
    switch (state) {
      case State::scheme_start:
        if (!eof && is_alpha(static_cast<char>(c))) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          return failure("relative URL without a base");
        }
        break;
      case State::scheme:
        if (!eof && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) ||
                     c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with(up, "/")) {
            state = State::path_or_authority;
            // Skips the slash just looked at, so the next state sees the character after it.
            ++p;
          } else {
            // Without a slash after the scheme, as in "mailto:a@b", the rest is one opaque path
            // with no segments and no host.
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          return failure("relative URL without a base");
        }
        break;
      case State::special_authority_slashes:
        if (c == '/' && remaining_starts_with(up, "/")) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;
      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::authority:
        if (c == '@') {
          // An earlier "@" turned out to belong to the credentials. In "a@b@c" the user name
          // becomes "a%40b" and the host is "c".
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char ch : buffer) {
            // The first colon divides user name and password; later ones are part of the password
            // and are encoded.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username,
                           std::string_view(&ch, 1), EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return failure("empty host");
          // What was gathered since the last "@" is the host, not credentials. Stepping back by
          // its length plus one, with the loop's increase, lands on its first character, and the
          // host state reads it again.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::host:
        if (c == ':' && !inside_brackets) {
          // A port needs a host before it, whatever the scheme.
          if (buffer.empty()) return failure("empty host");
          auto host = parse_host(buffer, url.special());
          if (!host) return std::unexpected(std::move(host.error()));
          url.host = std::move(host->text);
          url.host_kind = host->kind;
          buffer.clear();
          state = State::port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          // The delimiter is left for path_start, which needs it to choose between path, query and
          // fragment.
          --p;
          if (url.special() && buffer.empty()) return failure("empty host");
          auto host = parse_host(buffer, url.special());
          if (!host) return std::unexpected(std::move(host.error()));
          url.host = std::move(host->text);
          url.host_kind = host->kind;
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::port:
        if (!eof && is_digit(static_cast<char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          // A colon with no digits after it is accepted and leaves the port unset.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so the value can't overflow however many digits follow.
              // Leading zeros do no harm.
              if (port > 65535) return failure("invalid port number");
            }
            if (web_url_default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return failure("invalid port number");
        }
        break;
      case State::file:
        url.host = "";
        url.host_kind = WebUrlHostKind::empty;
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_host:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            // The drive letter is the path's first segment; the buffer
            // goes on in the path state.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            url.host_kind = WebUrlHostKind::empty;
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::unexpected(std::move(host.error()));
            if (host->text == "localhost") {
              url.host = "";
              url.host_kind = WebUrlHostKind::empty;
            } else {
              url.host = std::move(host->text);
              url.host_kind = host->kind;
            }
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::path_start:
        if (url.special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (!eof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;
      case State::path:
        if (eof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special() && c == '\\');
          if (double_dot(buffer)) {
            shorten_path(url);
            // Dots at the end of a path leave a trailing slash: "/a/b/.." becomes "/a/". When a
            // slash follows, the next segment takes that place.
            if (!slash) url.segments.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.segments.emplace_back();
          } else if (!single_dot(buffer)) {
            // Only the first segment of a file path can be a drive letter, and it is stored with a
            // colon: "C|" becomes "C:".
            if (url.scheme == "file" && url.segments.empty() && windows_drive_letter(buffer))
              buffer[1] = ':';
            url.segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          // Encoded while it is gathered, so the dot checks above see the encoded segment. An
          // escape such as "%2e" arrives there as it was written.
          append_encoded(buffer, std::string_view(&input[up], 1), EncodeSet::path);
        }
        break;
      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (!eof) {
          // Spaces and quotes stay as they are here; control characters and non-ASCII bytes are
          // encoded.
          append_encoded(url.opaque, std::string_view(&input[up], 1), EncodeSet::c0);
        }
        break;
      case State::query:
        if (eof || c == '#') {
          // The query is gathered raw and encoded once, when it ends at "#" or at the end of the
          // text.
          append_encoded(*url.query, buffer,
                         url.special() ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::fragment:
        // The fragment runs to the end of the text, and a further "#" in it is kept as it is.
        if (!eof) append_encoded(*url.fragment, std::string_view(&input[up], 1), EncodeSet::fragment);
        break;
    }
    // Tested after the state has run, so the end of the text reaches the states as a character of
    // its own. A state that stepped back gets another round, in which the next state sees the end
    // too.
    if (p >= 0 && static_cast<std::size_t>(p) >= n) break;
  }
  return url;
}

}  // namespace td::core
