/*
 * Goes through a change set's staged secret values one row at a time, either turning a row into a
 * new secret version or discarding it, and reports which happened. The steps for a committed value
 * depend on each other: the version number is needed to seal, and the sealed value's id is needed
 * to insert the version. Nothing is committed here, so after an error the caller must abandon the
 * transaction, which may already hold the writes for earlier rows.
 */
#include "td-controllers/workflow/staged_secrets.hpp"

#include <span>
#include <string_view>
#include <utility>

#include "td-api/agent/delivery.hpp"
#include "td-controllers/changeset/check.hpp"
#include "td-controllers/workflow/steps.hpp"
#include "td-core/unicode.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/secrets.hpp"

namespace td::controllers::workflow {

namespace {

std::unexpected<api::ServiceError> fail(store::StoreError error) {
  return std::unexpected(api::ServiceError(std::move(error)));
}
std::unexpected<api::ServiceError> fail(secrets::SecretsError error) {
  return std::unexpected(api::ServiceError(std::move(error)));
}

}  // namespace

td::Result<StagedSecretsCommit, api::ServiceError> commit_staged_secrets(
    store::Tx& tx, secrets::KeyManager* keys, const core::Uuid& tenant_id,
    const core::Uuid& change_set_id, const spec::SpecTree& base, const spec::SpecTree& merged) {
  StagedSecretsCommit out;
  auto staged = store::list_staged_secrets(tx, tenant_id, change_set_id);
  if (!staged) return fail(std::move(staged.error()));
  for (const auto& row : *staged) {
    // Decided before the keys are looked at, so a change set with only values to discard succeeds
    // with null keys.
    if (!changeset::commits_staged_value(base, merged, row.secret_name)) {
      out.discarded.push_back(row.secret_name);
      if (auto gone = store::discard_staged_secret(tx, tenant_id, change_set_id, row); !gone)
        return fail(std::move(gone.error()));
      continue;
    }
    if (!keys) return fail(secrets::SecretsError::wrong_key());
    // Takes the secret's advisory lock, which every writer of its versions
    // takes before numbering one.
    auto version = store::next_secret_version(tx, tenant_id, row.secret_name);
    if (!version) return fail(std::move(version.error()));
    // The owner text must equal the one the value was sealed under when staged, otherwise it does
    // not open.
    auto plain =
        secrets::open_tenant_value(tx, *keys, tenant_id, row.value_id,
                                   format_staged_secret_owner(change_set_id, row.secret_name));
    if (!plain) return fail(std::move(plain.error()));
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    if (!core::is_valid_utf8(text)) return fail(secrets::SecretsError::decrypt());
    // The owner contains the version, so a value numbered 4 for b_new is sealed for that version
    // alone and the staged ciphertext cannot simply be reused.
    auto value_id = secrets::seal_tenant_value(
        tx, *keys, tenant_id, api::agent::format_secret_value_owner(row.secret_name, *version),
        std::span<const std::uint8_t>(plain->data(), plain->size()));
    if (!value_id) return fail(std::move(value_id.error()));
    // The stager, not the merger, wrote the value.
    auto written = store::insert_written_secret_version(tx, tenant_id, row.secret_name, *version,
                                                        *value_id, row.comment, row.created_by);
    if (!written) return fail(std::move(written.error()));
    out.committed.push_back({row.secret_name, *version});
    // The staging row goes last, after its value has been opened and stored again.
    if (auto gone = store::discard_staged_secret(tx, tenant_id, change_set_id, row); !gone)
      return fail(std::move(gone.error()));
  }
  return out;
}

}  // namespace td::controllers::workflow
