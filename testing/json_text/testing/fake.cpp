/*
 * Produces a string holding the given value as compact JSON.
 */
#include <boost/json.hpp>
std::string s(const boost::json::value& v) { return json::serialize(v); }
