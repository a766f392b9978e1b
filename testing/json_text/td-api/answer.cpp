/*
 * Returns a JSON value's compact text, with the call fully qualified.
 */
#include <boost/json.hpp>
std::string f(const boost::json::value& v) {
  return boost::json::serialize(v);
}
