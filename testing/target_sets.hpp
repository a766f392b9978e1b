#pragma once
// A tenant whose agents read a target set, for the tests of planning and
// applying new target lists: a Vector Layer "probe" whose instance reads
// the set "web", and the set's first version.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/targets.hpp"
#include "testing/spec_rows.hpp"
#include "testing/store_fixture.hpp"

namespace td::testing {

// Endpoints from … to: key "k<100 + i>", address "10.0.0.<i>".
inline std::vector<store::Endpoint> target_members(int from, int to) {
  std::vector<store::Endpoint> out;
  for (int i = from; i <= to; ++i)
    out.push_back({"k" + std::to_string(100 + i), "10.0.0." + std::to_string(i), "n", {}});
  return out;
}

// Revision 2, released for every agent kind, with Layer "probe" for the
// Vector agents `selector` picks, its instance sources.http.probe reading
// target set "web"; version 1 of "web" holds target_members(1, 10).
inline void seed_probe_of_web(store::Tx& t, const core::Uuid& tenant, std::string_view selector) {
  add_spec_revisions(t, tenant, 2);
  put_spec_row(
      t, tenant,
      SpecRow{"Layer", "probe", "layers/probe.toml",
              spec_file_text("Layer", "probe",
                             fmt::format("agentKind = \"vector\"\nprecedence = 1\n"
                                         "selector = {}\n"
                                         "[spec.instances.\"sources.http.probe\".options]\n"
                                         "targets = \"web\"\n",
                                         selector)),
              2, std::nullopt, "vector"});
  ok(t.execute("UPDATE release SET revision_id = 2 WHERE tenant_id = $1", tenant));
  ok(store::append_target_set_version(t, tenant, "web", target_members(1, 10), std::nullopt));
}

}  // namespace td::testing
