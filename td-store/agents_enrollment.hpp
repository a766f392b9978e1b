#pragma once
// What a tenant prepares for agents to join it: enrollment tokens, the
// Telegraf class defaults and what was served per source address, and the
// trust anchors of agent client certificates.
//
// Every function runs on the caller's transaction and never commits;
// database errors are returned unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-store/pg/db.hpp"

namespace td::store {

struct EnrollmentToken {
  Uuid id;
  Uuid tenant_id;
  std::string name;
  std::string agent_kind;
  std::string token_prefix;
  boost::json::value labels;
  std::string host_kind;
  std::string host_availability;
  std::optional<Uuid> owner_team_id;
  std::string mode;  // enroll, class, pair, connector
  bool requires_approval = false;
  std::optional<std::int32_t> max_uses;
  std::int32_t uses = 0;
  std::optional<Timestamp> expires_at;
  std::optional<Uuid> created_by;
  Timestamp created_at;
  std::optional<Timestamp> revoked_at;
};

struct ClassDefaultRecord {
  Uuid enrollment_token_id;
  std::string agent_version;
  std::optional<std::int64_t> desired_revision_id;
  std::optional<Bytes> desired_artifact;
  std::optional<Timestamp> desired_since;
};

struct TrustAnchor {
  Uuid id;
  std::string name;
  std::string ca_pem;
  std::optional<std::string> crl_url;
  std::string host_mapping;  // san-dns, cn, san-uri-spiffe
  Timestamp created_at;
};

// Column lists (never the token hash) and their decoders.
extern const std::string_view enrollment_token_columns;
extern const std::string_view class_default_columns;
extern const std::string_view trust_anchor_columns;
StoreResult<EnrollmentToken> decode_enrollment_token_row(const Row& row);
StoreResult<ClassDefaultRecord> decode_class_default_row(const Row& row);
StoreResult<TrustAnchor> decode_trust_anchor_row(const Row& row);

// Newest first, revoked and expired ones included.
StoreResult<std::vector<EnrollmentToken>> list_enrollment_tokens(Tx& tx, const Uuid& tenant);
StoreResult<std::optional<EnrollmentToken>> find_enrollment_token_by_id(Tx& tx, const Uuid& tenant,
                                                                        const Uuid& id);
// Spends one use of a token that is neither revoked, used up nor expired,
// in one statement, so concurrent enrollments never exceed the limit. The
// token is named by id alone; row-level security keeps it in the tenant.
StoreResult<bool> consume_enrollment_token_use(Tx& tx, const Uuid& id);

StoreResult<std::vector<ClassDefaultRecord>> list_class_defaults(Tx& tx, const Uuid& tenant);
StoreResult<std::optional<ClassDefaultRecord>> find_class_default(Tx& tx, const Uuid& tenant,
                                                                  const Uuid& token,
                                                                  std::string_view agent_version);
// Writes the row when new, when the artifact changed or when the stored one
// is more than a day old; rows written (0 or 1). The address is stored as a
// host address.
StoreResult<std::int64_t> record_class_served(Tx& tx, const Uuid& tenant, const Uuid& token,
                                              const InetAddress& address, const Bytes& artifact);

// Ordered by name.
StoreResult<std::vector<TrustAnchor>> list_trust_anchors(Tx& tx, const Uuid& tenant);

}  // namespace td::store
