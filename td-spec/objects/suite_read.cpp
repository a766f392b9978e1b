// The record readers of the kinds declared in suite.hpp.
#include "td-spec/objects/suite.hpp"

#include "td-core/record/core.hpp"

namespace td::spec {

template Result<Suite> read_record_with_path<Suite>(const boost::json::value&);

}  // namespace td::spec
