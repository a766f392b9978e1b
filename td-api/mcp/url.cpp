#include "td-api/mcp/url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "td-core/query.hpp"
#include "td-core/web_url.hpp"

namespace td::api::mcp {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that the path, query and fragment serialise as %XX: controls,
// blank, the characters the standard's percent-encode sets add, and
// everything outside ASCII.
void append_encoded(std::string& out, std::string_view text, std::string_view extra) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || extra.find(ch) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
}

// One IPv4 number: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  return value;
}

// Whether the host's last label is a number (then the host must be IPv4).
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (1ULL << (8 * rest))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255,
                     (address >> 8) & 255, address & 255);
}

// "[...]" serialised as the standard writes it: lower-case hex pieces, the
// first longest run of two or more zero pieces as "::".
std::optional<std::string> parse_ipv6(std::string_view inner) {
  std::string text(inner);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

std::optional<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '[') {
    if (raw.back() != ']') return std::nullopt;
    return parse_ipv6(raw.substr(1, raw.size() - 2));
  }
  std::string host = core::web_url_percent_decode(raw);
  for (char& c : host) {
    const auto u = static_cast<unsigned char>(c);
    // Only ASCII domains; the forbidden domain code points refuse the host.
    if (u <= 0x20 || u >= 0x7F) return std::nullopt;
    if (std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return std::nullopt;
    c = lower(c);
  }
  if (host.empty()) return std::nullopt;
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// The path's segments with "." and ".." resolved, as the standard does.
std::string normalize_path(std::string_view raw) {
  std::vector<std::string> segments;
  std::string path(raw);
  for (char& c : path)
    if (c == '\\') c = '/';
  // raw begins with "/" (or is empty).
  std::size_t start = path.empty() ? 0 : 1;
  bool trailing = false;
  if (path.empty()) return "/";
  while (true) {
    const auto slash = path.find('/', start);
    std::string segment =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string folded;
    for (char c : segment) folded.push_back(lower(c));
    const bool single = folded == "." || folded == "%2e";
    const bool dbl = folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
    const bool last = slash == std::string::npos;
    if (dbl) {
      if (!segments.empty()) segments.pop_back();
      trailing = last;
    } else if (single) {
      trailing = last;
    } else {
      segments.push_back(std::move(segment));
      trailing = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out += "/";
    append_encoded(out, s, "\"<>`{}#?^");
  }
  if (trailing || out.empty()) out += "/";
  return out;
}

}  // namespace

std::optional<std::uint16_t> WebUrl::effective_port() const {
  return port ? port : core::web_url_default_port(scheme);
}

std::string WebUrl::serialize() const {
  std::string out = scheme + ":";
  if (!special) return out + opaque;
  out += "//" + host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
  // Leading and trailing C0 controls and blanks go; tabs and newlines
  // anywhere are dropped.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  WebUrl url;
  std::size_t i = 0;
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  for (std::size_t k = 0; k < i; ++k) url.scheme.push_back(lower(input[k]));
  std::string_view rest = std::string_view(input).substr(i + 1);
  url.special = core::web_url_default_port(url.scheme).has_value();
  if (!url.special) {
    url.opaque = std::string(rest);
    return url;
  }
  // Special schemes skip any slashes (and backslashes) before the authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);  // credentials play no part in what we read
  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host_text = authority.substr(0, colon);
    has_port = true;
    port_text = authority.substr(colon + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (has_port && !port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    if (port != *core::web_url_default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  }
  const auto fragment_at = rest.find('#');
  if (fragment_at != std::string_view::npos) {
    std::string fragment;
    append_encoded(fragment, rest.substr(fragment_at + 1), "\"<>`");
    url.fragment = std::move(fragment);
    rest = rest.substr(0, fragment_at);
  }
  const auto query_at = rest.find('?');
  if (query_at != std::string_view::npos) {
    std::string query;
    append_encoded(query, rest.substr(query_at + 1), "\"#<>'");
    url.query = std::move(query);
    rest = rest.substr(0, query_at);
  }
  url.path = normalize_path(rest);
  return url;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto x = parse_web_url(a);
  auto y = parse_web_url(b);
  if (!x || !y || !x->special || !y->special) return false;
  // file URLs have opaque origins.
  return x->scheme == y->scheme && x->host == y->host && x->effective_port() == y->effective_port();
}

std::string url_host(std::string_view text) {
  auto url = parse_web_url(text);
  if (!url) return "";
  return url->host;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out.push_back(ch);
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string form_decode_value(std::string_view text) {
  if (const auto amp = text.find('&'); amp != std::string_view::npos) text = text.substr(0, amp);
  std::string plus(text);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return core::web_url_percent_decode(plus);
}

td::Result<FormPairs> parse_form_unique(std::string_view text) {
  FormPairs out;
  for (auto& pair : core::parse_query(text)) {
    for (const auto& [key, value] : out) {
      (void)value;
      if (key == pair.key)
        return std::unexpected(td::Error{"form.duplicate", "duplicate field `" + key + "`"});
    }
    out.emplace_back(std::move(pair.key), std::move(pair.value));
  }
  return out;
}

std::optional<std::string> build_client_redirect(
    std::string_view redirect_uri, const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto url = parse_web_url(redirect_uri);
  if (!url || !url->special) return std::nullopt;
  std::string query = url->query.value_or("");
  for (const auto& [name, value] : pairs) {
    if (!query.empty()) query += "&";
    query += form_encode(name) + "=" + form_encode(value);
  }
  url->query = std::move(query);
  return url->serialize();
}

}  // namespace td::api::mcp
