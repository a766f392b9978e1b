#include "td-core/yaml_read.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace td::core {

namespace json = boost::json;

namespace {

constexpr std::size_t kYamlMaxDepth = 128;
constexpr std::size_t kYamlMaxValues = 250'000;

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
    return from < s.size() &&
           std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(), pred);
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::size_t sign = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (all(sign, digit)) {
    errno = 0;
    if (s[0] == '-') {
      char* end = nullptr;
      const long long v = std::strtoll(s.c_str(), &end, 10);
      if (errno == 0) return json::value(static_cast<std::int64_t>(v));
    } else {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(s.c_str() + sign, &end, 10);
      if (errno == 0) {
        if (v <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
          return json::value(static_cast<std::int64_t>(v));
        return json::value(static_cast<std::uint64_t>(v));
      }
    }
    return std::nullopt;  // beyond 64 bits: a float below
  }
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
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size()) return json::value(v);
  }
  return json::value(s);
}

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
          out.insert_or_assign(entry.first.Scalar(), std::move(*v));
        }
        return json::value(std::move(out));
      }
    }
    return json::value(nullptr);
  }
};

}  // namespace

td::Result<YAML::Node, std::string> load_single_yaml_document(std::string_view text) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (documents.empty()) return YAML::Node();
  if (documents.size() > 1) {
    const YAML::Mark at = documents[1].Mark();
    if (at.is_null()) return std::unexpected(std::string("more than one document"));
    return std::unexpected(fmt::format("more than one document: another begins at line {} column {}",
                                       at.line + 1, at.column + 1));
  }
  return documents.front();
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
