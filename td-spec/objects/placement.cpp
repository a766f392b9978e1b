#include "td-spec/objects/placement.hpp"

#include "td-core/json_write.hpp"

namespace td::spec {

void write_value(std::string& out, const RecordSelector& selector) {
  core::append_json(out, boost::json::value(core::selector_to_json(selector)));
}

boost::json::value to_value(const RecordSelector& selector) { return core::selector_to_json(selector); }

}  // namespace td::spec
