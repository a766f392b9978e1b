// The record readers of the kinds declared in monitor.hpp.
#include "td-spec/objects/monitor.hpp"

#include "td-core/record/core.hpp"

namespace td::spec {

template Result<Monitor> read_record_with_path<Monitor>(const boost::json::value&);
template Result<Environment> read_record_with_path<Environment>(const boost::json::value&);

}  // namespace td::spec
