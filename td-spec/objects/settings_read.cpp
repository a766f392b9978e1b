// The record readers of the kinds declared in settings.hpp.
#include "td-spec/objects/settings.hpp"

#include "td-core/record/core.hpp"

namespace td::spec {

// Explicit instantiation definitions, one for each extern template declaration in settings.hpp. A
// new section needs a line in both places: with only the extern line the linker finds no reader,
// and with only this one each including file may instantiate its own copy again.
template Result<TelegrafSettings> read_record_with_path<TelegrafSettings>(
    const boost::json::value&);
template Result<ElasticSettings> read_record_with_path<ElasticSettings>(const boost::json::value&);
template Result<VectorSettings> read_record_with_path<VectorSettings>(const boost::json::value&);
template Result<LogstashSettings> read_record_with_path<LogstashSettings>(
    const boost::json::value&);
template Result<AlloySettings> read_record_with_path<AlloySettings>(const boost::json::value&);
template Result<UsageSettings> read_record_with_path<UsageSettings>(const boost::json::value&);
template Result<RetentionSettings> read_record_with_path<RetentionSettings>(
    const boost::json::value&);
template Result<AssistantSettings> read_record_with_path<AssistantSettings>(
    const boost::json::value&);

}  // namespace td::spec
