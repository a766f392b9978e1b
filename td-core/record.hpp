#pragma once
// Record reading and writing: describe a record once, read it from JSON
// values (and TOML nodes, td-core/record/toml.hpp; query strings,
// td-core/query.hpp), write it as compact JSON text or as a JSON value.
// See td-core/record/core.hpp for how a record is described.

#include "td-core/record/core.hpp"           // IWYU pragma: export
#include "td-core/record/path.hpp"           // IWYU pragma: export
#include "td-core/record/selector_form.hpp"  // IWYU pragma: export
