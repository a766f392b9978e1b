// The record readers of the kinds declared in workload.hpp.
#include "td-spec/objects/workload.hpp"

#include "td-core/record/core.hpp"

namespace td::spec {

template Result<Workload> read_record_with_path<Workload>(const boost::json::value&);

}  // namespace td::spec
