#pragma once
// `taldrin catalog import FILE`: the bundle file read whole and imported
// into the catalog (td-api/catalog/import.hpp) without an importing user.

#include <cstdio>

#include "taldrin/cli.hpp"
#include "taldrin/config.hpp"
#include "taldrin/failure.hpp"

namespace td::taldrin {

// The command: the database (refusing pending migrations), the blob store,
// the file read whole, the import, its summary line on `out`.
Outcome run_catalog_import_command(const Config& config, const Import& args, std::FILE* out);

}  // namespace td::taldrin
