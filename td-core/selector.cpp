/*
 * Converts label selectors between a short text, a JSON form and an in-memory Selector, and
 * decides whether a set of labels satisfies one. Text is split at commas and read term by term
 * into one Selector, so an earlier pair can change how a later term is stored. Requirements that
 * carry values go through build_selector_requirement, which checks them and compiles globs before
 * matching. Formatting runs the text reader over its own candidate terms and falls back to JSON
 * when one would not come back unchanged. Matching joins pairs and requirements with AND.
 */
#include "td-core/selector.hpp"

#include <cstdint>

#include <boost/json.hpp>

#include "td-core/json_write.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"

namespace td::core {
namespace {

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Case is ignored just for values of the host name label; for other keys "Web" and "web" stay
// different.
bool values_equal(bool host_name, std::string_view a, std::string_view b) {
  return host_name ? equal_ignoring_ascii_case(a, b) : a == b;
}

std::string operator_message(std::string_view name, std::string_view what) {
  std::string m = "operator ";
  m += name;
  m += ' ';
  m += what;
  return m;
}

// Splits at top-level commas; parentheses nest.
Result<std::vector<std::string_view>> split_terms(std::string_view text) {
  // The views point into the caller's text, which has to outlive them.
  std::vector<std::string_view> terms;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // Checked before the decrement, so that "a)(b" fails here instead of ending at depth zero.
      if (depth == 0) return fail("unbalanced )");
      --depth;
    } else if (c == ',' && depth == 0) {
      terms.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0) return fail("unbalanced (");
  // The rest after the last comma is a term even when empty: "a," gives "a" and "", and parse_term
  // refuses the second.
  terms.push_back(text.substr(start));
  return terms;
}

// Reads "(a, b)" as the values "a" and "b", in order and with duplicates kept. There is no
// quoting, so a comma separates values and white space around them is lost. "()" fails, because
// its inner text is one empty piece.
Result<std::vector<std::string>> parse_value_set(std::string_view text) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') {
    return fail("expected (values) in " + std::string(text));
  }
  std::vector<std::string> values;
  std::string_view inner = text.substr(1, text.size() - 2);
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = inner.find(',', start);
    std::string_view piece = trim_white_space(inner.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (piece.empty()) return fail("empty value in set");
    values.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return values;
}

// " in " / " notin " terms: the separator counts only when the text before
// it could be a bare key (no operator characters, no parenthesis).
std::optional<std::pair<std::string_view, std::string_view>> split_set_term(std::string_view term,
                                                                            std::string_view sep) {
  std::size_t at = term.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view key = trim_white_space(term.substr(0, at));
  // Lets "a=b in c" fall through to the operator scan, which reads it as the key "a" with the
  // value "b in c".
  if (key.find_first_of("!<=>~(") != std::string_view::npos) return std::nullopt;
  return std::make_pair(key, trim_white_space(term.substr(at + sep.size())));
}

struct TextOperator {
  std::string_view token;
  std::string_view name;
};
// Looked for in this order; the first that occurs anywhere wins.
constexpr TextOperator kTextOperators[] = {
    {"!~=", "NotGlob"}, {"~=", "Glob"}, {"!=", "NotIn"}, {"==", "In"},
    {"=", "In"},        {">", "Gt"},    {"<", "Lt"},
};

// Adds one term to `out`, which is changed only after the term has proved valid. A leading "!" is
// tried first, then the set forms, then the operators; a bare key is what remains when none of
// them fits.
Result<void> parse_term(std::string_view raw_term, Selector& out) {
  std::string_view term = trim_white_space(raw_term);
  if (term.empty()) return fail("empty term");

  if (term.front() == '!') {
    std::string_view key = trim_white_space(term.substr(1));
    if (auto ok = validate_label_key(key); !ok) return std::unexpected(ok.error());
    out.match_expressions.push_back({std::string(key), SelectorOperator::DoesNotExist, {}, {}});
    return {};
  }

  for (auto [sep, name] : {std::pair{" notin ", "NotIn"}, std::pair{" in ", "In"}}) {
    if (auto parts = split_set_term(term, sep)) {
      auto values = parse_value_set(parts->second);
      if (!values) return std::unexpected(values.error());
      auto req = build_selector_requirement(parts->first, name, std::move(*values));
      if (!req) return std::unexpected(req.error());
      out.match_expressions.push_back(std::move(*req));
      return {};
    }
  }

  // The place in the table decides, not the place in the term. "a!~=b" has to meet "!~=" before
  // "~=", which would leave the key "a!". Likewise "a=x!=y" is split at "!=", and its key "a=x" is
  // refused.
  for (const auto& op : kTextOperators) {
    std::size_t at = term.find(op.token);
    if (at == std::string_view::npos) continue;
    std::string_view key = trim_white_space(term.substr(0, at));
    std::string_view value = trim_white_space(term.substr(at + op.token.size()));
    bool equality = op.token == "=" || op.token == "==";
    // Equality alone may have an empty value: "a=" goes on to become an In requirement with one
    // empty value.
    if (value.empty() && !equality) {
      return fail("term " + std::string(term) + " needs a value");
    }
    // In "a=1,a=2" the first term becomes a pair. The second must not overwrite it, so it becomes
    // an In requirement with "2", and both conditions have to hold.
    if (equality && !value.empty() && out.match_labels.find(key) == out.match_labels.end()) {
      if (auto ok = validate_label_key(key); !ok) return std::unexpected(ok.error());
      out.match_labels.emplace(std::string(key), std::string(value));
      return {};
    }
    auto req = build_selector_requirement(key, op.name, {std::string(value)});
    if (!req) return std::unexpected(req.error());
    out.match_expressions.push_back(std::move(*req));
    return {};
  }

  if (auto ok = validate_label_key(term); !ok) return std::unexpected(ok.error());
  out.match_expressions.push_back({std::string(term), SelectorOperator::Exists, {}, {}});
  return {};
}

void append_joined(std::string& out, const std::vector<std::string>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += values[i];
  }
}

}  // namespace

// Accepts an optional "-" followed by one or more digits, without a length limit: "-007" passes,
// while "", "-" and "+5" do not.
bool is_integer_text(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Compares the digits as text, so long numbers cannot overflow. Both arguments are expected to
// have passed is_integer_text. For "-12" against "-7" the signs agree, two digits against one give
// the magnitude 1, and the shared minus turns that into -1.
int compare_integer_texts(std::string_view a, std::string_view b) {
  auto split = [](std::string_view t) {
    bool negative = !t.empty() && t.front() == '-';
    if (negative) t.remove_prefix(1);
    std::size_t first = t.find_first_not_of('0');
    // With leading zeros gone, the longer text is the larger magnitude and equal lengths can be
    // compared character by character. Zero becomes the empty text.
    t = first == std::string_view::npos ? std::string_view{} : t.substr(first);
    // "-0" and "-000" are zero, not negative.
    return std::make_pair(negative && !t.empty(), t);
  };
  auto [a_neg, a_digits] = split(a);
  auto [b_neg, b_digits] = split(b);
  if (a_neg != b_neg) return a_neg ? -1 : 1;
  int magnitude = 0;
  if (a_digits.size() != b_digits.size()) {
    magnitude = a_digits.size() < b_digits.size() ? -1 : 1;
  } else {
    int c = a_digits.compare(b_digits);
    magnitude = c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return a_neg ? -magnitude : magnitude;
}

Result<void> validate_label_key(std::string_view key) {
  // The empty check has to precede front() and back(). The limit counts bytes, and "-", ".", "/"
  // and "_" may stand inside a key but not at either end.
  bool ok = !key.empty() && key.size() <= 128 && is_lower_or_digit(key.front()) &&
            is_lower_or_digit(key.back());
  for (std::size_t i = 0; ok && i < key.size(); ++i) {
    char c = key[i];
    ok = is_lower_or_digit(c) || c == '-' || c == '.' || c == '/' || c == '_';
  }
  if (!ok) return fail("invalid label key " + std::string(key));
  return {};
}

// Checks the operator, then the values, then the key, so when several are wrong the earliest of
// these gives the message.
Result<SelectorRequirement> build_selector_requirement(std::string_view key, std::string_view op,
                                                       std::vector<std::string> values) {
  SelectorRequirement req;
  auto parsed = enum_from_text<SelectorOperator>(op);
  if (!parsed) return fail("unknown operator " + std::string(op));
  req.op = *parsed;
  switch (req.op) {
    case SelectorOperator::In:
    case SelectorOperator::NotIn:
      if (values.empty()) return fail(operator_message(op, "needs at least one value"));
      req.values = std::move(values);
      break;
    case SelectorOperator::Glob:
    case SelectorOperator::NotGlob:
      if (values.empty()) return fail(operator_message(op, "needs at least one value"));
      for (const auto& v : values) {
        auto pattern = compile_glob_pattern(v);
        if (!pattern) return fail("glob " + v + ": " + pattern.error().message);
        // Glob texts are kept in the compiled patterns and `values` stays empty;
        // requirement_value_texts recovers them from each pattern's source.
        req.patterns.push_back(std::move(*pattern));
      }
      break;
    case SelectorOperator::Exists:
    case SelectorOperator::DoesNotExist:
      if (!values.empty()) return fail(operator_message(op, "takes no values"));
      break;
    case SelectorOperator::Gt:
    case SelectorOperator::Lt:
      // Checking the integer here lets matching compare against it without testing its text again.
      if (values.size() != 1 || !is_integer_text(values.front())) {
        return fail(operator_message(op, "needs exactly one integer value"));
      }
      req.values = std::move(values);
      break;
  }
  if (auto ok = validate_label_key(key); !ok) return std::unexpected(ok.error());
  req.key = std::string(key);
  return req;
}

Result<Selector> parse_selector_expression(std::string_view text) {
  Selector out;
  // Blank text is a selector without conditions, which matches every set of labels. Without this
  // return it would be split into one empty term and refused.
  if (trim_white_space(text).empty()) return out;
  auto terms = split_terms(text);
  if (!terms) return std::unexpected(terms.error());
  for (auto term : *terms) {
    if (auto ok = parse_term(term, out); !ok) return std::unexpected(ok.error());
  }
  return out;
}

namespace {
// The reader splits an equality term at the first "==" it finds, or else
// at the first "=": a value holding "==" or starting with "=" needs "==".
std::string_view equality_token(std::string_view value) {
  // Written with "=", the key k and the value "a==b" would give "k=a==b", which splits into "k=a"
  // and "b". "k==a==b" splits after k as intended.
  return value.find("==") != std::string_view::npos || value.starts_with('=') ? "==" : "=";
}

// Joins without quoting: the single value "a,b" gives "k in (a,b)", which reads as two values.
// Callers rely on reads_back to discard such a term.
std::string joined_set(std::string_view key, std::string_view separator,
                       const std::vector<std::string>& values) {
  std::string out(key);
  out += separator;
  out += '(';
  append_joined(out, values);
  out += ')';
  return out;
}

// Whether `term` is one term of a text (no comma outside parentheses,
// which close in order) that the reader, after the pairs `labels`, reads
// as `labels` with `pair` added, or as the requirement `wanted` alone.
bool reads_back(std::string_view term, const Labels& labels,
                const std::pair<std::string, std::string>* pair,
                const SelectorRequirement* wanted) {
  // Catches a comma inside a value: the pair a and "x,y" gives "a=x,y", which is two terms.
  auto terms = split_terms(term);
  if (!terms || terms->size() != 1) return false;
  Selector read;
  // The pairs are put in first because parse_term stores "k=v" as a pair or as a requirement
  // depending on whether k is already there.
  read.match_labels = labels;
  if (!parse_term(term, read)) return false;
  if (pair != nullptr) {
    if (!read.match_expressions.empty() || read.match_labels.size() != labels.size() + 1)
      return false;
    auto found = read.match_labels.find(pair->first);
    return found != read.match_labels.end() && found->second == pair->second;
  }
  // `wanted` must be set when `pair` is null. The number of pairs may not grow: "k=v" read as a
  // new pair matches the same labels as In with "v", but it is a different Selector.
  return read.match_labels.size() == labels.size() && read.match_expressions.size() == 1 &&
         read.match_expressions.front() == *wanted;
}

// The short term of a requirement, in the order of preference, that reads
// back as it after the selector's pairs; none when no term does.
std::optional<std::string> requirement_term(const SelectorRequirement& req, const Labels& labels) {
  std::vector<std::string> candidates;
  const std::string& key = req.key;
  switch (req.op) {
    case SelectorOperator::In:
      candidates.push_back(joined_set(key, " in ", req.values));
      // A single value the set cannot carry (empty, with a comma, ...)
      // reads back from an equality term when it is empty or its key is
      // already one of the pairs.
      if (req.values.size() == 1)
        candidates.push_back(key + std::string(equality_token(req.values.front())) +
                             req.values.front());
      break;
    case SelectorOperator::NotIn:
      // An empty single value ends up without a short term, since the reader refuses both "k!="
      // and "k notin ()".
      if (req.values.size() == 1) candidates.push_back(key + "!=" + req.values.front());
      candidates.push_back(joined_set(key, " notin ", req.values));
      break;
    case SelectorOperator::Exists:
      candidates.push_back(key);
      break;
    case SelectorOperator::DoesNotExist:
      candidates.push_back("!" + key);
      break;
    case SelectorOperator::Glob:
    case SelectorOperator::NotGlob:
      // Several patterns would be several terms, each of which must hold.
      if (req.patterns.size() == 1)
        candidates.push_back(key + (req.op == SelectorOperator::Glob ? "~=" : "!~=") +
                             req.patterns.front().source);
      break;
    case SelectorOperator::Gt:
    case SelectorOperator::Lt:
      candidates.push_back(key + (req.op == SelectorOperator::Gt ? ">" : "<") +
                           req.values.front());
      break;
  }
  for (auto& candidate : candidates)
    if (reads_back(candidate, labels, nullptr, &req)) return std::move(candidate);
  return std::nullopt;
}

// One term that cannot be written gives up the whole text, as the two forms are not mixed. A
// selector without conditions gives "", which reads back as such.
std::optional<std::string> short_form(const Selector& selector) {
  std::string out;
  auto next_term = [&] {
    if (!out.empty()) out += ',';
  };
  // Holds the pairs the reader will have stored by this point, so that a term is tested in the
  // state in which it will be read.
  Labels written;
  for (const auto& pair : selector.match_labels) {
    const auto& [key, value] = pair;
    std::string term = key + std::string(equality_token(value)) + value;
    const std::pair<std::string, std::string> wanted{key, value};
    if (!reads_back(term, written, &wanted, nullptr)) return std::nullopt;
    written.emplace(key, value);
    next_term();
    out += term;
  }
  // Requirements follow the pairs because "k=v" reads as a requirement only once k is stored;
  // placed earlier, it would itself become the pair.
  for (const auto& req : selector.match_expressions) {
    auto term = requirement_term(req, selector.match_labels);
    if (!term) return std::nullopt;
    next_term();
    out += *term;
  }
  return out;
}
}  // namespace

// The short form when its terms read back as the same selector, else the
// long form as JSON text (which a short text, never beginning with "{",
// cannot be).
std::string format_selector_expression(const Selector& selector) {
  if (auto text = short_form(selector)) return std::move(*text);
  return to_json_text(selector_to_json(selector));
}

// Reads the long form strictly: unknown fields are errors, since skipping a misspelt condition
// would leave a selector that matches more than was written. Strings are taken without trimming,
// so values that the short text cannot express can arrive here.
Result<Selector> parse_label_selector_value(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (!object) return fail("selector must be a table");
  Selector out;
  for (const auto& member : *object) {
    std::string_view name = member.key();
    if (name == "matchLabels") {
      const auto* labels = member.value().if_object();
      if (!labels) return fail("matchLabels must be a table");
      for (const auto& pair : *labels) {
        std::string_view key = pair.key();
        if (auto ok = validate_label_key(key); !ok) return std::unexpected(ok.error());
        const auto* text = pair.value().if_string();
        if (!text) return fail("matchLabels." + std::string(key) + " must be a string");
        out.match_labels.insert_or_assign(std::string(key), std::string(*text));
      }
    } else if (name == "matchExpressions") {
      const auto* list = member.value().if_array();
      if (!list) return fail("matchExpressions must be an array");
      for (const auto& element : *list) {
        const auto* expr = element.if_object();
        if (!expr) return fail("expression must be a table");
        for (const auto& field : *expr) {
          std::string_view f = field.key();
          if (f != "key" && f != "operator" && f != "values") {
            return fail("unknown expression field " + std::string(f));
          }
        }
        const auto* key = expr->if_contains("key");
        if (!key || !key->is_string()) return fail("expression needs key");
        const auto* op = expr->if_contains("operator");
        if (!op || !op->is_string()) return fail("expression needs operator");
        std::vector<std::string> values;
        // The field may be absent: Exists and DoesNotExist take no values, and
        // build_selector_requirement refuses the empty list for the other operators.
        if (const auto* vs = expr->if_contains("values")) {
          const auto* arr = vs->if_array();
          if (!arr) return fail("values must be an array");
          for (const auto& v : *arr) {
            // Integers become their decimal text, so Gt with 5 and with "5" mean the same; the
            // unsigned branch admits numbers above the signed 64-bit range. Fractions, booleans
            // and null are refused.
            if (const auto* s = v.if_string()) {
              values.emplace_back(*s);
            } else if (const auto* i = v.if_int64()) {
              values.push_back(std::to_string(*i));
            } else if (const auto* u = v.if_uint64()) {
              values.push_back(std::to_string(*u));
            } else {
              return fail("values must be strings");
            }
          }
        }
        auto req =
            build_selector_requirement(key->get_string(), op->get_string(), std::move(values));
        if (!req) return std::unexpected(req.error());
        out.match_expressions.push_back(std::move(*req));
      }
    } else {
      return fail("unknown selector field " + std::string(name));
    }
  }
  return out;
}

// Produces the shape that parse_label_selector_value reads. Empty parts are left out, so a
// selector without conditions becomes {}.
boost::json::object selector_to_json(const Selector& selector) {
  boost::json::object out;
  if (!selector.match_labels.empty()) {
    boost::json::object labels;
    for (const auto& [key, value] : selector.match_labels) labels.emplace(key, value);
    out.emplace("matchLabels", std::move(labels));
  }
  if (!selector.match_expressions.empty()) {
    boost::json::array exprs;
    for (const auto& req : selector.match_expressions) {
      boost::json::object e;
      e.emplace("key", req.key);
      e.emplace("operator", enum_text(req.op));
      auto texts = requirement_value_texts(req);
      if (!texts.empty()) {
        boost::json::array values;
        for (auto& t : texts) values.emplace_back(std::move(t));
        e.emplace("values", std::move(values));
      }
      exprs.emplace_back(std::move(e));
    }
    out.emplace("matchExpressions", std::move(exprs));
  }
  return out;
}

bool requirement_matches_labels(const SelectorRequirement& req, const Labels& labels) {
  auto it = labels.find(req.key);
  // Null stands for an absent label. The two lambdas below dereference it, so the cases that call
  // them test it first.
  const std::string* value = it == labels.end() ? nullptr : &it->second;
  const bool host_name = req.key == kHostNameLabel;
  auto any_equal = [&] {
    for (const auto& v : req.values) {
      if (values_equal(host_name, *value, v)) return true;
    }
    return false;
  };
  auto any_glob = [&] {
    for (const auto& p : req.patterns) {
      if (glob_matches(p, *value, host_name)) return true;
    }
    return false;
  };
  switch (req.op) {
    case SelectorOperator::In: return value && any_equal();
    // An absent label satisfies NotIn, and NotGlob below in the same way: NotIn with "prod" holds
    // for labels that lack the key.
    case SelectorOperator::NotIn: return !value || !any_equal();
    case SelectorOperator::Exists: return value != nullptr;
    case SelectorOperator::DoesNotExist: return value == nullptr;
    case SelectorOperator::Glob: return value && any_glob();
    case SelectorOperator::NotGlob: return !value || !any_glob();
    case SelectorOperator::Gt:
    case SelectorOperator::Lt: {
      // A label that is missing or not an integer satisfies neither Gt nor Lt. The label "10" does
      // satisfy Gt with "9", although plain text order would put "10" first.
      if (!value || !is_integer_text(*value) || req.values.size() != 1) return false;
      int c = compare_integer_texts(*value, req.values.front());
      return req.op == SelectorOperator::Gt ? c > 0 : c < 0;
    }
  }
  return false;
}

bool selector_matches_labels(const Selector& selector, const Labels& labels) {
  for (const auto& [key, expected] : selector.match_labels) {
    auto it = labels.find(key);
    if (it == labels.end() || !values_equal(key == kHostNameLabel, it->second, expected))
      return false;
  }
  for (const auto& req : selector.match_expressions) {
    if (!requirement_matches_labels(req, labels)) return false;
  }
  return true;
}

// Gives one uniform list by rewriting the pair a and "1" as In with "1", which matches the same
// labels. Pairs come first, and the entries are copies that do not depend on the selector.
std::vector<SelectorRequirement> selector_requirements(const Selector& selector) {
  std::vector<SelectorRequirement> out;
  out.reserve(selector.match_labels.size() + selector.match_expressions.size());
  for (const auto& [key, value] : selector.match_labels) {
    out.push_back({key, SelectorOperator::In, {value}, {}});
  }
  out.insert(out.end(), selector.match_expressions.begin(), selector.match_expressions.end());
  return out;
}

// The views point into the selector, which must outlive them unchanged. Keys are not made unique:
// the selector read from "a=1,a=2" gives "a" twice.
std::vector<std::string_view> selector_label_keys(const Selector& selector) {
  std::vector<std::string_view> out;
  out.reserve(selector.match_labels.size() + selector.match_expressions.size());
  for (const auto& [key, value] : selector.match_labels) out.push_back(key);
  for (const auto& req : selector.match_expressions) out.push_back(req.key);
  return out;
}

// Hides where build_selector_requirement put the texts, in the patterns for globs and in `values`
// otherwise, so that selector_to_json can treat the operators alike.
std::vector<std::string> requirement_value_texts(const SelectorRequirement& req) {
  switch (req.op) {
    case SelectorOperator::Glob:
    case SelectorOperator::NotGlob: {
      std::vector<std::string> out;
      out.reserve(req.patterns.size());
      for (const auto& p : req.patterns) out.push_back(p.source);
      return out;
    }
    case SelectorOperator::Exists:
    case SelectorOperator::DoesNotExist: return {};
    default: return req.values;
  }
}

}  // namespace td::core
