/*
 * Reads one YAML text into a Boost.JSON value and reports the library's parse errors as messages
 * instead of letting them escape. The text is parsed twice: DocumentStarts first follows the
 * parser's events just far enough to see whether a second document begins, and YAML::Load then
 * builds the node tree. YamlConverter walks that tree, with scalar_value choosing a type for each
 * scalar from its spelling. The limits on depth and values apply during this walk, once the
 * library has built the tree.
 */
#include "td-core/yaml_read.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace td::core {

namespace json = boost::json;

namespace {

// The root has depth 0, so a node at depth 128 still converts and one at 129 is refused.
constexpr std::size_t kYamlMaxDepth = 128;
// Containers count as well as scalars, and an aliased node counts again at each use. The 250,001st
// value is refused.
constexpr std::size_t kYamlMaxValues = 250'000;

// Types a plain scalar by its exact spelling and returns nullopt for the rest: floats, integers
// beyond 64 bits and text, which scalar_value sorts out. The word lists are case-sensitive, so
// `tRUE` stays a string.
std::optional<json::value> core_schema_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL")
    return json::value(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return json::value(true);
  if (s == "false" || s == "False" || s == "FALSE") return json::value(false);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return json::value(std::numeric_limits<double>::infinity());
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF")
    return json::value(-std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return json::value(std::numeric_limits<double>::quiet_NaN());
  const auto all = [&](std::size_t from, auto pred) {
    // An empty remainder fails, so a lone `+` or a bare `0x` is not taken for a number.
    return from < s.size() &&
           std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(), pred);
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::size_t sign = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // The base is fixed at 10, so a leading zero does not mean octal: `010` is 10.
  if (all(sign, digit)) {
    // strtoll and strtoull set errno on overflow but do not clear it on success, so an old value
    // has to be reset first.
    errno = 0;
    if (s[0] == '-') {
      char* end = nullptr;
      const long long v = std::strtoll(s.c_str(), &end, 10);
      if (errno == 0) return json::value(static_cast<std::int64_t>(v));
    } else {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(s.c_str() + sign, &end, 10);
      if (errno == 0) {
        // Unsigned storage is for values above the signed maximum: 9223372036854775807 is an
        // int64, 9223372036854775808 a uint64.
        if (v <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
          return json::value(static_cast<std::int64_t>(v));
        return json::value(static_cast<std::uint64_t>(v));
      }
    }
    return std::nullopt;  // beyond 64 bits: a float below
  }
  // A hexadecimal number too large for 64 bits falls through to nullopt and ends as a string,
  // since `x` does not fit the float shape in scalar_value.
  if (s.starts_with("0x") &&
      all(2, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str() + 2, nullptr, 16);
    if (errno == 0) return json::value(static_cast<std::uint64_t>(v));
  }
  if (s.starts_with("0o") && all(2, [](char c) { return c >= '0' && c <= '7'; })) {
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str() + 2, nullptr, 8);
    if (errno == 0) return json::value(static_cast<std::uint64_t>(v));
  }
  return std::nullopt;
}

json::value scalar_value(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  const std::string& tag = node.Tag();
  if (tag != "?") return json::value(s);  // quoted or explicitly tagged: a string
  if (auto typed = core_schema_scalar(s)) {
    // Hexadecimal and octal results arrive unsigned whatever their size. `0x10` becomes the int64
    // 16 here, the same kind that a plain `16` gets.
    if (typed->is_uint64() &&
        typed->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return json::value(static_cast<std::int64_t>(typed->get_uint64()));
    return *typed;
  }
  // A float: digits with a point or an exponent, nothing else.
  const bool numeric_shape = !s.empty() &&
                             s.find_first_not_of("0123456789+-.eE") == std::string::npos &&
                             s.find_first_of("0123456789") != std::string::npos;
  if (numeric_shape) {
    char* end = nullptr;
    // strtod must use up the whole text. The date 2024-01-31 has the right characters, but strtod
    // stops after 2024, so it stays a string; `1e3` becomes 1000.0.
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size()) return json::value(v);
  }
  return json::value(s);
}

// One instance serves one text, because `values` runs on through the whole recursion.
struct YamlConverter {
  std::size_t values = 0;

  td::Result<json::value, std::string> convert(const YAML::Node& node, std::size_t depth) {
    if (depth > kYamlMaxDepth)
      return std::unexpected(fmt::format("nesting deeper than {}", kYamlMaxDepth));
    if (++values > kYamlMaxValues)
      return std::unexpected(fmt::format("more than {} values (aliases expanded)", kYamlMaxValues));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return json::value(nullptr);
      case YAML::NodeType::Scalar: return scalar_value(node);
      case YAML::NodeType::Sequence: {
        json::array out;
        for (const auto& item : node) {
          auto v = convert(item, depth + 1);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return json::value(std::move(out));
      }
      case YAML::NodeType::Map: {
        json::object out;
        for (const auto& entry : node) {
          if (!entry.first.IsScalar()) continue;  // only text keys are looked up
          auto v = convert(entry.second, depth + 1);
          if (!v) return v;
          // A repeated key keeps its first position and takes the last value.
          out.insert_or_assign(entry.first.Scalar(), std::move(*v));
        }
        return json::value(std::move(out));
      }
    }
    return json::value(nullptr);
  }
};

// Where a text's documents begin, read up to the first node of the second
// one, where it stops the reading (by throwing Second).
class DocumentStarts final : public YAML::EventHandler {
 public:
  // Not derived from YAML::Exception, so a deliberate stop is told apart from a parse error.
  struct Second {};

  std::size_t documents = 0;
  YAML::Mark first = YAML::Mark::null_mark();
  YAML::Mark second = YAML::Mark::null_mark();
  YAML::Mark second_node = YAML::Mark::null_mark();

  void OnDocumentStart(const YAML::Mark& mark) override {
    (++documents == 1 ? first : second) = mark;
  }
  // Ends the reading if the second document closes without a node event; second_node then stays
  // null.
  void OnDocumentEnd() override {
    if (documents > 1) throw Second{};
  }
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string&) override {
    node(mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    node(mark);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    node(mark);
  }
  void OnMapEnd() override {}

 private:
  void node(const YAML::Mark& mark) {
    if (documents < 2) return;
    second_node = mark;
    throw Second{};
  }
};

}  // namespace

td::Result<YAML::Node, std::string> load_single_yaml_document(std::string_view text) {
  const std::string input(text);
  // Declared outside the try block so that the marks survive the unwinding when Second is thrown.
  DocumentStarts starts;
  try {
    std::istringstream in(input);
    YAML::Parser parser(in);
    // No more than two documents are read: the library's reader of a
    // text's documents reads one empty document after another, for ever,
    // at a character it can neither take nor refuse.
    if (parser.HandleNextDocument(starts)) (void)parser.HandleNextDocument(starts);
  } catch (const DocumentStarts::Second&) {
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (starts.documents == 0) return YAML::Node();
  if (starts.documents > 1) {
    // A second document where the first began: the reader took nothing.
    if (starts.second.pos == starts.first.pos)
      return std::unexpected(fmt::format("unexpected character at line {} column {}",
                                         starts.second.line + 1, starts.second.column + 1));
    // Marks count from 0, the messages from 1.
    const YAML::Mark& at = starts.second_node;
    if (at.is_null()) return std::unexpected(std::string("more than one document"));
    return std::unexpected(fmt::format("more than one document: another begins at line {} column {}",
                                       at.line + 1, at.column + 1));
  }
  try {
    // Load builds just the first document, which is why the check for a second one has to come
    // before it.
    return YAML::Load(input);
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

td::Result<json::value, std::string> read_yaml_value(std::string_view text) {
  auto root = load_single_yaml_document(text);
  if (!root) return std::unexpected(std::move(root.error()));
  try {
    return YamlConverter{}.convert(*root, 0);
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace td::core
