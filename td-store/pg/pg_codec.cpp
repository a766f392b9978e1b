/*
 * Converts C++ values to PostgreSQL's binary wire bytes and back, and parses and prints inet
 * addresses. The numeric codecs write big-endian bytes through put_be and, after a length check,
 * read them through get_be. The array codecs in the header wrap an element codec with the header
 * and element helpers defined here. Encoders append to the caller's string without a length and
 * decoders are handed the size, so framing is the caller's job.
 */
#include "td-store/pg/pg_codec.hpp"

#include <arpa/inet.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "td-core/text.hpp"

namespace td::store {
namespace detail {

// Writes the low `bytes` bytes of v, highest first. Signed callers cast to the unsigned type of
// that width: int16 -12 becomes 0xfff4 and goes out as ff f4.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Checks no bounds, so the caller must know that p holds `bytes` bytes. The result is not
// sign-extended; signed callers cast it to the type of the wire width.
std::uint64_t get_be(const char* p, int bytes) {
  std::uint64_t v = 0;
  // Without the unsigned char cast a byte such as 0xf4 could be sign-extended and overwrite the
  // higher bytes already gathered.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Spells types as SQL does, for messages. An id outside the list still gives a usable text: 600
// becomes "type 600".
std::string oid_name(Oid oid) {
  switch (oid) {
    case pg_oid::boolean: return "boolean";
    case pg_oid::bytea: return "bytea";
    case pg_oid::name: return "name";
    case pg_oid::int8: return "bigint";
    case pg_oid::int2: return "smallint";
    case pg_oid::int4: return "integer";
    case pg_oid::text: return "text";
    case pg_oid::json: return "json";
    case pg_oid::cidr: return "cidr";
    case pg_oid::float4: return "real";
    case pg_oid::float8: return "double precision";
    case pg_oid::unknown: return "unknown";
    case pg_oid::inet: return "inet";
    case pg_oid::bpchar: return "character";
    case pg_oid::varchar: return "character varying";
    case pg_oid::timestamptz: return "timestamp with time zone";
    case pg_oid::uuid: return "uuid";
    case pg_oid::jsonb: return "jsonb";
    case pg_oid::bool_array: return "boolean[]";
    case pg_oid::bytea_array: return "bytea[]";
    case pg_oid::int2_array: return "smallint[]";
    case pg_oid::int4_array: return "integer[]";
    case pg_oid::text_array: return "text[]";
    case pg_oid::int8_array: return "bigint[]";
    case pg_oid::float4_array: return "real[]";
    case pg_oid::float8_array: return "double precision[]";
    case pg_oid::inet_array: return "inet[]";
    case pg_oid::timestamptz_array: return "timestamp with time zone[]";
    case pg_oid::uuid_array: return "uuid[]";
    case pg_oid::jsonb_array: return "jsonb[]";
    default: return "type " + std::to_string(oid);
  }
}

std::string enum_refusal(std::string_view text, std::string_view type_name) {
  return "holds " + core::debug_quote(text) + ", which is no " + std::string(type_name);
}

// Three text elements without nulls give the words 1, 0, 25, 3, 1: dimensions, null flag, element
// type, length, lower bound. That is 20 bytes; an empty array stops after 12.
void encode_array_header(std::string& out, Oid element_oid, std::size_t count, bool has_null) {
  put_be(out, count == 0 ? 0 : 1, 4);
  put_be(out, has_null ? 1 : 0, 4);
  put_be(out, element_oid, 4);
  if (count > 0) {
    put_be(out, count, 4);
    put_be(out, 1, 4);
  }
}

// Copies nothing: the returned pointers lead into data, which must outlive them. The null flag and
// lower bound are skipped, so nulls show only in the element lengths.
std::optional<ArrayHeader> decode_array_header(const char* data, std::size_t size) {
  if (size < 12) return std::nullopt;
  auto ndim = static_cast<std::int32_t>(get_be(data, 4));
  ArrayHeader h;
  h.element_oid = static_cast<Oid>(get_be(data + 8, 4));
  h.end = data + size;
  // An empty array arrives with zero dimensions, so no length or lower bound follows and count
  // stays 0.
  if (ndim == 0) {
    h.elements = data + 12;
    return h;
  }
  // Arrays of more dimensions are refused, not flattened.
  if (ndim != 1 || size < 20) return std::nullopt;
  auto count = static_cast<std::int32_t>(get_be(data + 12, 4));
  // A negative count would become a huge size_t in the cast below.
  if (count < 0) return std::nullopt;
  h.count = static_cast<std::size_t>(count);
  h.elements = data + 20;
  return h;
}

// Moves pos past the length word and the payload and leaves data at the payload's start. For a
// null there is no payload, so callers must test len first.
bool next_array_element(const char*& pos, const char* end, const char*& data, std::int32_t& len) {
  if (end - pos < 4) return false;
  len = static_cast<std::int32_t>(get_be(pos, 4));
  pos += 4;
  data = pos;
  // Only -1 marks a null; other negative lengths are malformed.
  if (len < 0) return len == -1;
  if (end - pos < len) return false;
  pos += len;
  return true;
}

}  // namespace detail

using detail::get_be;
using detail::put_be;

// --- InetAddress ------------------------------------------------------------

std::optional<InetAddress> InetAddress::parse(std::string_view text) {
  // Copies the host part because inet_pton needs a terminated string. IPv4 is tried first, and the
  // family that matches sets the default prefix, which is also the upper limit for an explicit
  // one.
  auto slash = text.find('/');
  std::string host(text.substr(0, slash));
  InetAddress a;
  if (inet_pton(AF_INET, host.c_str(), a.addr.data()) == 1) {
    a.family = 4;
    a.prefix = 32;
  } else if (inet_pton(AF_INET6, host.c_str(), a.addr.data()) == 1) {
    a.family = 6;
    a.prefix = 128;
  } else {
    return std::nullopt;
  }
  if (slash != std::string_view::npos) {
    auto bits = text.substr(slash + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
    // The end check refuses trailing characters, as in "/24x", and the limit refuses "/33" on
    // IPv4. What passes is at most 128, so the cast to uint8_t keeps it whole.
    if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || value > a.prefix)
      return std::nullopt;
    a.prefix = static_cast<std::uint8_t>(value);
  }
  return a;
}

std::string InetAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == 4 ? AF_INET : AF_INET6, addr.data(), buf, sizeof buf);
  std::string out = buf;
  if (prefix != (family == 4 ? 32 : 128)) out += "/" + std::to_string(prefix);
  return out;
}

// --- codecs -----------------------------------------------------------------

bool PgCodec<bool>::accepts(Oid oid) { return oid == pg_oid::boolean; }
void PgCodec<bool>::encode(const bool& v, std::string& out) { out.push_back(v ? 1 : 0); }
bool PgCodec<bool>::decode(const char* p, std::size_t n, bool& out) {
  if (n != 1) return false;
  out = p[0] != 0;
  return true;
}

bool PgCodec<std::int16_t>::accepts(Oid oid) { return oid == pg_oid::int2; }
void PgCodec<std::int16_t>::encode(const std::int16_t& v, std::string& out) {
  put_be(out, static_cast<std::uint16_t>(v), 2);
}
bool PgCodec<std::int16_t>::decode(const char* p, std::size_t n, std::int16_t& out) {
  if (n != 2) return false;
  out = static_cast<std::int16_t>(get_be(p, 2));
  return true;
}

bool PgCodec<std::int32_t>::accepts(Oid oid) { return oid == pg_oid::int4 || oid == pg_oid::int2; }
void PgCodec<std::int32_t>::encode(const std::int32_t& v, std::string& out) {
  put_be(out, static_cast<std::uint32_t>(v), 4);
}
// The length alone tells int2 from int4. The int16 cast makes the sign carry over: ff f4 gives
// -12, where widening directly would give 65524.
bool PgCodec<std::int32_t>::decode(const char* p, std::size_t n, std::int32_t& out) {
  if (n == 2) {
    out = static_cast<std::int16_t>(get_be(p, 2));
    return true;
  }
  if (n != 4) return false;
  out = static_cast<std::int32_t>(get_be(p, 4));
  return true;
}

bool PgCodec<std::int64_t>::accepts(Oid oid) {
  return oid == pg_oid::int8 || oid == pg_oid::int4 || oid == pg_oid::int2;
}
void PgCodec<std::int64_t>::encode(const std::int64_t& v, std::string& out) {
  put_be(out, static_cast<std::uint64_t>(v), 8);
}
bool PgCodec<std::int64_t>::decode(const char* p, std::size_t n, std::int64_t& out) {
  switch (n) {
    case 2: out = static_cast<std::int16_t>(get_be(p, 2)); return true;
    case 4: out = static_cast<std::int32_t>(get_be(p, 4)); return true;
    case 8: out = static_cast<std::int64_t>(get_be(p, 8)); return true;
    default: return false;
  }
}

bool PgCodec<float>::accepts(Oid oid) { return oid == pg_oid::float4 || oid == pg_oid::float8; }
void PgCodec<float>::encode(const float& v, std::string& out) {
  put_be(out, std::bit_cast<std::uint32_t>(v), 4);
}
// Goes through the double decoder to take both widths. A 4-byte value widens exactly and so
// narrows back unchanged; an 8-byte one is rounded to float.
bool PgCodec<float>::decode(const char* p, std::size_t n, float& out) {
  double wide;
  if (!PgCodec<double>::decode(p, n, wide)) return false;
  out = static_cast<float>(wide);
  return true;
}

bool PgCodec<double>::accepts(Oid oid) { return oid == pg_oid::float8 || oid == pg_oid::float4; }
void PgCodec<double>::encode(const double& v, std::string& out) {
  put_be(out, std::bit_cast<std::uint64_t>(v), 8);
}
bool PgCodec<double>::decode(const char* p, std::size_t n, double& out) {
  if (n == 4) {
    out = std::bit_cast<float>(static_cast<std::uint32_t>(get_be(p, 4)));
    return true;
  }
  if (n != 8) return false;
  out = std::bit_cast<double>(get_be(p, 8));
  return true;
}

bool PgCodec<std::string>::accepts(Oid oid) {
  return oid == pg_oid::text || oid == pg_oid::varchar || oid == pg_oid::bpchar ||
         oid == pg_oid::name || oid == pg_oid::unknown;
}
void PgCodec<std::string>::encode(const std::string& v, std::string& out) { out.append(v); }
// Each length is valid here: zero bytes are an empty string, not a null.
bool PgCodec<std::string>::decode(const char* p, std::size_t n, std::string& out) {
  out.assign(p, n);
  return true;
}

bool PgCodec<Uuid>::accepts(Oid oid) { return oid == pg_oid::uuid; }
void PgCodec<Uuid>::encode(const Uuid& v, std::string& out) {
  out.append(reinterpret_cast<const char*>(v.bytes.data()), 16);
}
bool PgCodec<Uuid>::decode(const char* p, std::size_t n, Uuid& out) {
  if (n != 16) return false;
  std::memcpy(out.bytes.data(), p, 16);
  return true;
}

bool PgCodec<Bytes>::accepts(Oid oid) { return oid == pg_oid::bytea; }
void PgCodec<Bytes>::encode(const Bytes& v, std::string& out) {
  out.append(reinterpret_cast<const char*>(v.data()), v.size());
}
bool PgCodec<Bytes>::decode(const char* p, std::size_t n, Bytes& out) {
  out.assign(reinterpret_cast<const std::uint8_t*>(p),
             reinterpret_cast<const std::uint8_t*>(p) + n);
  return true;
}

namespace {
// PostgreSQL counts time from 2000-01-01 00:00:00 UTC.
constexpr std::int64_t pg_epoch_offset_us = 946684800LL * 1000000LL;
}  // namespace

bool PgCodec<Timestamp>::accepts(Oid oid) { return oid == pg_oid::timestamptz; }
void PgCodec<Timestamp>::encode(const Timestamp& v, std::string& out) {
  std::int64_t us = v.time_since_epoch().count();
  std::int64_t pg;
  // The extreme int64 values stand for infinity on the wire, so they bypass the epoch shift.
  // Shifting would turn the maximum into an ordinary time and overflow on the minimum.
  if (v == Timestamp::max()) {
    pg = std::numeric_limits<std::int64_t>::max();
  } else if (v == Timestamp::min()) {
    pg = std::numeric_limits<std::int64_t>::min();
  } else {
    // The Unix epoch itself goes out as -946684800000000.
    pg = us - pg_epoch_offset_us;
  }
  put_be(out, static_cast<std::uint64_t>(pg), 8);
}
bool PgCodec<Timestamp>::decode(const char* p, std::size_t n, Timestamp& out) {
  if (n != 8) return false;
  auto pg = static_cast<std::int64_t>(get_be(p, 8));
  if (pg == std::numeric_limits<std::int64_t>::max()) {
    out = Timestamp::max();
  } else if (pg == std::numeric_limits<std::int64_t>::min()) {
    out = Timestamp::min();
  } else {
    out = Timestamp(std::chrono::microseconds(pg + pg_epoch_offset_us));
  }
  return true;
}

namespace {
// Address family codes of the inet wire format.
constexpr char pg_af_inet = 2, pg_af_inet6 = 3;
}  // namespace

bool PgCodec<InetAddress>::accepts(Oid oid) { return oid == pg_oid::inet || oid == pg_oid::cidr; }
// The header is family, prefix, a cidr flag left 0, and address length. An IPv4 value takes 4 + 4
// = 8 bytes, an IPv6 one 4 + 16 = 20.
void PgCodec<InetAddress>::encode(const InetAddress& v, std::string& out) {
  bool v4 = v.family == 4;
  out.push_back(v4 ? pg_af_inet : pg_af_inet6);
  out.push_back(static_cast<char>(v.prefix));
  out.push_back(0);
  out.push_back(v4 ? 4 : 16);
  out.append(reinterpret_cast<const char*>(v.addr.data()), v4 ? 4 : 16);
}
bool PgCodec<InetAddress>::decode(const char* p, std::size_t n, InetAddress& out) {
  if (n < 4) return false;
  std::size_t len = static_cast<unsigned char>(p[3]);
  if (p[0] == pg_af_inet && len == 4 && n == 8) {
    out.family = 4;
  } else if (p[0] == pg_af_inet6 && len == 16 && n == 20) {
    out.family = 6;
  } else {
    return false;
  }
  out.prefix = static_cast<std::uint8_t>(p[1]);
  // Clears the 12 bytes that IPv4 leaves unused, since operator== compares the whole array.
  out.addr = {};
  std::memcpy(out.addr.data(), p + 4, len);
  return true;
}

// Plain json is not accepted because its binary form lacks the version byte that decode requires.
bool PgCodec<JsonText>::accepts(Oid oid) { return oid == pg_oid::jsonb; }
void PgCodec<JsonText>::encode(const JsonText& v, std::string& out) {
  out.push_back(1);  // jsonb format version
  out.append(v.text);
}
bool PgCodec<JsonText>::decode(const char* p, std::size_t n, JsonText& out) {
  if (n == 0 || p[0] != 1) return false;  // jsonb format version
  out.text.assign(p + 1, n - 1);
  return true;
}

}  // namespace td::store
