// The record readers of the kinds declared in test_settings.hpp.
#include "td-spec/objects/test_settings.hpp"

#include "td-core/record/core.hpp"

namespace td::spec {

template Result<TestSettings> read_record_with_path<TestSettings>(const boost::json::value&);
template Result<AlertingSettings> read_record_with_path<AlertingSettings>(
    const boost::json::value&);

}  // namespace td::spec
