#pragma once
// TOML nodes as a record source.
//
// Tables are read in their own order, which for toml++ is ascending byte
// order of the keys, so the first unknown or failing key is the first in
// that order. A TOML date, time or date-time is taken as its TOML text
// where text is expected; JSON value fields take the node converted to
// JSON (tables in key order, date-times as their text).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "td-core/record/core.hpp"
#include "td-core/result.hpp"
#include "td-core/toml_library.hpp"

namespace td::core {

class TomlSource {
 public:
  explicit TomlSource(const toml::node& node) : n_(&node) {}

  bool is_null() const { return false; }
  // The one entry of a table that stands for an enumeration value holds an
  // empty table.
  bool is_unit() const {
    const auto* t = n_->as_table();
    return t != nullptr && t->empty();
  }
  std::optional<std::string_view> string() const {
    if (const auto* s = n_->as_string()) return std::string_view(s->get());
    return std::nullopt;
  }
  bool is_array() const { return n_->is_array(); }
  std::size_t size() const { return n_->as_array()->size(); }
  TomlSource at(std::size_t i) const { return TomlSource(*n_->as_array()->get(i)); }
  bool is_object() const { return n_->is_table(); }
  std::size_t member_count() const { return n_->as_table()->size(); }
  template <class F>
  bool each_member(F&& f) const {
    for (auto&& [key, value] : *n_->as_table()) {
      if (!f(key.str(), TomlSource(value))) return false;
    }
    return true;
  }

  std::string found() const;
  bool read_bool(bool& out, ReadContext& ctx) const;
  bool read_integer(std::int64_t min, std::uint64_t max, std::string_view expecting, bool& negative,
                    std::uint64_t& magnitude, ReadContext& ctx) const;
  bool read_double(double& out, ReadContext& ctx) const;
  bool read_text(std::string& out, std::string_view expecting, ReadContext& ctx) const;
  bool read_json(boost::json::value& out, ReadContext& ctx) const;

 private:
  const toml::node* n_;
};

// A TOML node as a JSON value: tables become objects (in the table's
// order), date-times strings of their TOML text.
boost::json::value toml_to_json(const toml::node& node);

// Reads T (a record or any field type) from a TOML node, usually the root
// table of a document.
template <class T>
td::Result<T, ReadError> from_toml(const toml::node& node) {
  T out{};
  ReadContext ctx;
  if (record_detail::read_value(TomlSource(node), out, ctx)) return out;
  return std::unexpected(ctx.take_error());
}

}  // namespace td::core
