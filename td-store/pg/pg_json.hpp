#pragma once
// Binds jsonb values and reads jsonb and json columns as Boost.JSON values
// (a json column's members in their written order). Kept apart from
// pg_codec.hpp so that only code that needs it pulls in Boost.JSON.

#include <boost/json/fwd.hpp>

#include "td-store/pg/pg_codec.hpp"

namespace td::store {

template <>
struct PgCodec<boost::json::value> {
  static constexpr Oid type_oid = pg_oid::jsonb;
  static constexpr Oid array_oid = pg_oid::jsonb_array;
  static bool accepts(Oid oid);
  static void encode(const boost::json::value& value, std::string& out);
  static bool decode(const char* data, std::size_t size, boost::json::value& out);
};

}  // namespace td::store
