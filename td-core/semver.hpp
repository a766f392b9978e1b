#pragma once
// Semantic versions (major.minor.patch[-pre][+build]) and version
// requirements such as ">=1.2, <2" or "~8.1".

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"

namespace td::core {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // identifiers after "-", without the dots
  std::vector<std::string> build;  // identifiers after "+", without the dots

  // The written form: "1.2.3-rc.1+b7".
  std::string to_string() const;

  friend bool operator==(const Version&, const Version&) = default;
  // Precedence first; versions of equal precedence are then ordered by their
  // build identifiers (bytewise), so that the order agrees with ==.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// Precedence of Semantic Versioning 2.0.0: numbers, then pre-release
// identifiers (a release ranks above its pre-releases; numeric identifiers
// compare as numbers and below alphanumeric ones; a longer list wins a tie).
// Build metadata is ignored.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// A full version, nothing around it: "9.5.6", "1.0.0-alpha.1+exp.sha.5114f85".
// Numbers and numeric pre-release identifiers take no leading zeros.
// Messages: "empty string, expected a semantic version",
// "unexpected end of input while parsing minor version number",
// "invalid leading zero in major version number",
// "unexpected character "v" while parsing major version number",
// "unexpected character "x" after patch version number",
// "empty identifier segment in pre-release identifier", ...
Result<Version> parse_version(std::string_view text);

enum class VersionOp {
  Exact,      // "=1.2.3"; also "1.2.*" and "1.*" (a wildcard leaves the rest open)
  Greater,    // ">1.2.3"
  GreaterEq,  // ">=1.2.3"
  Less,       // "<1.2.3"
  LessEq,     // "<=1.2.3"
  Tilde,      // "~1.2.3": patch updates only (or minor ones for "~1")
  Caret,      // "^1.2.3" or a bare "1.2.3": updates that keep the leftmost non-zero number
};

struct VersionComparator {
  VersionOp op = VersionOp::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;  // absent when not written (or a wildcard)
  std::optional<std::uint64_t> patch;
  std::vector<std::string> pre;  // only with all three numbers

  friend bool operator==(const VersionComparator&, const VersionComparator&) = default;
};

// Comparators that must all hold; none for "*", which every release matches.
struct VersionReq {
  std::vector<VersionComparator> comparators;

  // A pre-release version matches only when some comparator names the same
  // major.minor.patch with a pre-release of its own, so ">=1.2" never picks
  // up 2.0.0-rc.1.
  bool matches(const Version& version) const;

  friend bool operator==(const VersionReq&, const VersionReq&) = default;
};

// Comparators joined by commas, each an optional operator (=, >, >=, <, <=,
// ~, ^; caret when none) and a version whose minor and patch numbers may be
// left out or written as a wildcard (*, x or X); a lone "*" matches any
// release. Spaces around comparators, commas and after operators are
// ignored. A pre-release is allowed after a full major.minor.patch; build
// metadata is read and ignored.
// Messages as parse_version's, and: "empty string, expected a version
// requirement", "expected comma after minor version number, found "<"",
// "unexpected character "3" after wildcard",
// "a wildcard major version must be the whole requirement".
Result<VersionReq> parse_version_req(std::string_view text);

// Versions as agents report them: white space around and leading "v"s are
// dropped, and a version with one or two numbers is completed with zeros
// ("v1.2" is 1.2.0, "8.1-rc2" is 8.1.0-rc2). None when it still is not a
// semantic version ("1.2.3.4", "V1.2", "01.2", "").
std::optional<Version> parse_lenient_version(std::string_view text);

}  // namespace td::core
