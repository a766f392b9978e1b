#pragma once
// The syntax tree of a Logstash pipeline text and the writer that turns a
// tree back into text. Strings and conditions keep their source form, so a
// parsed text written back keeps its quoting, escapes and conditions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace td::lscl {

enum class LsSectionKind { input, filter, output };

// "input", "filter" or "output".
std::string_view ls_section_keyword(LsSectionKind kind);

struct LsString {
  std::string raw;  // between the quotes, escapes unprocessed
  char quote = '"';

  friend bool operator==(const LsString&, const LsString&) = default;
};

struct LsValue;
struct LsAttribute;

struct LsPlugin {
  // A bare name, or a quoted one kept with its quotes and raw content.
  std::string name;
  std::vector<LsAttribute> attributes;  // in order; names may repeat
  std::vector<std::string> comments;    // written as comment lines before it
  std::size_t start = 0;                // offset of the name's first character

  friend bool operator==(const LsPlugin&, const LsPlugin&) = default;
};

struct LsBareword {
  std::string text;
  friend bool operator==(const LsBareword&, const LsBareword&) = default;
};

struct LsNumber {
  std::string text;  // as written, with its sign and fractional part
  friend bool operator==(const LsNumber&, const LsNumber&) = default;
};

struct LsArray {
  std::vector<LsValue> elements;
  friend bool operator==(const LsArray&, const LsArray&) = default;
};

struct LsHashEntry;

struct LsHash {
  std::vector<LsHashEntry> entries;  // in order
  friend bool operator==(const LsHash&, const LsHash&) = default;
};

using LsHashKey = std::variant<LsNumber, LsBareword, LsString>;

struct LsValue {
  std::variant<LsPlugin, LsBareword, LsString, LsNumber, LsArray, LsHash> node;
  friend bool operator==(const LsValue&, const LsValue&) = default;
};

struct LsAttribute {
  std::string name;  // without quotes
  LsValue value;
  std::size_t start = 0;  // offset of the name's first character

  friend bool operator==(const LsAttribute&, const LsAttribute&) = default;
};

struct LsHashEntry {
  LsHashKey key;
  LsValue value;
  friend bool operator==(const LsHashEntry&, const LsHashEntry&) = default;
};

struct LsItem;

struct LsClause {
  std::string condition;  // the condition's exact source text
  std::size_t start = 0;  // offset of the condition's first character
  std::vector<LsItem> items;

  friend bool operator==(const LsClause&, const LsClause&) = default;
};

struct LsBranch {
  std::vector<LsClause> clauses;  // the if clause, then each else-if clause
  // Absent without an else block; an else block without items is present
  // and empty.
  std::optional<std::vector<LsItem>> else_items;

  friend bool operator==(const LsBranch&, const LsBranch&) = default;
};

struct LsItem {
  std::variant<LsPlugin, LsBranch> node;
  friend bool operator==(const LsItem&, const LsItem&) = default;
};

struct LsSection {
  LsSectionKind kind = LsSectionKind::input;
  std::vector<LsItem> items;
  friend bool operator==(const LsSection&, const LsSection&) = default;
};

struct LsConfig {
  std::vector<std::string> comments;  // header comment lines
  std::vector<LsSection> sections;
  friend bool operator==(const LsConfig&, const LsConfig&) = default;
};

// The text as a double-quoted string literal; nothing when the text ends
// with a backslash, which no escape of the language can express there.
std::optional<std::string> quote_ls_text(std::string_view text);

// A double-quoted string whose value is the text; nothing when the text
// cannot be quoted.
std::optional<LsString> ls_string_from_text(std::string_view text);

// The string's value: the raw text, or with support_escapes the raw text
// with its known escapes replaced.
std::string ls_string_value(const LsString& string, bool support_escapes);

// A number or bareword key as written; a string key with its quotes.
std::string ls_hash_key_text(const LsHashKey& key);

// The value of the only attribute with that name; nothing when none or
// several have it.
const LsValue* find_unique_attribute(const LsPlugin& plugin, std::string_view name);

// Structural equality; plugins compare their offsets too, so two copies of
// one plugin at two places of a text differ.
bool ls_value_equal(const LsValue& a, const LsValue& b);

std::string write_ls_config(const LsConfig& config);
void write_ls_items(std::string& out, const std::vector<LsItem>& items, std::size_t depth);
void write_ls_plugin(std::string& out, const LsPlugin& plugin, std::size_t depth);
void write_ls_value(std::string& out, const LsValue& value, std::size_t depth);

}  // namespace td::lscl
