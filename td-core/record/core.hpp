/*
 * Converts described records from a source and back to JSON, choosing the conversion at compile
 * time from the type of the field. from_json sets up a ReadContext and calls read_value, which
 * recurses through records, optionals, lists, maps and unions; write_value and to_value go through
 * the same types for output. A reader that fails returns false with the error in the context and
 * may leave path entries behind, so callers stop at the first false; read_union, which goes on,
 * rewinds the path. The order of the type branches matters, since a type can satisfy more than one
 * test.
 */
#pragma once
// Reading and writing of described records (td-core/record/describe.hpp).
//
// The sources a record is read from (a JSON value, a TOML node, a query
// string) sit behind small adapter classes; the reading rules and refusal
// texts are the same for all of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/enum_text.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/messages.hpp"
#include "td-core/record/path.hpp"
#include "td-core/record/text_form.hpp"
#include "td-core/result.hpp"

namespace td::core {

// ---------------------------------------------------------------------------
// JSON value source

class JsonSource {
 public:
  // Keeps a pointer, so the JSON value has to outlive the source and the views it hands out.
  explicit JsonSource(const boost::json::value& v) : v_(&v) {}

  const boost::json::value& value() const { return *v_; }

  bool is_null() const { return v_->is_null(); }
  // The one entry of a table that stands for an enumeration value holds
  // null; an empty table counts too where ReadOptions::empty_table_is_unit.
  bool is_unit() const { return v_->is_null(); }
  // QuerySource has no such method; read_enum tests for it at compile time.
  bool is_empty_table() const {
    const auto* o = v_->if_object();
    return o != nullptr && o->empty();
  }
  std::optional<std::string_view> string() const {
    if (const auto* s = v_->if_string()) return std::string_view(s->data(), s->size());
    return std::nullopt;
  }
  bool is_array() const { return v_->is_array(); }
  // size() and at() expect an array and member_count() and each_member() an object, so callers ask
  // is_array() or is_object() first.
  std::size_t size() const { return v_->get_array().size(); }
  JsonSource at(std::size_t i) const { return JsonSource(v_->get_array()[i]); }
  bool is_object() const { return v_->is_object(); }
  std::size_t member_count() const { return v_->get_object().size(); }
  // False means the callback stopped the walk; an object without members gives true.
  template <class F>
  bool each_member(F&& f) const {
    for (const auto& kv : v_->get_object()) {
      auto k = kv.key();
      if (!f(std::string_view(k.data(), k.size()), JsonSource(kv.value()))) return false;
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
  const boost::json::value* v_;
};

// ---------------------------------------------------------------------------
// Generic reading

namespace record_detail {

// Chosen by width and sign rather than by type name, so two distinct 64-bit types such as long and
// long long get the same word in a refusal.
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1)
      return "i8";
    else if constexpr (sizeof(I) == 2)
      return "i16";
    else if constexpr (sizeof(I) == 4)
      return "i32";
    else
      return "i64";
  } else {
    if constexpr (sizeof(I) == 1)
      return "u8";
    else if constexpr (sizeof(I) == 2)
      return "u16";
    else if constexpr (sizeof(I) == 4)
      return "u32";
    else
      return "u64";
  }
}

std::string struct_expectation(std::string_view name);
bool check_integer_range(std::int64_t min, std::uint64_t max, std::string_view expecting,
                         bool negative, std::uint64_t magnitude, ReadContext& ctx);

// The index is passed as a constant type, so it converts to a plain number where needed. The fold
// visits the fields in declaration order and cannot stop early; callers that want to stop keep a
// flag and skip the rest.
template <class Desc, class F>
constexpr void for_each_field(const Desc& desc, F&& f) {
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    (f(std::integral_constant<std::size_t, Is>{}, std::get<Is>(desc.fields)), ...);
  }
  (std::make_index_sequence<Desc::size>{});
}

// The fields have different types, so a runtime index cannot pick one directly. The fold compares
// i with the positions in turn and stops at the match. The chain's own value says that a field was
// found, so the result of f is carried in r. An index outside the fields gives false.
template <class Desc, class F>
bool with_field(const Desc& desc, std::size_t i, F&& f) {
  return [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    bool r = false;
    (void)((i == Is ? (r = f(std::get<Is>(desc.fields)), true) : false) || ...);
    return r;
  }
  (std::make_index_sequence<Desc::size>{});
}

template <std::size_t N>
std::size_t find_name(const std::array<std::string_view, N>& names, std::string_view key) {
  // N, one past the last index, means that the name is unknown.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) return i;
  }
  return N;
}

// Declared ahead because the readers below and read_value call each other.
template <class T, class Src>
bool read_value(const Src& src, T& out, ReadContext& ctx, std::string_view expecting = {});

// A member's value; an optional member that refuses null reads a null as
// its value's type does, and fails.
template <class F, class M, class Src>
bool read_field(const F& f, const Src& src, M& out, ReadContext& ctx) {
  // Checked before the type's own reader, which might accept something other than text. A null for
  // an optional passes on to the rules below.
  if (f.text_only && !src.string() && !(is_optional<M>::value && src.is_null()))
    return ctx.fail(record_messages::invalid_type(src.found(), "a string"));
  if constexpr (is_optional<M>::value) {
    // The empty value is created so that the null meets the inner type's reader and gets its
    // message. Going straight to read_value would reset the optional and accept the null.
    if (f.refuses_null && src.is_null()) {
      out.emplace();
      return read_value(src, *out, ctx, f.expecting);
    }
  }
  return read_value(src, out, ctx, f.expecting);
}

// Reads the members of an object-like source. `iterate(visit)` calls
// visit(key, source) for each member in order and stops when it returns
// false.
template <class T, class Iterate>
bool read_members(Iterate&& iterate, T& out, ReadContext& ctx) {
  static constexpr auto desc = T::describe();
  constexpr std::size_t n = decltype(desc)::size;
  // One flag a field, used to refuse repeated keys and afterwards to find missing ones.
  std::array<bool, n> seen{};
  bool ok = iterate([&](std::string_view key, const auto& value) -> bool {
    std::size_t i = find_name(desc.names, key);
    if (i == n) {
      // A record that is not strict ignores unknown keys without looking at their values. In a
      // strict one the option decides whether the key also joins the error's path.
      if (desc.options.strict) {
        if (ctx.options().unknown_key_in_path) ctx.push_key(key);
        return ctx.fail(record_messages::unknown_field(key, desc.names));
      }
      return true;  // skipped unread
    }
    // Refused before the key is pushed, so the error's path ends at the record itself.
    if (seen[i]) return ctx.fail(record_messages::duplicate_field(desc.names[i]));
    seen[i] = true;
    ctx.push_key(key);
    bool r = with_field(desc, i, [&](const auto& f) {
      // The member keeps the value it had, yet it counts as seen, so a null also satisfies a
      // required field.
      if (f.null_is_default && value.is_null()) return true;
      return read_field(f, value, out.*f.member, ctx);
    });
    // After a failure the key stays on the path. This does no harm, since fail() has already
    // copied the path into the error.
    if (r) ctx.pop();
    return r;
  });
  if (!ok) return false;
  bool good = true;
  // The first missing field in declaration order is reported; `good` keeps later ones from
  // replacing that error. Optional and defaulted fields simply keep their initial values.
  for_each_field(desc, [&](auto i, const auto& f) {
    if (good && !seen[i] && f.presence == Presence::required) {
      good = ctx.fail(record_messages::missing_field(f.name));
    }
  });
  return good;
}

// Reads a record from an array by position: element i belongs to the i-th declared field. When the
// array ends early, a required field fails. An optional one fails too under ArrayEnd::defaulted,
// and otherwise keeps its initial value.
template <class T, class Src>
bool read_record_array(const Src& src, T& out, ReadContext& ctx) {
  static constexpr auto desc = T::describe();
  constexpr std::size_t n = decltype(desc)::size;
  std::size_t length = src.size();
  bool ok = true;
  for_each_field(desc, [&](auto i, const auto& f) {
    if (!ok) return;
    if (i < length) {
      const auto element = src.at(i);
      if (f.null_is_default && element.is_null()) return;
      ctx.push_index(i);
      ok = read_field(f, element, out.*f.member, ctx);
      if (ok) ctx.pop();
    } else if (f.presence == Presence::required ||
               (f.presence == Presence::optional &&
                ctx.options().array_end == ArrayEnd::defaulted)) {
      // Fields that may be left off can sit between the end and this one,
      // so the two counts differ.
      const std::size_t named = ctx.options().short_array == ShortArrayCount::first_missing
                                    ? static_cast<std::size_t>(i)
                                    : length;
      ok = ctx.fail(record_messages::invalid_length_struct(named, desc.name, n));
    }
  });
  // Surplus elements are looked at last, so a bad value among the first n is reported in
  // preference to the length.
  if (ok && length > n) {
    ok = ctx.fail(ctx.options().long_array_names_record
                      ? record_messages::invalid_length_struct(length, desc.name, n)
                      : record_messages::invalid_length_fewer(length));
  }
  return ok;
}

// Objects are matched by name and arrays by position, unless object_only rules arrays out. For
// other kinds the refusal names the record.
template <class T, class Src>
bool read_record(const Src& src, T& out, ReadContext& ctx) {
  if (src.is_object()) {
    return read_members<T>([&](auto&& visit) { return src.each_member(visit); }, out, ctx);
  }
  if (src.is_array() && !ctx.options().object_only) return read_record_array(src, out, ctx);
  return ctx.fail(
      record_messages::invalid_type(src.found(), struct_expectation(T::describe().name)));
}

template <class E, class Src>
bool read_enum(const Src& src, E& out, ReadContext& ctx) {
  static constexpr const auto& texts = EnumText<E>::texts;
  // Matching is exact, including case. The index becomes the enumerator, so the enum has to count
  // up from zero in the order of its texts.
  auto lookup = [&](std::string_view text) -> bool {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return ctx.fail(record_messages::unknown_variant(
        text, std::span<const std::string_view>(texts.data(), texts.size())));
  };
  if (auto s = src.string()) return lookup(*s);
  if (ctx.options().enum_text_only) {
    return ctx.fail(record_messages::invalid_type(src.found(), "a string"));
  }
  // The table form holds the name as its single key: {"served": null} reads like "served". With
  // {"served": 1} the name is found, but the value is refused as not being a unit, with the key in
  // the path. An unknown name is refused before the key is pushed.
  if (src.is_object()) {
    if (src.member_count() != 1) return ctx.fail(std::string(record_messages::kSingleKeyMap));
    return src.each_member([&](std::string_view key, const auto& value) -> bool {
      if (!lookup(key)) return false;
      if (value.is_unit()) return true;
      // A compile-time test, so sources without is_empty_table() still compile and skip this
      // option.
      if constexpr (requires { value.is_empty_table(); }) {
        if (ctx.options().empty_table_is_unit && value.is_empty_table()) return true;
      }
      ctx.push_key(key);
      return ctx.fail(record_messages::invalid_type(value.found(), "unit"));
    });
  }
  return ctx.fail(record_messages::invalid_type(src.found(), "string or map"));
}

// Tries the alternatives in declaration order and keeps the first that reads. Order therefore
// decides between overlapping types: with double before an integer type, a JSON 3 becomes a
// double, as read_double accepts integers.
template <class V, class Src>
bool read_union(const Src& src, V& out, ReadContext& ctx) {
  const std::size_t depth = ctx.depth();
  bool matched = [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    auto attempt = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) -> bool {
      // A fresh candidate for an attempt leaves `out` untouched by a failed one.
      std::variant_alternative_t<I, V> candidate{};
      if (read_value(src, candidate, ctx)) {
        out.template emplace<I>(std::move(candidate));
        return true;
      }
      // Drops the path entries the failed attempt left, so the next one starts at the union's own
      // depth.
      ctx.rewind(depth);
      return false;
    };
    return (attempt(std::integral_constant<std::size_t, Is>{}) || ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
  if (matched) return true;
  // Replaces the error of the last attempt with one that names the union.
  return ctx.fail(record_messages::no_matching_variant(UntaggedName<V>::name));
}

template <class T, class Src>
bool read_value(const Src& src, T& out, ReadContext& ctx, std::string_view expecting) {
  if constexpr (Record<T>) {
    return read_record(src, out, ctx);
  } else if constexpr (is_optional<T>::value) {
    if (src.is_null()) {
      out.reset();
      return true;
    }
    // Engaged before the inner read, so after a failure the optional holds a partly read value;
    // from_json and from_query discard the whole result then.
    out.emplace();
    return read_value(src, *out, ctx, expecting);
  } else if constexpr (is_tristate<T>::value) {
    // Reached when the key was there, even with a null value, which is how a null differs from an
    // absent key.
    out.present = true;
    return read_value(src, out.value, ctx, expecting);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Has to precede the integer branch, because bool is an integral type too.
    return src.read_bool(out, ctx);
  } else if constexpr (std::is_integral_v<T>) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    // The limits of T go to the source, which does the range check, so the casts below cannot lose
    // digits.
    if (!src.read_integer(static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                          static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                          expecting.empty() ? integer_name<T>() : expecting, negative, magnitude,
                          ctx)) {
      return false;
    }
    // Magnitude 3 becomes -(2) - 1 = -3. Subtracting 1 first lets 2^63, the magnitude of the
    // smallest int64, fit into a signed number. A negative result with magnitude 0 is not expected
    // here.
    out = negative ? static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1)
                   : static_cast<T>(magnitude);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (!src.read_double(d, ctx)) return false;
    out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return src.read_text(out, expecting.empty() ? std::string_view("a string") : expecting, ctx);
  } else if constexpr (TextEnum<T>) {
    return read_enum(src, out, ctx);
  } else if constexpr (HasTextForm<T>) {
    std::string_view wanted =
        expecting.empty() ? std::string_view(TextForm<T>::expecting) : expecting;
    // Declared outside the branch because the view may refer to it until parsing is done.
    std::string text;
    std::string_view view;
    if (auto s = src.string()) {
      view = *s;
    } else {
      if (!src.read_text(text, wanted, ctx)) return false;
      view = text;
    }
    // A form with read() supplies its own error message; one with just parse() gets the general
    // text, which quotes the input and says what was wanted.
    if constexpr (requires { TextForm<T>::read(view); }) {
      auto read = TextForm<T>::read(view);
      if (!read) return ctx.fail(std::move(read.error().message));
      out = std::move(*read);
    } else {
      auto parsed = TextForm<T>::parse(view);
      if (!parsed)
        return ctx.fail(
            record_messages::invalid_value(record_messages::found_string(view), wanted));
      out = std::move(*parsed);
    }
    return true;
  } else if constexpr (HasValueForm<T>) {
    auto apply = [&](const boost::json::value& v) -> bool {
      auto read = ValueForm<T>::read(v);
      if (!read) return ctx.fail(std::move(read.error().message));
      out = std::move(*read);
      return true;
    };
    // A JSON source lends its value without a copy; other sources build one first.
    if constexpr (requires { src.value(); }) {
      return apply(src.value());
    } else {
      boost::json::value v;
      if (!src.read_json(v, ctx)) return false;
      return apply(v);
    }
  } else if constexpr (is_vector<T>::value) {
    if (!src.is_array()) return ctx.fail(record_messages::invalid_type(src.found(), "a sequence"));
    std::size_t n = src.size();
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Created anew in the loop, so members missing from one element do not inherit values from
      // the previous one.
      typename T::value_type element{};
      ctx.push_index(i);
      // Leaves the index on the path and the elements read so far in `out`.
      if (!read_value(src.at(i), element, ctx)) return false;
      ctx.pop();
      out.push_back(std::move(element));
    }
    return true;
  } else if constexpr (is_string_map<T>::value) {
    if (!src.is_object()) return ctx.fail(record_messages::invalid_type(src.found(), "a map"));
    out.clear();
    return src.each_member([&](std::string_view key, const auto& value) -> bool {
      typename T::mapped_type element{};
      ctx.push_key(key);
      if (!read_value(value, element, ctx)) return false;
      ctx.pop();
      // A repeated key keeps the last value, unlike a record, which refuses duplicates.
      out.insert_or_assign(std::string(key), std::move(element));
      return true;
    });
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return src.read_json(out, ctx);
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    if (!src.is_object()) return ctx.fail(record_messages::invalid_type(src.found(), "a map"));
    boost::json::value v;
    // The kind was checked above, so the value read is expected to hold an object.
    if (!src.read_json(v, ctx)) return false;
    out = std::move(v.get_object());
    return true;
  } else if constexpr (UntaggedUnion<T>) {
    return read_union(src, out, ctx);
  } else {
    // The condition depends on T, so it fires when an unsupported type is used and not when the
    // template is merely parsed.
    static_assert(sizeof(T) == 0, "no record reading for this field type");
    return false;
  }
}

// ---------------------------------------------------------------------------
// Generic writing

template <class M>
bool is_empty_value(const M& m) {
  // Looks through the wrappers: an optional holding "" counts as empty. Numbers and booleans have
  // no empty state, so 0 and false do not.
  if constexpr (is_tristate<M>::value) {
    return is_empty_value(m.value);
  } else if constexpr (is_optional<M>::value) {
    return !m.has_value() || is_empty_value(*m);
  } else if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return false;
  }
}

// Value-initialised: unset, empty, false, zero or the first enumerator.
template <class M>
bool is_default_value(const M& m) {
  // Does not look inside an optional: one holding "" or 0 is set and thus not default. This is the
  // difference from is_empty_value.
  if constexpr (is_tristate<M>::value) {
    return !m.present;
  } else if constexpr (is_optional<M>::value) {
    return !m.has_value();
  } else if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>) {
    return m == M{};
  } else {
    return false;
  }
}

// Decides whether a field is left out of the output. write_value and to_value both ask it, which
// keeps the text and value forms in step.
template <class Desc, class F, class M>
bool omitted(const Desc& desc, const F& f, const M& m) {
  if constexpr (is_tristate<M>::value) {
    if (!m.present) return true;  // an absent key has no written form
  }
  Omit mode = f.omit;
  // A field without its own rule takes the record's. After this line the mode is a concrete one,
  // and the first case below just completes the switch.
  if (mode == Omit::record_default) mode = desc.options.omit_absent ? Omit::absent : Omit::never;
  switch (mode) {
    case Omit::record_default:
    case Omit::never: return false;
    case Omit::absent:
      // A member that is not an optional cannot be absent here and is written.
      if constexpr (is_optional<M>::value) return !m.has_value();
      return false;
    case Omit::empty: return is_empty_value(m);
    case Omit::default_value: return is_default_value(m);
    case Omit::unset_or_zero:
      if constexpr (is_optional<M>::value) {
        // Zero counts as unset for numbers, and false for booleans. An optional text is left out
        // when unset but written when it holds "".
        if constexpr (std::is_arithmetic_v<typename M::value_type>)
          return !m.has_value() || *m == typename M::value_type{};
        return !m.has_value();
      } else if constexpr (std::is_arithmetic_v<M>) {
        return m == M{};
      } else {
        return false;
      }
  }
  return false;
}

// Appends to `out` without clearing it, so nested values build up in one string. The branches pair
// with those of read_value.
template <class T>
void write_value(std::string& out, const T& v) {
  if constexpr (Record<T>) {
    static constexpr auto desc = T::describe();
    out += '{';
    // The comma goes in front of a member once another has been written. A test on the field's
    // index would fail when the first fields are omitted.
    bool first = true;
    for_each_field(desc, [&](auto, const auto& f) {
      const auto& m = v.*f.member;
      if (omitted(desc, f, m)) return;
      if (!first) out += ',';
      first = false;
      append_json_string(out, f.name);
      out += ':';
      write_value(out, m);
    });
    out += '}';
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      write_value(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (is_tristate<T>::value) {
    write_value(out, v.value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    // Widened to 64 bits with the sign kept, so small types such as int8 are written as numbers
    // and not as characters.
    if constexpr (std::is_signed_v<T>) {
      append_json(out, boost::json::value(static_cast<std::int64_t>(v)));
    } else {
      append_json(out, boost::json::value(static_cast<std::uint64_t>(v)));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    append_json_double(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_json_string(out, v);
  } else if constexpr (TextEnum<T>) {
    append_json_string(out, enum_text(v));
  } else if constexpr (HasTextForm<T>) {
    append_json_string(out, TextForm<T>::format(v));
  } else if constexpr (HasValueForm<T>) {
    append_json(out, ValueForm<T>::write(v));
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out += ',';
      first = false;
      // The cast turns the proxy a vector<bool> may yield into a real element, so T is deduced as
      // the element type.
      write_value(out, static_cast<const typename T::value_type&>(element));
    }
    out += ']';
  } else if constexpr (is_string_map<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, element] : v) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, key);
      out += ':';
      write_value(out, element);
    }
    out += '}';
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    append_json(out, v);
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    append_json(out, boost::json::value(v));
  } else if constexpr (UntaggedUnion<T>) {
    // Writes the bare alternative with no tag, so reading it back relies on the order in which
    // read_union tries them.
    std::visit([&](const auto& alternative) { write_value(out, alternative); }, v);
  } else {
    static_assert(sizeof(T) == 0, "no record writing for this field type");
  }
}

// Builds a JSON value by the same rules as write_value. A new field type needs a branch in both
// and in read_value.
template <class T>
boost::json::value to_value(const T& v) {
  if constexpr (Record<T>) {
    static constexpr auto desc = T::describe();
    boost::json::object object;
    // An upper bound, since omitted fields are not added.
    object.reserve(decltype(desc)::size);
    for_each_field(desc, [&](auto, const auto& f) {
      const auto& m = v.*f.member;
      if (omitted(desc, f, m)) return;
      object.emplace(boost::json::string_view(f.name.data(), f.name.size()), to_value(m));
    });
    return object;
  } else if constexpr (is_optional<T>::value) {
    return v ? to_value(*v) : boost::json::value(nullptr);
  } else if constexpr (is_tristate<T>::value) {
    return to_value(v.value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      return boost::json::value(static_cast<std::int64_t>(v));
    else
      return boost::json::value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return boost::json::value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::value(boost::json::string_view(v.data(), v.size()));
  } else if constexpr (TextEnum<T>) {
    auto text = enum_text(v);
    return boost::json::value(boost::json::string_view(text.data(), text.size()));
  } else if constexpr (HasTextForm<T>) {
    auto text = TextForm<T>::format(v);
    return boost::json::value(boost::json::string_view(text.data(), text.size()));
  } else if constexpr (HasValueForm<T>) {
    return boost::json::value(ValueForm<T>::write(v));
  } else if constexpr (is_vector<T>::value) {
    boost::json::array array;
    array.reserve(v.size());
    for (const auto& element : v)
      array.push_back(to_value(static_cast<const typename T::value_type&>(element)));
    return array;
  } else if constexpr (is_string_map<T>::value) {
    boost::json::object object;
    object.reserve(v.size());
    for (const auto& [key, element] : v) {
      object.emplace(boost::json::string_view(key.data(), key.size()), to_value(element));
    }
    return object;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v;
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    return boost::json::value(v);
  } else if constexpr (UntaggedUnion<T>) {
    return std::visit([](const auto& alternative) { return to_value(alternative); }, v);
  } else {
    static_assert(sizeof(T) == 0, "no record writing for this field type");
  }
}

}  // namespace record_detail

// ---------------------------------------------------------------------------
// Entry points

// Reads T (a record or any field type) from a parsed JSON value.
template <class T>
td::Result<T, ReadError> from_json(const boost::json::value& value, ReadOptions options) {
  // Starts value-initialised, which supplies the defaults of fields not given. A partly filled
  // result is dropped when reading fails.
  T out{};
  ReadContext ctx(options);
  if (record_detail::read_value(JsonSource(value), out, ctx)) return out;
  return std::unexpected(ctx.take_error());
}
template <class T>
td::Result<T, ReadError> from_json(const boost::json::value& value) {
  return from_json<T>(value, ReadOptions{});
}

// Appends the compact JSON text of `value`.
template <class T>
void write_json(std::string& out, const T& value) {
  record_detail::write_value(out, value);
}

template <class T>
std::string to_json(const T& value) {
  std::string out;
  record_detail::write_value(out, value);
  return out;
}

template <class T>
boost::json::value to_json_value(const T& value) {
  return record_detail::to_value(value);
}

}  // namespace td::core
