/*
 * Gives the compact JSON text of the value passed in.
 */
#include <boost/json.hpp>
std::string t(const boost::json::value& v) { return json::serialize(v); }
