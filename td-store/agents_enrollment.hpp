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

#include "td-core/types/agent_kind.hpp"
#include "td-core/types/host.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

struct EnrollmentToken {
  Uuid id;
  Uuid tenant_id;
  std::string name;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::string token_prefix;
  boost::json::value labels;
  core::HostKind host_kind = core::HostKind::server;
  core::HostAvailability host_availability = core::HostAvailability::always_on;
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

// A token to store: everything but the counters and times the table sets.
struct NewEnrollmentToken {
  Uuid id;
  Uuid tenant_id;
  std::string name;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::string token_prefix;
  Bytes token_hash;           // SHA-256 of the whole token text
  boost::json::value labels;  // an object of strings
  core::HostKind host_kind = core::HostKind::server;
  core::HostAvailability host_availability = core::HostAvailability::always_on;
  std::string mode;
  bool requires_approval = false;
  std::optional<std::int32_t> max_uses;
  std::optional<Timestamp> expires_at;
  std::optional<Uuid> created_by;
  std::optional<Uuid> owner_team_id;
};

// Newest first, revoked and expired ones included.
StoreResult<std::vector<EnrollmentToken>> list_enrollment_tokens(Tx& tx, const Uuid& tenant);
// The stored row, as the table completed it.
StoreResult<EnrollmentToken> insert_enrollment_token(Tx& tx, const NewEnrollmentToken& token);
// Sets revoked_at once: a token revoked before keeps its first time.
StoreResult<void> set_enrollment_token_revoked(Tx& tx, const Uuid& tenant, const Uuid& id);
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
// A name the tenant already uses fails on trust_anchor_tenant_id_name_key.
StoreResult<TrustAnchor> insert_trust_anchor(Tx& tx, const Uuid& id, const Uuid& tenant,
                                             std::string_view name, std::string_view ca_pem,
                                             const std::optional<std::string>& crl_url,
                                             std::string_view host_mapping);
// Clears the identities of the agent instances bound through the anchor,
// then deletes it. A connector identity that still names the anchor makes
// the delete fail on its foreign key.
StoreResult<void> remove_trust_anchor(Tx& tx, const Uuid& tenant, const Uuid& id);

// Never the token hash.
template <>
struct RowShape<EnrollmentToken> {
  using T = EnrollmentToken;
  static constexpr std::string_view table = "enrollment_token";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("tenant_id", &T::tenant_id), col("name", &T::name),
      col("agent_kind", &T::agent_kind).text(), col("token_prefix", &T::token_prefix),
      col("labels", &T::labels), col("host_kind", &T::host_kind).text(),
      col("host_availability", &T::host_availability).text(),
      col("owner_team_id", &T::owner_team_id), col("mode", &T::mode),
      col("requires_approval", &T::requires_approval), col("max_uses", &T::max_uses),
      col("uses", &T::uses), col("expires_at", &T::expires_at), col("created_by", &T::created_by),
      col("created_at", &T::created_at), col("revoked_at", &T::revoked_at));
};

template <>
struct RowShape<ClassDefaultRecord> {
  using T = ClassDefaultRecord;
  static constexpr auto columns = row_columns<T>(
      col("enrollment_token_id", &T::enrollment_token_id), col("agent_version", &T::agent_version),
      col("desired_revision_id", &T::desired_revision_id),
      col("desired_artifact", &T::desired_artifact), col("desired_since", &T::desired_since));
};

template <>
struct RowShape<TrustAnchor> {
  using T = TrustAnchor;
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("name", &T::name), col("ca_pem", &T::ca_pem),
                     col("crl_url", &T::crl_url), col("host_mapping", &T::host_mapping),
                     col("created_at", &T::created_at));
};

}  // namespace td::store
