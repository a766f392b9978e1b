#include "td-store/pg/pg_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "td-core/json_write.hpp"

namespace td::store {

bool PgCodec<boost::json::value>::accepts(Oid oid) { return oid == pg_oid::jsonb; }

void PgCodec<boost::json::value>::encode(const boost::json::value& value, std::string& out) {
  out.push_back(1);  // jsonb format version
  out += core::to_json_text(value);
}

bool PgCodec<boost::json::value>::decode(const char* data, std::size_t size,
                                         boost::json::value& out) {
  if (size == 0 || data[0] != 1) return false;
  boost::system::error_code ec;
  out = boost::json::parse(std::string_view(data + 1, size - 1), ec);
  return !ec;
}

}  // namespace td::store
