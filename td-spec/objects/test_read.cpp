// The record readers of the kinds declared in test.hpp.
#include "td-spec/objects/test.hpp"

#include "td-core/record/core.hpp"

namespace td::spec {

template Result<Test> read_record_with_path<Test>(const boost::json::value&);
template Result<TestModule> read_record_with_path<TestModule>(const boost::json::value&);

}  // namespace td::spec
