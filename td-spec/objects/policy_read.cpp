// The record readers of the kinds declared in policy.hpp.
#include "td-spec/objects/policy.hpp"

#include "td-core/record/core.hpp"

namespace td::spec {

template Result<RolloutPolicy> read_record_with_path<RolloutPolicy>(const boost::json::value&);
template Result<ApprovalPolicy> read_record_with_path<ApprovalPolicy>(const boost::json::value&);

}  // namespace td::spec
