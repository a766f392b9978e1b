#pragma once
// Records described once, read and written by generic code.
//
// A record is a plain struct with a static describe() that lists its fields
// in declaration order:
//
//   struct LocalLogin {
//     std::string username;
//     std::string password;
//     std::optional<std::string> otp;
//     bool remember = false;
//     static constexpr auto describe() {
//       return record<LocalLogin>("LocalLogin", {.strict = true},
//           field("username", &LocalLogin::username),
//           field("password", &LocalLogin::password),
//           field("otp", &LocalLogin::otp),                   // optional
//           field("remember", &LocalLogin::remember).defaulted());
//     }
//   };
//
// Presence: a std::optional member is optional (absent or null leaves it
// unset), any other member is required unless marked defaulted() (absent
// keeps the value the struct starts with) or defaulted_or_null() (absent
// or null keeps it). In the array form the elements of defaulted members
// may be missing at its end; those of optional members must be there
// (null allowed), unless the family the record is read in lets them end
// the array too (ReadOptions::array_end). An optional member that may be
// left off whatever the family is marked defaulted(); one that may be left
// off but not given as null is marked not_null().
// Defaults are the members' initialisers: reading starts from T{}. An
// optional member marked required() needs its key (and its element) but
// takes null as unset.
// A Tristate member tells an absent key, null and a value apart; it is
// defaulted (absent) and left out of the written form while absent.
//
// Field types: bool, integers (range-checked, named u32/i64/...), double,
// std::string, closed enumerations (EnumText), std::optional, std::vector,
// std::map<std::string, V> (written in ascending key order),
// boost::json::value (any value, kept unchanged), boost::json::object,
// nested records, untagged unions (std::variant with an UntaggedName),
// types with a TextForm (read and written as a string) and types with a
// ValueForm (read from and written as a whole JSON value by their own
// reader, like label selectors: td-core/record/selector_form.hpp).
//
// This header holds what a record's own header needs: the description, the
// customisation points with the reading state that custom readers report
// through, and the declarations of the entry points (for `extern template`).
// Files that read or write records include td-core/record/core.hpp, which
// holds the machinery.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "td-core/enum_text.hpp"
#include "td-core/record/path.hpp"
#include "td-core/record/text_form.hpp"
#include "td-core/result.hpp"

namespace td::core {

// ---------------------------------------------------------------------------
// Customisation points

// Types read from a string and written as one: TextForm (record/text_form.hpp).
template <class T>
concept HasTextForm = requires(std::string_view s, const T& v) {
  { TextForm<T>::expecting } -> std::convertible_to<std::string_view>;
  { TextForm<T>::parse(s) } -> std::convertible_to<std::optional<T>>;
  { TextForm<T>::format(v) } -> std::convertible_to<std::string>;
};

// Types read from a whole value by a reader of their own, whose failure
// message becomes the refusal text at the field's path, and written as a
// JSON value:
//   template <> struct ValueForm<T> {
//     static Result<T> read(const boost::json::value&);
//     static boost::json::value write(const T&);
//   };
template <class T>
struct ValueForm;

template <class T>
concept HasValueForm = requires(const boost::json::value& v, const T& t) {
  { ValueForm<T>::read(v) } -> std::convertible_to<Result<T>>;
  { ValueForm<T>::write(t) } -> std::convertible_to<boost::json::value>;
};

// An untagged union is a std::variant whose alternatives are tried in
// order; it opts in by naming itself:
//   template <> struct UntaggedName<SuiteSource> { static constexpr std::string_view name =
//   "Source"; };
template <class V>
struct UntaggedName;

// A field whose absent key, null and value are three different requests
// (leave the owner as it is, clear it, set it).
template <class T>
struct Tristate {
  bool present = false;    // the key was given
  std::optional<T> value;  // unset when absent or null

  static Tristate absent() { return {}; }
  static Tristate null() { return {true, std::nullopt}; }
  static Tristate of(T v) { return {true, std::move(v)}; }
  bool is_null() const { return present && !value.has_value(); }

  friend bool operator==(const Tristate&, const Tristate&) = default;
};

namespace record_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_tristate : std::false_type {};
template <class T>
struct is_tristate<Tristate<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};
}  // namespace record_detail

template <class T>
concept UntaggedUnion = record_detail::is_variant<T>::value && requires {
  { UntaggedName<T>::name } -> std::convertible_to<std::string_view>;
};

template <class T>
concept Record = requires {
  T::describe();
};

// ---------------------------------------------------------------------------
// Descriptions

enum class Presence : std::uint8_t { required, optional, defaulted };

// When a field is left out of the written form.
enum class Omit : std::uint8_t {
  record_default,  // as the record's options say
  never,           // always written (an unset optional as null)
  absent,          // left out when an optional is unset
  empty,           // left out when unset, or an empty text, list or map
  default_value,   // left out when equal to a value-initialised member
  unset_or_zero,   // left out when an optional is unset or holds zero
};

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;

  std::string_view name;
  M C::*member;
  Presence presence;
  Omit omit = Omit::record_default;
  bool null_is_default = false;  // null keeps the default (defaulted_or_null)
  bool refuses_null = false;     // an optional member that may be absent, not null
  bool text_only = false;        // an enumeration read from its text alone
  std::string_view expecting{};  // overrides the type's name in messages ("usize")

  constexpr Field defaulted() const {
    Field f = *this;
    f.presence = Presence::defaulted;
    return f;
  }
  // Absent and null both keep the member's initial value.
  constexpr Field defaulted_or_null() const {
    Field f = defaulted();
    f.null_is_default = true;
    return f;
  }
  // An optional member that may be left out but not given as null: null
  // is refused as its value's type refuses it.
  constexpr Field not_null() const {
    static_assert(record_detail::is_optional<M>::value, "only an optional member takes null");
    Field f = *this;
    f.refuses_null = true;
    return f;
  }
  // An enumeration read from its text alone, whatever the family takes:
  // a one-key object is refused as every value that is not a string.
  constexpr Field text_only_enum() const {
    Field f = *this;
    f.text_only = true;
    return f;
  }
  // The key must be there even though null is a value (a file write whose
  // null content deletes the file).
  constexpr Field required() const {
    Field f = *this;
    f.presence = Presence::required;
    return f;
  }
  constexpr Field omit_absent() const { return with_omit(Omit::absent); }
  constexpr Field omit_empty() const { return with_omit(Omit::empty); }
  constexpr Field omit_default() const { return with_omit(Omit::default_value); }
  // A number whose zero means none (a line number).
  constexpr Field omit_zero() const { return with_omit(Omit::unset_or_zero); }
  constexpr Field always() const { return with_omit(Omit::never); }
  constexpr Field expects(std::string_view text) const {
    Field f = *this;
    f.expecting = text;
    return f;
  }

 private:
  constexpr Field with_omit(Omit o) const {
    Field f = *this;
    f.omit = o;
    return f;
  }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return Field<C, M>{name, member,
                     record_detail::is_optional<M>::value   ? Presence::optional
                     : record_detail::is_tristate<M>::value ? Presence::defaulted
                                                            : Presence::required};
}

struct RecordOptions {
  bool strict = false;       // refuse keys that are no field
  bool omit_absent = false;  // leave unset optional fields out when writing
};

template <class C, class... Fs>
struct RecordDesc {
  static constexpr std::size_t size = sizeof...(Fs);
  std::string_view name;
  RecordOptions options;
  std::tuple<Fs...> fields;
  std::array<std::string_view, sizeof...(Fs)> names;
};

template <class C, class... Ms>
constexpr RecordDesc<C, Field<C, Ms>...> record(std::string_view name, RecordOptions options,
                                                Field<C, Ms>... fields) {
  return RecordDesc<C, Field<C, Ms>...>{
      name, options, std::tuple<Field<C, Ms>...>(fields...), {fields.name...}};
}

// ---------------------------------------------------------------------------
// Reading state: the path of the value in hand and the first failure.

// What the refusal of a record's array form that ends too early counts.
enum class ShortArrayCount : std::uint8_t {
  // The elements given: configuration, spec files, agent requests.
  given,
  // The position of the first missing field that has no default: the
  // management API's request records.
  first_missing,
};

// Which members the array form of a record may leave off its end.
enum class ArrayEnd : std::uint8_t {
  // Defaulted members only; an optional member's element must be there and
  // may be null: management, sign-in and MCP requests, agent and runner
  // records.
  defaulted,
  // Optional members too, which are then unset: spec files and the stored
  // validation results and impact summaries.
  optional,
};

// How a family of records is read, and how a reading reports where it
// failed.
struct ReadOptions {
  // An undeclared key is reported at the key itself (stages[0].bakeTimes)
  // rather than at the record that holds it (stages[0]); spec files use this.
  bool unknown_key_in_path = false;
  // The one-entry table form of an enumeration may hold an empty table in
  // place of null: spec files come from TOML, which has no null. Bodies keep
  // null only.
  bool empty_table_is_unit = false;
  ShortArrayCount short_array = ShortArrayCount::given;
  // The refusal of an array form with more elements than the record has
  // fields names the record and its field count ("struct Use with 5
  // elements") rather than "fewer elements in array": spec records.
  bool long_array_names_record = false;
  // An enumeration is read from its text only; the one-entry table form
  // (`{"vector": null}`) is refused as an invalid type, as every value that
  // is not a string: request bodies.
  bool enum_text_only = false;
  ArrayEnd array_end = ArrayEnd::defaulted;
  // A record is read from a JSON object alone; its array form is refused as
  // every value that is not an object: records whose family takes no
  // array form.
  bool object_only = false;
};

// Custom readers (read_value overloads found by argument-dependent lookup)
// report through it.
class ReadContext {
 public:
  ReadContext() = default;
  explicit ReadContext(ReadOptions options) : options_(options) {}
  const ReadOptions& options() const { return options_; }

  void push_key(std::string_view key) {
    path_.push_back({key.data(), key.size(), PathSegment::Kind::key});
  }
  void push_index(std::size_t i) { path_.push_back({nullptr, i, PathSegment::Kind::index}); }
  void pop() { path_.pop_back(); }

  // Records the failure at the current path; always returns false.
  bool fail(std::string message);

  bool failed() const { return error_.has_value(); }
  ReadError take_error() { return std::move(*error_); }

  // For trying alternatives: forget a failure and the path below `depth`.
  std::size_t depth() const { return path_.size(); }
  void rewind(std::size_t depth) {
    path_.resize(depth);
    error_.reset();
  }

 private:
  struct Seg {
    const char* data;
    std::size_t size_or_index;
    PathSegment::Kind kind;
  };
  ReadOptions options_;
  std::vector<Seg> path_;
  std::optional<ReadError> error_;
};

// ---------------------------------------------------------------------------
// Entry points, defined in td-core/record/core.hpp

// Reads T (a record or any field type) from a parsed JSON value.
template <class T>
td::Result<T, ReadError> from_json(const boost::json::value& value, ReadOptions options);
template <class T>
td::Result<T, ReadError> from_json(const boost::json::value& value);

// Appends the compact JSON text of `value`.
template <class T>
void write_json(std::string& out, const T& value);
template <class T>
std::string to_json(const T& value);
template <class T>
boost::json::value to_json_value(const T& value);

}  // namespace td::core
