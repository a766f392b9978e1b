/*
 * Decides whether a request head may be served from its version, Host count and Transfer-Encoding
 * values alone. The Host and version checks come first; then the values of all the fields are
 * split at commas into one list of codings, which is judged as a whole. The order of the checks
 * picks the answer: a name that is not a token ends the parse at once, an unknown coding comes
 * next, and the place of chunked last. Coding names are views into the caller's values, which must
 * stay valid during the call.
 */
#include "td-api/server/framing.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace td::api::server {

namespace {

bool is_tchar(char c) {
  // The cast is needed because isalnum is undefined for a negative char, which a byte above 127
  // can be.
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return kMarks.find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_tchar); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The registered transfer codings (and `identity`, which once was): names
// the server knows though it decodes none but chunked.
bool known_coding(std::string_view name) {
  constexpr std::array<std::string_view, 7> kKnown = {
      "chunked", "compress", "deflate", "gzip", "identity", "x-compress", "x-gzip"};
  return std::ranges::any_of(kKnown, [&](std::string_view k) { return iequals(name, k); });
}

struct Coding {
  std::string_view name;
  bool parameters = false;
};

constexpr FramingRefusal kUnreadable{400, "Transfer-Encoding does not read"};
constexpr FramingRefusal kNotChunked{400, "Transfer-Encoding does not end in chunked"};
constexpr FramingRefusal kUnknown{501, "the server takes no transfer coding but chunked"};

}  // namespace

std::optional<FramingRefusal> judge_request_framing(
    unsigned version, std::span<const std::string_view> transfer_encodings,
    std::size_t host_fields) {
  if (host_fields > 1) return FramingRefusal{400, "a request has at most one Host field"};
  if (version >= 11 && host_fields == 0)
    return FramingRefusal{400, "an HTTP/1.1 request needs a Host field"};
  if (transfer_encodings.empty()) return std::nullopt;
  if (version < 11) return FramingRefusal{400, "an HTTP/1.0 request has no Transfer-Encoding"};

  std::vector<Coding> codings;
  for (std::string_view value : transfer_encodings) {
    while (true) {
      const auto comma = value.find(',');
      const std::string_view element = trim(value.substr(0, comma));
      if (!element.empty()) {
        const auto semicolon = element.find(';');
        // A bare semicolon counts as a parameter: "chunked;" gives the name chunked with
        // parameters set, and is refused below.
        Coding coding{trim(element.substr(0, semicolon)), semicolon != std::string_view::npos};
        if (!is_token(coding.name)) return kUnreadable;
        codings.push_back(coding);
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  // Asked before the place of chunked, so "chunked, br" is answered 501 for br, not 400 for its
  // order.
  if (std::ranges::any_of(codings, [](const Coding& c) { return !known_coding(c.name); }))
    return kUnknown;
  const auto chunked = std::ranges::count_if(
      codings, [](const Coding& c) { return iequals(c.name, "chunked"); });
  // The list is empty when the fields held only commas and blanks; that is tested first since
  // back() needs an element. The count catches "chunked, chunked", whose last coding alone would
  // pass.
  if (codings.empty() || !iequals(codings.back().name, "chunked") || codings.back().parameters ||
      chunked != 1)
    return kNotChunked;
  // Chunked, after codings the server does not undo.
  if (codings.size() > 1) return kUnknown;
  return std::nullopt;
}

}  // namespace td::api::server
