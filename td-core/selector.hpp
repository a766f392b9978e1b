#pragma once
// Label selectors: pick hosts (and through them agents and targets) by their
// labels.
//
// Long form (spec files, bodies, stored columns):
//   {"matchLabels": {"os": "linux"},
//    "matchExpressions": [{"key": "stage", "operator": "In", "values": ["prod"]}]}
// Short text form (query strings, command options):
//   os=linux,stage in (prod,preprod),zone~=dmz-*,!decommissioned
//
// Values of the built-in label "host.name" compare without regard to ASCII
// letter case, everywhere.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "td-core/enum_text.hpp"
#include "td-core/glob.hpp"
#include "td-core/result.hpp"

namespace td::core {

// Label key to label value; keys in byte order.
using Labels = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kHostNameLabel = "host.name";

enum class SelectorOperator { In, NotIn, Exists, DoesNotExist, Glob, NotGlob, Gt, Lt };
template <>
struct EnumText<SelectorOperator> {
  static constexpr std::string_view name = "SelectorOperator";
  static constexpr std::string_view schema = "SelectorOperator";
  static constexpr std::array<std::string_view, 8> texts = {
      "In", "NotIn", "Exists", "DoesNotExist", "Glob", "NotGlob", "Gt", "Lt"};
};

// One requirement. Which operand list is used depends on the operator:
// `values` for In/NotIn (one or more) and Gt/Lt (exactly one integer text),
// `patterns` for Glob/NotGlob (one or more); Exists/DoesNotExist have none.
// Build through build_selector_requirement to keep these rules.
struct SelectorRequirement {
  std::string key;
  SelectorOperator op = SelectorOperator::Exists;
  std::vector<std::string> values;
  std::vector<GlobPattern> patterns;

  friend bool operator==(const SelectorRequirement&, const SelectorRequirement&) = default;
};

struct Selector {
  Labels match_labels;
  std::vector<SelectorRequirement> match_expressions;

  bool empty() const { return match_labels.empty() && match_expressions.empty(); }
  friend bool operator==(const Selector&, const Selector&) = default;
};

// 1 to 128 bytes of a-z, 0-9, "-", ".", "/", "_", beginning and ending with
// a letter or digit; else "invalid label key <quoted key>".
Result<void> validate_label_key(std::string_view key);

// Checks the operands for the operator (named exactly, e.g. "NotIn"), then
// the key.
Result<SelectorRequirement> build_selector_requirement(std::string_view key, std::string_view op,
                                                       std::vector<std::string> values);

// Short text form.
Result<Selector> parse_selector_expression(std::string_view text);
std::string format_selector_expression(const Selector& selector);

// Long form.
Result<Selector> parse_label_selector_value(const boost::json::value& value);
boost::json::object selector_to_json(const Selector& selector);

bool selector_matches_labels(const Selector& selector, const Labels& labels);
bool requirement_matches_labels(const SelectorRequirement& requirement, const Labels& labels);

// Integer texts: an optional "-" and one or more ASCII digits, of any
// length. Returns <0, 0 or >0; both texts must be integer texts.
int compare_integer_texts(std::string_view a, std::string_view b);
bool is_integer_text(std::string_view text);

// match_labels pairs as single-valued In requirements (key order), then the
// expressions.
std::vector<SelectorRequirement> selector_requirements(const Selector& selector);

// match_labels keys, then each expression's key; repeats kept. Views into
// `selector`.
std::vector<std::string_view> selector_label_keys(const Selector& selector);

// In/NotIn values, Glob/NotGlob pattern sources, the Gt/Lt integer text;
// nothing for Exists/DoesNotExist.
std::vector<std::string> requirement_value_texts(const SelectorRequirement& requirement);

}  // namespace td::core
