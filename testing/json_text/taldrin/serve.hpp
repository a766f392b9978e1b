/*
 * Returns the compact JSON text of a value as a string.
 */
#include <boost/json.hpp>
std::string g(const boost::json::value& v) { return json::serialize(v); }
