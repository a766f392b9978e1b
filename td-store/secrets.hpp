#pragma once
// The store side of secrets: deployment-key fingerprints, tenant data keys,
// sealed values, the numbered versions of each named secret, values staged
// in open change sets and the log of deliveries to agents. Encryption lives
// in the key manager; these are its rows. Everything runs on the caller's
// transaction (tenant-scoped unless said otherwise) and never commits.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-core/types/agent_kind.hpp"
#include "td-core/types/assurance.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// --- key rows ---------------------------------------------------------------------------

struct SecretKeyFingerprint {
  std::int32_t id = 0;
  Bytes fingerprint;
  std::optional<Timestamp> exported_at;
  std::optional<Timestamp> retired_at;
};

struct TenantKey {
  std::optional<Uuid> tenant_id;  // only where the statement selects it
  std::int32_t id = 0;
  std::string provider;  // "keyring" or "vault-transit"
  std::optional<std::int32_t> kek_id;
  Bytes nonce;
  Bytes wrapped_key;
  std::optional<Timestamp> retired_at;
};

struct SealedValue {
  Uuid id;
  std::string owner;
  std::int32_t key_id = 0;
  Bytes nonce;
  Bytes ciphertext;
};

// Installation-wide, ordered by id.
template <>
struct RowShape<SecretKeyFingerprint> {
  using T = SecretKeyFingerprint;
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("fingerprint", &T::fingerprint),
                     col("exported_at", &T::exported_at), col("retired_at", &T::retired_at));
};

template <>
struct RowShape<TenantKey> {
  using T = TenantKey;
  static constexpr auto columns = row_columns<T>(
      col("tenant_id", &T::tenant_id).if_present(), col("id", &T::id),
      col("provider", &T::provider), col("kek_id", &T::kek_id), col("nonce", &T::nonce),
      col("wrapped_key", &T::wrapped_key), col("retired_at", &T::retired_at));
};

template <>
struct RowShape<SealedValue> {
  using T = SealedValue;
  static constexpr std::string_view table = "sealed_value";
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("owner", &T::owner), col("key_id", &T::key_id),
                     col("nonce", &T::nonce), col("ciphertext", &T::ciphertext));
};

StoreResult<std::vector<SecretKeyFingerprint>> list_secret_keys(Tx& tx);
// Does nothing when the id or fingerprint is already there.
StoreResult<void> insert_secret_key(Tx& tx, std::int32_t id, const Bytes& fingerprint);
// These keep an earlier time.
StoreResult<void> mark_secret_key_exported(Tx& tx, std::int32_t id);
StoreResult<void> retire_secret_key(Tx& tx, std::int32_t id);
StoreResult<void> retire_all_secret_keys(Tx& tx);

// Ordered by id, without tenant_id.
StoreResult<std::vector<TenantKey>> list_tenant_keys(Tx& tx, const Uuid& tenant_id);
// Every key the transaction sees (all tenants in the platform scope), with
// tenant_id, in no particular order.
StoreResult<std::vector<TenantKey>> list_all_tenant_keys(Tx& tx);
// Inserts, or re-wraps in place (creation and retirement times stay).
StoreResult<void> upsert_tenant_key(Tx& tx, const Uuid& tenant_id, std::int32_t key_id,
                                    std::string_view provider, std::optional<std::int32_t> kek_id,
                                    const Bytes& nonce, const Bytes& wrapped_key);
StoreResult<void> retire_tenant_key(Tx& tx, const Uuid& tenant_id, std::int32_t key_id);

// Stores the value under its owner, replacing the owner's earlier value in
// place; returns the stored row's id (the existing one for a known owner).
StoreResult<Uuid> upsert_sealed_value(Tx& tx, const Uuid& tenant_id, const Uuid& proposed_id,
                                      std::string_view owner, std::int32_t key_id,
                                      const Bytes& nonce, const Bytes& ciphertext);
StoreResult<std::optional<SealedValue>> find_sealed_value(Tx& tx, const Uuid& tenant_id,
                                                          const Uuid& value_id);
StoreResult<std::vector<SealedValue>> list_sealed_values(Tx& tx, const Uuid& tenant_id);
// Deleting nothing is no error; a value still referenced fails.
StoreResult<void> delete_sealed_value(Tx& tx, const Uuid& tenant_id, const Uuid& value_id);

// --- versions ----------------------------------------------------------------------------

struct SecretVersionRow {
  std::string secret_name;
  std::int32_t version = 0;
  Uuid value_id;
  std::optional<std::string> comment;
  std::optional<Uuid> created_by;
  Timestamp created_at;
  std::optional<Timestamp> disabled_at;
  std::optional<Uuid> connection_id;
  std::optional<std::string> source_version;
};

template <>
struct RowShape<SecretVersionRow> {
  using T = SecretVersionRow;
  static constexpr auto columns = row_columns<T>(
      col("secret_name", &T::secret_name), col("version", &T::version),
      col("value_id", &T::value_id), col("comment", &T::comment), col("created_by", &T::created_by),
      col("created_at", &T::created_at), col("disabled_at", &T::disabled_at),
      col("connection_id", &T::connection_id), col("source_version", &T::source_version));
};

// Takes the name's advisory lock (held until the transaction ends), then
// returns the next number: the greatest version plus 1, or 1.
StoreResult<std::int32_t> next_secret_version(Tx& tx, const Uuid& tenant_id,
                                              std::string_view secret_name);

// The newest version that is not disabled.
StoreResult<std::optional<SecretVersionRow>> find_current_secret_version(
    Tx& tx, const Uuid& tenant_id, std::string_view secret_name);

// A version written by a source connection: comment "synced", no creator.
StoreResult<SecretVersionRow> insert_secret_version(
    Tx& tx, const Uuid& tenant_id, std::string_view secret_name, std::int32_t version,
    const Uuid& value_id, const Uuid& connection_id,
    const std::optional<std::string>& source_version);

// A version written by a user (or a merge).
StoreResult<SecretVersionRow> insert_written_secret_version(
    Tx& tx, const Uuid& tenant_id, std::string_view secret_name, std::int32_t version,
    const Uuid& value_id, const std::optional<std::string>& comment,
    const std::optional<Uuid>& created_by);

// Rows affected; an earlier disabling time stays.
StoreResult<std::int64_t> disable_secret_version(Tx& tx, const Uuid& tenant_id,
                                                 std::string_view secret_name,
                                                 std::int32_t version);

// The current version of every name, by name.
StoreResult<std::vector<SecretVersionRow>> list_current_secret_versions(Tx& tx,
                                                                        const Uuid& tenant_id);
// Newest first.
StoreResult<std::vector<SecretVersionRow>> list_secret_versions(Tx& tx, const Uuid& tenant_id,
                                                                std::string_view secret_name);
StoreResult<std::optional<SecretVersionRow>> find_secret_version(Tx& tx, const Uuid& tenant_id,
                                                                 std::string_view secret_name,
                                                                 std::int32_t version);
// For each name, the number its next version would get (no lock taken).
StoreResult<std::vector<std::pair<std::string, std::int32_t>>> peek_next_secret_versions(
    Tx& tx, const Uuid& tenant_id, std::span<const std::string> secret_names);

// --- staged values -------------------------------------------------------------------------

struct StagedSecretValue {
  std::string secret_name;
  Uuid value_id;
  std::optional<std::string> comment;
  std::optional<Uuid> created_by;
  Timestamp created_at;
};

template <>
struct RowShape<StagedSecretValue> {
  using T = StagedSecretValue;
  static constexpr auto columns =
      row_columns<T>(col("secret_name", &T::secret_name), col("value_id", &T::value_id),
                     col("comment", &T::comment), col("created_by", &T::created_by),
                     col("created_at", &T::created_at));
};

// Stages (or re-stages) the value of a secret the change set adds.
StoreResult<StagedSecretValue> stage_secret_value(Tx& tx, const Uuid& tenant_id,
                                                  const Uuid& change_set_id,
                                                  std::string_view secret_name,
                                                  const Uuid& value_id,
                                                  const std::optional<std::string>& comment,
                                                  const std::optional<Uuid>& created_by);

// By name.
StoreResult<std::vector<StagedSecretValue>> list_staged_secrets(Tx& tx, const Uuid& tenant_id,
                                                                const Uuid& change_set_id);

// Deletes the staged row, then its sealed value; both may already be gone.
StoreResult<void> discard_staged_secret(Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id,
                                        const StagedSecretValue& staged);

// Per secret name referenced by some agent's desired artifact (the part of
// a reference before its first "@"), the number of distinct agents.
StoreResult<std::vector<std::pair<std::string, std::int64_t>>> count_agents_per_secret(
    Tx& tx, const Uuid& tenant_id);

// --- deliveries --------------------------------------------------------------------------

struct NewSecretDelivery {
  std::string secret_name;
  std::int32_t version = 0;
  Uuid agent_instance_id;
  std::string channel;  // secretstore, policy, config, diagnostics, case
  core::Assurance assurance = core::Assurance::low;
  std::optional<std::string> identity_subject;
  std::optional<Uuid> user_id;
};

struct SecretDeliveryRow {
  std::int64_t id = 0;
  std::string secret_name;
  std::int32_t version = 0;
  Uuid agent_instance_id;
  std::string channel;
  core::Assurance assurance = core::Assurance::low;
  std::optional<std::string> identity_subject;
  Timestamp ts;
  std::optional<Uuid> user_id;
  std::optional<core::AgentKind> agent_kind;  // absent once the agent is gone
  std::optional<std::string> host;
};

struct SecretDeliveryCount {
  std::string secret_name;
  std::string channel;
  core::Assurance assurance = core::Assurance::low;
  std::int64_t count = 0;
};

// secret_delivery `d`, with the agent `a` and its host `h` when they remain.
template <>
struct RowShape<SecretDeliveryRow> {
  using T = SecretDeliveryRow;
  static constexpr std::string_view prefix = "d.";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("secret_name", &T::secret_name), col("version", &T::version),
      col("agent_instance_id", &T::agent_instance_id), col("channel", &T::channel),
      col("assurance", &T::assurance).text(), col("identity_subject", &T::identity_subject),
      col("ts", &T::ts), col("user_id", &T::user_id),
      col("agent_kind", &T::agent_kind).computed("a.kind::text"),
      col("host", &T::host).computed("h.name"));
};

template <>
struct RowShape<SecretDeliveryCount> {
  using T = SecretDeliveryCount;
  static constexpr auto columns = row_columns<T>(
      col("secret_name", &T::secret_name), col("channel", &T::channel),
      col("assurance", &T::assurance).text(), col("n", &T::count).computed("count(*)"));
};

StoreResult<void> record_secret_delivery(Tx& tx, const Uuid& tenant_id,
                                         const NewSecretDelivery& delivery);
// Newest first, ids below the cursor when given, at most `limit`.
StoreResult<std::vector<SecretDeliveryRow>> list_secret_deliveries(
    Tx& tx, const Uuid& tenant_id, std::string_view secret_name,
    std::optional<std::int64_t> before_id, std::int64_t limit);
StoreResult<std::vector<SecretDeliveryCount>> count_secret_deliveries(Tx& tx,
                                                                      const Uuid& tenant_id);

}  // namespace td::store
