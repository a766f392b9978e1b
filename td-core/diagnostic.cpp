/*
 * Holds the single compiled copy of Diagnostic's JSON reader and writers, which the header's
 * extern declarations leave to this translation unit.
 */
#include "td-core/diagnostic.hpp"

#include "td-core/record/core.hpp"
#include "td-core/result.hpp"

namespace td::core {

template td::Result<Diagnostic, ReadError> from_json<Diagnostic>(const boost::json::value&);
template void write_json<Diagnostic>(std::string&, const Diagnostic&);
template std::string to_json<Diagnostic>(const Diagnostic&);
template boost::json::value to_json_value<Diagnostic>(const Diagnostic&);

}  // namespace td::core
