#include "td-store/pg/pg_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "td-core/json_write.hpp"

namespace td::store {

// jsonb columns, and json columns, which keep the text as it was written.
bool PgCodec<boost::json::value>::accepts(Oid oid) {
  return oid == pg_oid::jsonb || oid == pg_oid::json;
}

void PgCodec<boost::json::value>::encode(const boost::json::value& value, std::string& out) {
  out.push_back(1);  // jsonb format version
  out += core::to_json_text(value);
}

bool PgCodec<boost::json::value>::decode(const char* data, std::size_t size,
                                         boost::json::value& out) {
  if (size == 0) return false;
  // jsonb's binary form is a version byte (1) and the text; json's is the
  // text alone, which never begins with that byte.
  const std::size_t skip = data[0] == 1 ? 1 : 0;
  boost::system::error_code ec;
  out = boost::json::parse(std::string_view(data + skip, size - skip), ec);
  return !ec;
}

}  // namespace td::store
