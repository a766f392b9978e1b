/*
 * Compares origins, encodes and decodes form data and builds OAuth redirects. The functions that
 * take a whole URL go through read_origin_url, so text that does not parse or has an opaque origin
 * is turned away in one place. The form functions work on plain bytes and keep no state.
 */
#include "td-api/mcp/url.hpp"

#include <fmt/format.h>

#include "td-core/query.hpp"
#include "td-core/web_url.hpp"

namespace td::api::mcp {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The URL when it reads and has a tuple origin; none for the others, whose
// origins are opaque.
std::optional<core::WebUrl> read_origin_url(std::string_view text) {
  auto url = core::parse_web_url(text);
  // Opaque origins all serialise as "null", so without this test two unrelated ones would compare
  // equal in same_origin.
  if (!url || url->origin() == "null") return std::nullopt;
  return std::move(*url);
}

}  // namespace

bool same_origin(std::string_view a, std::string_view b) {
  auto x = read_origin_url(a);
  auto y = read_origin_url(b);
  return x && y && x->origin() == y->origin();
}

std::string url_host(std::string_view text) {
  auto url = read_origin_url(text);
  if (!url) return "";
  return url->host.value_or("");
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte such as C3 would be negative and would not format as two hex
    // digits.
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
  // Blanks are restored before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
  // gives "a b+c".
  for (char& c : plus)
    if (c == '+') c = ' ';
  return core::web_url_percent_decode(plus);
}

td::Result<FormPairs> parse_form_unique(std::string_view text) {
  FormPairs out;
  for (auto& pair : core::parse_query(text)) {
    // Keys are compared as parse_query returns them, and the first repeat ends the parse without
    // any pairs.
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
  auto url = read_origin_url(redirect_uri);
  if (!url) return std::nullopt;
  // The answer goes to the client's endpoint, not to a user of it.
  url->username.clear();
  url->password.clear();
  std::string query = url->query.value_or("");
  for (const auto& [name, value] : pairs) {
    // With the query "x=1" and the pair code, "a b" the result is "x=1&code=a+b".
    if (!query.empty()) query += "&";
    query += form_encode(name) + "=" + form_encode(value);
  }
  url->query = std::move(query);
  return url->serialize();
}

}  // namespace td::api::mcp
