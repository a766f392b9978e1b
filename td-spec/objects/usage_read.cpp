// The record readers of the kinds declared in usage.hpp.
#include "td-spec/objects/usage.hpp"

#include "td-core/record/core.hpp"

namespace td::spec {

template Result<Usage> read_record_with_path<Usage>(const boost::json::value&);

}  // namespace td::spec
