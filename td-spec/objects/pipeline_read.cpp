// The record readers of the kinds declared in pipeline.hpp.
#include "td-spec/objects/pipeline.hpp"

#include "td-core/record/core.hpp"

namespace td::spec {

template Result<Pipeline> read_record_with_path<Pipeline>(const boost::json::value&);
template Result<Attachment> read_record_with_path<Attachment>(const boost::json::value&);

}  // namespace td::spec
