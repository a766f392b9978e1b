// The record readers of the kinds declared in placement.hpp.
#include "td-spec/objects/placement.hpp"

#include "td-core/record/core.hpp"

namespace td::spec {

template Result<Placement> read_record_with_path<Placement>(const boost::json::value&);
template Result<Targets> read_record_with_path<Targets>(const boost::json::value&);

}  // namespace td::spec
