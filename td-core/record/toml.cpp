/*
 * Reads scalar values out of toml++ nodes for the record reader, words what was found when a type
 * does not fit, and converts whole nodes to JSON. The read functions write through output
 * parameters and return true, or pass a message built from found() to the context and return its
 * result. Dates and times go through one shared text helper, so refusals, text fields and JSON
 * show the same spelling.
 */
#include "td-core/record/toml.hpp"

#include <sstream>

namespace td::core {

namespace msg = record_messages;

namespace {

// One of the casts succeeds for a date, time or date-time node; for other nodes the result is an
// empty string, so callers check the type first.
std::string date_time_text(const toml::node& node) {
  std::ostringstream os;
  if (const auto* dt = node.as_date_time()) {
    os << dt->get();
  } else if (const auto* d = node.as_date()) {
    os << d->get();
  } else if (const auto* t = node.as_time()) {
    os << t->get();
  }
  return os.str();
}

bool is_date_time(const toml::node& node) {
  return node.is_date_time() || node.is_date() || node.is_time();
}

}  // namespace

std::string TomlSource::found() const {
  switch (n_->type()) {
    case toml::node_type::string: return msg::found_string(n_->as_string()->get());
    case toml::node_type::integer: {
      auto i = n_->as_integer()->get();
      // Negating the smallest 64-bit integer would overflow, so one is added before negating and
      // again after the cast: -5 goes to -4, 4, then 5, and -9223372036854775808 gives
      // 9223372036854775808.
      return i < 0 ? msg::found_integer(true, static_cast<std::uint64_t>(-(i + 1)) + 1)
                   : msg::found_integer(false, static_cast<std::uint64_t>(i));
    }
    case toml::node_type::floating_point: return msg::found_float(n_->as_floating_point()->get());
    case toml::node_type::boolean: return msg::found_bool(n_->as_boolean()->get());
    case toml::node_type::array: return std::string(msg::kFoundSequence);
    case toml::node_type::table: return std::string(msg::kFoundMap);
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime `" + date_time_text(*n_) + "`";
    case toml::node_type::none: break;
  }
  return std::string(msg::kFoundNull);
}

bool TomlSource::read_bool(bool& out, ReadContext& ctx) const {
  const auto* b = n_->as_boolean();
  if (b == nullptr) return ctx.fail(msg::invalid_type(found(), "a boolean"));
  out = b->get();
  return true;
}

bool TomlSource::read_integer(std::int64_t min, std::uint64_t max, std::string_view expecting,
                              bool& negative, std::uint64_t& magnitude, ReadContext& ctx) const {
  const auto* i = n_->as_integer();
  if (i == nullptr) return ctx.fail(msg::invalid_type(found(), expecting));
  auto v = i->get();
  negative = v < 0;
  magnitude = negative ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  // The outputs are already set when the range is checked, so they are meaningful only if this
  // returns true. Sign and magnitude are kept apart so that one path covers limits from the int64
  // minimum up to the uint64 maximum.
  return record_detail::check_integer_range(min, max, expecting, negative, magnitude, ctx);
}

bool TomlSource::read_double(double& out, ReadContext& ctx) const {
  if (const auto* f = n_->as_floating_point()) {
    out = f->get();
    return true;
  }
  if (const auto* i = n_->as_integer()) {
    // A whole number such as 3 is accepted where a float is expected; integers beyond 2^53 may be
    // rounded.
    out = static_cast<double>(i->get());
    return true;
  }
  return ctx.fail(msg::invalid_type(found(), "f64"));
}

bool TomlSource::read_text(std::string& out, std::string_view expecting, ReadContext& ctx) const {
  if (const auto* s = n_->as_string()) {
    out = s->get();
    return true;
  }
  if (is_date_time(*n_)) {
    out = date_time_text(*n_);
    return true;
  }
  return ctx.fail(msg::invalid_type(found(), expecting));
}

bool TomlSource::read_json(boost::json::value& out, ReadContext&) const {
  // Every node type has a JSON form, so this has no refusal to report and leaves the context
  // unused.
  out = toml_to_json(*n_);
  return true;
}

boost::json::value toml_to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      boost::json::object object;
      const auto& table = *node.as_table();
      object.reserve(table.size());
      for (auto&& [key, value] : table) {
        auto k = key.str();
        object.emplace(boost::json::string_view(k.data(), k.size()), toml_to_json(value));
      }
      return object;
    }
    case toml::node_type::array: {
      boost::json::array array;
      const auto& a = *node.as_array();
      array.reserve(a.size());
      for (const auto& element : a) array.push_back(toml_to_json(element));
      return array;
    }
    case toml::node_type::string: {
      const auto& s = node.as_string()->get();
      return boost::json::value(boost::json::string_view(s.data(), s.size()));
    }
    case toml::node_type::integer: return boost::json::value(node.as_integer()->get());
    case toml::node_type::floating_point:
      return boost::json::value(node.as_floating_point()->get());
    case toml::node_type::boolean: return boost::json::value(node.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      auto text = date_time_text(node);
      return boost::json::value(boost::json::string_view(text.data(), text.size()));
    }
    case toml::node_type::none: break;
  }
  // Reached for a node without a type, which becomes JSON null.
  return nullptr;
}

}  // namespace td::core
