#pragma once
// The spec tree of a revision as one download: a GNU tar stream, one
// entry per file in path order (mode 0644, modification time 0, no owner,
// long paths through the GNU long-name entry), gzip-compressed at level 6
// with no file name and modification time 0. Identical trees give
// identical bytes.

#include <cstdint>
#include <span>
#include <string>

#include "td-api/http/message.hpp"
#include "td-api/mgmt/spec/revision.hpp"
#include "td-core/result.hpp"

namespace td::api::mgmt::spec {

// The archive of the files, in the order given.
td::Result<std::string> build_spec_archive(std::span<const store::SpecFileRecord> files);

// The answer of GET /api/v1/spec/revisions/{rev}/archive, built from a
// snapshot read in the request's transaction (load_revision_snapshot) and
// after its commit: application/gzip, downloaded as spec-r<revision>.tar.gz.
// A failure while writing is 500 internal, logged.
SpecAnswer get_revision_archive(const RevisionSnapshot& snapshot);

}  // namespace td::api::mgmt::spec
