// Template uses of the applicable layers, turned into contributions.

#include "td-spec/compose/state.hpp"

namespace td::spec::compose_detail {

void expand_uses(ComposeState&) {}

}  // namespace td::spec::compose_detail
