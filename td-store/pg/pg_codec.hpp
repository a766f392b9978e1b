#pragma once
// Values exchanged with PostgreSQL in the binary wire format: the value
// types the store uses (uuid, bytea, timestamptz, inet, jsonb, arrays,
// closed enumerations as their texts) and their codecs, plus the bound
// parameter type. No libpq here.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "td-core/enum_text.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::store {

using Oid = unsigned int;

// Type ids of the built-in types the codecs speak.
namespace pg_oid {
inline constexpr Oid boolean = 16, bytea = 17, name = 19, int8 = 20, int2 = 21, int4 = 23,
                     text = 25, json = 114, cidr = 650, float4 = 700, float8 = 701, unknown = 705,
                     inet = 869, bpchar = 1042, varchar = 1043, timestamptz = 1184, uuid = 2950,
                     jsonb = 3802;
inline constexpr Oid bool_array = 1000, bytea_array = 1001, int2_array = 1005, int4_array = 1007,
                     text_array = 1009, int8_array = 1016, float4_array = 1021, float8_array = 1022,
                     inet_array = 1041, timestamptz_array = 1185, uuid_array = 2951,
                     jsonb_array = 3807;
}  // namespace pg_oid

using Uuid = td::core::Uuid;

using Bytes = std::vector<std::uint8_t>;

// timestamptz: microseconds since the Unix epoch, UTC. The infinite values
// read as Timestamp::min() and Timestamp::max().
using Timestamp = td::core::Timestamp;

// inet (and cidr, when read).
struct InetAddress {
  int family = 4;  // 4 or 6
  std::uint8_t prefix = 32;
  std::array<std::uint8_t, 16> addr{};  // first 4 bytes for IPv4

  // "192.0.2.1", "192.0.2.0/24", "2001:db8::1", "2001:db8::/32".
  static std::optional<InetAddress> parse(std::string_view text);
  // The address, followed by "/prefix" unless it names a single host.
  std::string to_string() const;

  friend bool operator==(const InetAddress&, const InetAddress&) = default;
};

// jsonb as text (cast json columns to jsonb). td-store/pg/pg_json.hpp binds boost::json values.
struct JsonText {
  std::string text;
  friend bool operator==(const JsonText&, const JsonText&) = default;
};

// PgCodec<T> converts T to and from the binary wire format:
//   type_oid, array_oid      the type bound for T and for arrays of T
//   accepts(oid)             whether a column of that type decodes to T
//   encode(value, out)       appends the wire bytes
//   decode(data, size, out)  false when the bytes are malformed
template <class T>
struct PgCodec;

template <class T>
concept Encodable = requires(const T& v, std::string& out) {
  { PgCodec<T>::type_oid } -> std::convertible_to<Oid>;
  PgCodec<T>::encode(v, out);
};

template <class T>
concept Decodable = requires(const char* p, std::size_t n, T& out) {
  { PgCodec<T>::accepts(Oid{}) } -> std::same_as<bool>;
  { PgCodec<T>::decode(p, n, out) } -> std::same_as<bool>;
};

namespace detail {
void put_be(std::string& out, std::uint64_t v, int bytes);
std::uint64_t get_be(const char* p, int bytes);
std::string oid_name(Oid oid);
}  // namespace detail

#define TD_STORE_CODEC(T, OID, ARRAY_OID)                           \
  template <>                                                       \
  struct PgCodec<T> {                                               \
    static constexpr Oid type_oid = OID;                            \
    static constexpr Oid array_oid = ARRAY_OID;                     \
    static bool accepts(Oid oid);                                   \
    static void encode(const T& value, std::string& out);           \
    static bool decode(const char* data, std::size_t size, T& out); \
  }

TD_STORE_CODEC(bool, pg_oid::boolean, pg_oid::bool_array);
TD_STORE_CODEC(std::int16_t, pg_oid::int2, pg_oid::int2_array);
TD_STORE_CODEC(std::int32_t, pg_oid::int4, pg_oid::int4_array);
TD_STORE_CODEC(std::int64_t, pg_oid::int8, pg_oid::int8_array);
TD_STORE_CODEC(float, pg_oid::float4, pg_oid::float4_array);  // a double column is narrowed
TD_STORE_CODEC(double, pg_oid::float8, pg_oid::float8_array);
TD_STORE_CODEC(std::string, pg_oid::text, pg_oid::text_array);
TD_STORE_CODEC(Uuid, pg_oid::uuid, pg_oid::uuid_array);
TD_STORE_CODEC(Bytes, pg_oid::bytea, pg_oid::bytea_array);
TD_STORE_CODEC(Timestamp, pg_oid::timestamptz, pg_oid::timestamptz_array);
TD_STORE_CODEC(InetAddress, pg_oid::inet, pg_oid::inet_array);
TD_STORE_CODEC(JsonText, pg_oid::jsonb, pg_oid::jsonb_array);
#undef TD_STORE_CODEC

// `long long` is a distinct type from std::int64_t (long) on this platform.
template <>
struct PgCodec<long long> {
  static constexpr Oid type_oid = pg_oid::int8;
  static constexpr Oid array_oid = pg_oid::int8_array;
  static bool accepts(Oid oid) { return PgCodec<std::int64_t>::accepts(oid); }
  static void encode(long long v, std::string& out) {
    PgCodec<std::int64_t>::encode(static_cast<std::int64_t>(v), out);
  }
  static bool decode(const char* p, std::size_t n, long long& out) {
    std::int64_t v;
    if (!PgCodec<std::int64_t>::decode(p, n, v)) return false;
    out = v;
    return true;
  }
};

// Text is bound from views too (encode only).
template <>
struct PgCodec<std::string_view> {
  static constexpr Oid type_oid = pg_oid::text;
  static constexpr Oid array_oid = pg_oid::text_array;
  static void encode(std::string_view v, std::string& out) { out.append(v); }
};

namespace detail {
// "holds "x", which is no <Name>": why a text is no value of the enumeration.
std::string enum_refusal(std::string_view text, std::string_view type_name);
}  // namespace detail

// A closed enumeration travels as its text: bound as text (the statement
// casts it to the column's enum type where it needs one), read from a text
// column (select PostgreSQL enum columns with ::text). A text that is no
// value of the enumeration is refused, never mapped to a default.
template <core::TextEnum E>
struct PgCodec<E> {
  static constexpr Oid type_oid = pg_oid::text;
  static constexpr Oid array_oid = pg_oid::text_array;
  static bool accepts(Oid oid) { return PgCodec<std::string>::accepts(oid); }
  static void encode(const E& value, std::string& out) { out.append(core::enum_text(value)); }
  static bool decode(const char* data, std::size_t size, E& out) {
    auto value = core::enum_from_text<E>(std::string_view(data, size));
    if (!value) return false;
    out = *value;
    return true;
  }
  // The message of a failed decode, instead of "malformed".
  static std::string refusal(const char* data, std::size_t size) {
    return detail::enum_refusal(std::string_view(data, size), core::EnumText<E>::name);
  }
};

namespace detail {
// One-dimensional arrays (lower bound 1); an empty array has no dimension.
void encode_array_header(std::string& out, Oid element_oid, std::size_t count, bool has_null);
struct ArrayHeader {
  Oid element_oid = 0;
  std::size_t count = 0;
  const char* elements = nullptr;  // first element's length word
  const char* end = nullptr;
};
std::optional<ArrayHeader> decode_array_header(const char* data, std::size_t size);
// Reads the next element: length -1 means null. False when truncated.
bool next_array_element(const char*& pos, const char* end, const char*& data, std::int32_t& len);
}  // namespace detail

template <class E>
requires requires { PgCodec<E>::array_oid; }
struct PgCodec<std::vector<E>> {
  static constexpr Oid type_oid = PgCodec<E>::array_oid;
  static bool accepts(Oid oid) {
    if constexpr (requires { PgCodec<E>::accepts_array(oid); }) {
      return PgCodec<E>::accepts_array(oid);
    } else {
      return oid == PgCodec<E>::array_oid;
    }
  }
  static void encode(const std::vector<E>& values, std::string& out) {
    detail::encode_array_header(out, PgCodec<E>::type_oid, values.size(), false);
    for (const auto& v : values) {
      auto at = out.size();
      out.append(4, '\0');
      PgCodec<E>::encode(v, out);
      std::string len;
      detail::put_be(len, out.size() - at - 4, 4);
      out.replace(at, 4, len);
    }
  }
  static bool decode(const char* data, std::size_t size, std::vector<E>& out) {
    auto header = detail::decode_array_header(data, size);
    if (!header || (header->count > 0 && !PgCodec<E>::accepts(header->element_oid))) return false;
    out.clear();
    out.reserve(header->count);
    const char* pos = header->elements;
    for (std::size_t i = 0; i < header->count; ++i) {
      const char* elem;
      std::int32_t len;
      if (!detail::next_array_element(pos, header->end, elem, len) || len < 0) return false;
      E value{};
      if (!PgCodec<E>::decode(elem, static_cast<std::size_t>(len), value)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }
};

// Arrays whose elements may be null.
template <class E>
requires requires { PgCodec<E>::array_oid; }
struct PgCodec<std::vector<std::optional<E>>> {
  static constexpr Oid type_oid = PgCodec<E>::array_oid;
  static bool accepts(Oid oid) { return PgCodec<std::vector<E>>::accepts(oid); }
  static void encode(const std::vector<std::optional<E>>& values, std::string& out) {
    bool has_null = false;
    for (const auto& v : values) has_null = has_null || !v;
    detail::encode_array_header(out, PgCodec<E>::type_oid, values.size(), has_null);
    for (const auto& v : values) {
      if (!v) {
        detail::put_be(out, 0xffffffffu, 4);
        continue;
      }
      auto at = out.size();
      out.append(4, '\0');
      PgCodec<E>::encode(*v, out);
      std::string len;
      detail::put_be(len, out.size() - at - 4, 4);
      out.replace(at, 4, len);
    }
  }
  static bool decode(const char* data, std::size_t size, std::vector<std::optional<E>>& out) {
    auto header = detail::decode_array_header(data, size);
    if (!header || (header->count > 0 && !PgCodec<E>::accepts(header->element_oid))) return false;
    out.clear();
    out.reserve(header->count);
    const char* pos = header->elements;
    for (std::size_t i = 0; i < header->count; ++i) {
      const char* elem;
      std::int32_t len;
      if (!detail::next_array_element(pos, header->end, elem, len)) return false;
      if (len < 0) {
        out.emplace_back();
        continue;
      }
      E value{};
      if (!PgCodec<E>::decode(elem, static_cast<std::size_t>(len), value)) return false;
      out.emplace_back(std::move(value));
    }
    return true;
  }
};

// One bound parameter: its type and its bytes in the binary format, or null.
// Built implicitly from any encodable value, std::optional of one, or nullptr.
class Param {
 public:
  Param(std::nullptr_t) {}
  Param(std::nullopt_t) {}
  Param(const char* text) : Param(std::string_view(text)) {}
  template <class T>
  requires Encodable<T> Param(const T& value) : oid_(PgCodec<T>::type_oid), null_(false) {
    PgCodec<T>::encode(value, bytes_);
  }
  template <class T>
  requires Encodable<T> Param(const std::optional<T>& value) : oid_(PgCodec<T>::type_oid) {
    if (value) {
      null_ = false;
      PgCodec<T>::encode(*value, bytes_);
    }
  }

  Oid oid() const { return oid_; }
  bool is_null() const { return null_; }
  const std::string& bytes() const { return bytes_; }

 private:
  Oid oid_ = 0;  // 0 lets the server infer the type of a null
  bool null_ = true;
  std::string bytes_;
};

}  // namespace td::store
