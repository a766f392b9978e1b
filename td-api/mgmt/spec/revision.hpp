#pragma once
// Revision references of the spec read routes and the files of a revision
// as those routes read them.
//
// A reference is "latest" or a revision number: decimal, optionally signed,
// after any number of leading "r" characters (r42, rr42, +42 and 42 all
// name revision 42).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/spec.hpp"

namespace td::api::mgmt::spec {

// What a spec read handler answers (the route frame's handler answer).
using SpecAnswer = td::Result<http::Response, ApiError>;

// None for "latest"; 400 invalid_revision "invalid revision <ref as sent>"
// for anything else that is not a number.
td::Result<std::optional<std::int64_t>, ApiError> parse_revision_ref(std::string_view ref);

// The revision number the reference names. "latest" is the head, 0 for a
// tenant without revisions, unchecked; a number must name a revision of
// the tenant (404 not_found "revision not found").
td::Result<std::int64_t, ApiError> resolve_revision_ref(store::Tx& tx, const core::Uuid& tenant_id,
                                                        std::string_view ref);

// The files of a revision, in byte order of their paths. Nothing after
// reading them needs the transaction.
struct RevisionSnapshot {
  std::int64_t revision = 0;
  std::vector<store::SpecFileRecord> files;
};

// The files of a resolved revision.
td::Result<RevisionSnapshot, ApiError> load_revision_files(store::Tx& tx,
                                                           const core::Uuid& tenant_id,
                                                           std::int64_t revision);

// Resolves the reference and reads the revision's files.
td::Result<RevisionSnapshot, ApiError> load_revision_snapshot(store::Tx& tx,
                                                              const core::Uuid& tenant_id,
                                                              std::string_view ref);

}  // namespace td::api::mgmt::spec
