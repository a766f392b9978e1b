// The record readers of the kinds declared in secret.hpp.
#include "td-spec/objects/secret.hpp"

#include "td-core/record/core.hpp"

namespace td::spec {

template Result<Secret> read_record_with_path<Secret>(const boost::json::value&);

}  // namespace td::spec
