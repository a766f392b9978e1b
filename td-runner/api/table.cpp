/*
 * Answers whether a name is a method of the test API, and writes element selectors in the script
 * notation. selector_fields turns the held variant into a list of entries, and format_selector
 * joins them in braces. The two call each other for nested selectors, so each level of nesting
 * adds a level of recursion.
 */
#include "td-runner/api/table.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "td-core/json_write.hpp"

namespace td::runner {
namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The value is written as a JSON string, so quotes in it can't end the literal early: the name a"b
// becomes name: "a\"b".
std::string entry(std::string_view key, std::string_view text) {
  std::string out(key);
  out += ": ";
  core::append_json_string(out, text);
  return out;
}

// The shortest decimal form that reads back as the same value, never with
// an exponent.
std::string number_text(double value) {
  // Fixed notation needs over 300 characters for the largest and smallest doubles, which is why
  // the buffer is this big.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string format_fields(const SelectorFields& f) {
  return format_selector(ElementSelector{selector::Fields{f}});
}

// Entries follow the order of this table, whatever order the selector was written in. Unset fields
// are left out, and exact appears only when true.
void field_entries(const SelectorFields& f, std::vector<std::string>& out) {
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"role", &f.role},           {"name", &f.name},           {"text", &f.text},
      {"automationId", &f.automationId}, {"className", &f.className}, {"ocr", &f.ocr},
      {"window", &f.window}};
  for (const auto& [key, value] : texts)
    if (*value) out.push_back(entry(key, **value));
  if (f.within) out.push_back("within: " + format_fields(**f.within));
  if (f.exact) out.emplace_back("exact: true");
}

}  // namespace

bool is_test_api_method(std::string_view name) { return listed(TEST_API_METHODS, name); }
bool is_selector_method(std::string_view name) { return listed(SELECTOR_METHODS, name); }

std::vector<std::string> selector_fields(const ElementSelector& sel) {
  std::vector<std::string> out;
  std::visit(
      [&]<class V>(const V& v) {
        // The final else takes the one alternative not named, Image. A new alternative needs its
        // own branch before it.
        if constexpr (std::is_same_v<V, selector::Role>) {
          if (v.role) out.push_back(entry("role", *v.role));
          if (v.name) out.push_back(entry("name", *v.name));
        } else if constexpr (std::is_same_v<V, selector::Text>) {
          out.push_back(entry("text", v.text));
        } else if constexpr (std::is_same_v<V, selector::Css>) {
          out.push_back(entry("css", v.css));
        } else if constexpr (std::is_same_v<V, selector::Xpath>) {
          out.push_back(entry("xpath", v.xpath));
        } else if constexpr (std::is_same_v<V, selector::Pierce>) {
          out.push_back(entry("pierce", v.pierce));
        } else if constexpr (std::is_same_v<V, selector::Fields>) {
          field_entries(v.fields, out);
        } else if constexpr (std::is_same_v<V, selector::Frame>) {
          if (v.inner) {
            // The inner selector's entries join the same list instead of nesting: css "#a" in
            // frame "f" gives { css: "#a", frame: "f" }.
            auto inner = selector_fields(**v.inner);
            out.insert(out.end(), inner.begin(), inner.end());
          }
          if (v.frame) out.push_back(entry("frame", *v.frame));
          if (v.within) out.push_back("within: " + format_selector(**v.within));
          if (v.exact) out.emplace_back("exact: true");
        } else {
          out.push_back(entry("image", v.image));
          // The default threshold of 0.9 is left out of the script; 0.8 gives "threshold: 0.8".
          if (std::abs(v.threshold - 0.9) > std::numeric_limits<double>::epsilon())
            out.push_back("threshold: " + number_text(v.threshold));
        }
      },
      sel.value);
  return out;
}

// A nested selector gets braces of its own, as in { role: "button", within: { name: "Menu" } }.
std::string format_selector(const ElementSelector& sel) {
  std::string out = "{ ";
  bool first = true;
  for (const auto& e : selector_fields(sel)) {
    if (!first) out += ", ";
    out += e;
    first = false;
  }
  out += " }";
  return out;
}

}  // namespace td::runner
