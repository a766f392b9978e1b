#pragma once
// A tenant ready for merges in a store test: its data key under a test
// keyring, spec files laid down as revisions, parsed trees built from file
// texts, and change sets inserted in any state with values staged in them.
//
//   class Merges : public td::testing::MergeTenantTest {};
//   TEST_F(Merges, ...) {
//     start_merge_tenant();
//     write_revision({{"secrets/db.toml", secret_toml("db")}});
//     auto cs = insert_change_set(head_revision());
//   }

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "td-controllers/workflow/merge.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-secrets/data_keys.hpp"
#include "td-secrets/deployment_keys.hpp"
#include "td-secrets/sealed.hpp"
#include "td-spec/file/read.hpp"
#include "td-store/secrets.hpp"
#include "td-store/spec.hpp"
#include "td-store/spec_change_sets.hpp"
#include "td-store/spec_overlay.hpp"
#include "testing/secrets_db.hpp"
#include "testing/store_fixture.hpp"

namespace td::testing {

using SpecTexts = std::map<std::string, std::optional<std::string>>;

// A parsed file; throws when the text does not read.
inline std::shared_ptr<const spec::SpecObjectFile> parse_spec_text(const std::string& path,
                                                                   const std::string& text) {
  auto parsed = spec::parse_spec_file(path, text);
  // Only the path reaches the message; the parser's own errors are dropped here.
  if (!parsed) throw std::runtime_error("spec file does not read: " + path);
  return std::make_shared<const spec::SpecObjectFile>(std::move(*parsed));
}

// The tree of these files (entries without text are left out).
inline std::shared_ptr<const spec::SpecTree> spec_tree_of(const SpecTexts& files) {
  std::vector<std::shared_ptr<const spec::SpecObjectFile>> parsed;
  for (const auto& [path, text] : files)
    if (text) parsed.push_back(parse_spec_text(path, *text));
  return render::build_spec_tree(parsed);
}

// A Secret object's file text; `extra_spec` lines go into its [spec].
inline std::string merge_secret_toml(std::string_view name, std::string_view owner = "admins",
                                     std::string_view extra_spec = {}) {
  // The doubled braces are fmt escapes and print as {}. The arguments are pasted in unescaped, so
  // a quote in a name would break the TOML, and extra lines must bring their own line ends.
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Secret\"\n\n[metadata]\nname = \"{}\"\nowner = \"{}\"\n\n"
      "[spec]\ngrant = {{}}\n{}",
      name, owner, extra_spec);
}

class MergeTenantTest : public StoreTest {
 public:
  // Registers the keyring in a platform transaction, then creates the tenant's data key in a
  // tenant transaction. The inner block ends the first transaction before the second one opens.
  void start_merge_tenant() {
    open_store(8);
    keys_ = secrets::make_key_manager(test_keyring({{1, 7}}), nullptr);
    tenant_ = make_tenant("acme");
    {
      auto tx = platform();
      auto registered = secrets::register_deployment_keyring(tx, *keys_);
      if (!registered) throw std::runtime_error(registered.error().text());
      if (auto done = tx.commit(); !done) throw std::runtime_error(done.error().message);
    }
    auto tx = tenant(tenant_);
    // stage_value seals under this tenant with the same key manager, so the data key has to be
    // committed before any value is staged.
    auto key = secrets::create_tenant_data_key(tx, *keys_, tenant_);
    if (!key) throw std::runtime_error(key.error().text());
    if (auto done = tx.commit(); !done) throw std::runtime_error(done.error().message);
    author_ = make_user("author");
  }

  std::int64_t head_revision() {
    auto tx = tenant(tenant_);
    auto head = store::select_head_revision_id(tx, tenant_);
    if (!head) throw std::runtime_error(head.error().message);
    // A tenant without a revision yet gives 0, which can be passed on as the base of a change set.
    return head->value_or(0);
  }

  // The next revision: each path gets its text (nullopt deletes it).
  std::int64_t write_revision(const SpecTexts& files) {
    auto tx = tenant(tenant_);
    // Reads the head under the counter's lock, in the same transaction that writes the next
    // revision on top of it, so no other writer taking that lock can move the head in between.
    auto head = store::lock_revision_counter(tx, tenant_);
    if (!head) throw std::runtime_error(head.error().message);
    store::SpecRevisionChanges changes;
    for (const auto& [path, text] : files) {
      if (!text) {
        // An empty entry marks the path for deletion; a path absent from `files` is not mentioned
        // in the changes at all.
        changes[path] = std::nullopt;
        continue;
      }
      // Text that does not parse throws here, before anything of the revision is written.
      changes[path] = controllers::workflow::build_spec_file_write(*parse_spec_text(path, *text));
    }
    auto written =
        store::write_spec_revision(tx, tenant_, *head, {}, "test", std::nullopt, changes);
    if (!written) throw std::runtime_error(written.error().message);
    if (auto done = tx.commit(); !done) throw std::runtime_error(done.error().message);
    return *written;
  }

  // A change set on `base` with the overlay files, in state `state`; a
  // change set in review is validated at its digest.
  store::ChangeSetRecord insert_change_set(std::int64_t base, const SpecTexts& overlay = {},
                                           std::string_view state = "in_review",
                                           std::optional<std::string> external_ref = {}) {
    auto tx = tenant(tenant_);
    // The number comes from the tenant's own counter and also makes the title: number 3 gives
    // "Change 3".
    auto number = store::next_tenant_counter(tx, tenant_, store::counter_change_set);
    if (!number) throw std::runtime_error(number.error().message);
    store::ChangeSetCreate create;
    create.id = core::Uuid::v7();
    create.number = *number;
    create.title = "Change " + std::to_string(*number);
    create.author_id = author_;
    create.base_revision_id = base;
    // The row needs a digest before it has any files, so this one covers the base and an empty
    // overlay. It is replaced below once the files are in.
    create.digest = store::digest_bytes(store::compute_change_set_digest(base, {}));
    if (auto r = store::insert_change_set(tx, tenant_, create); !r)
      throw std::runtime_error(r.error().message);
    for (const auto& [path, text] : overlay) {
      // An overlay entry without text is stored as a deletion of that path, not skipped.
      const auto write = text ? store::OverlayWrite::text(*text) : store::OverlayWrite::deletion();
      if (auto r = store::write_change_set_file(tx, tenant_, create.id, path, write, std::nullopt);
          !r)
        throw std::runtime_error(r.error().message);
    }
    // Has to follow the file writes, so that the digest covers them, and precede the state update,
    // which copies it into validated_digest.
    if (auto r = store::update_change_set_digest(tx, tenant_, create.id); !r)
      throw std::runtime_error(r.error().message);
    if (external_ref) {
      if (auto r = store::update_change_set_external_ref(tx, tenant_, create.id,
                                                         std::string_view(*external_ref));
          !r)
        throw std::runtime_error(r.error().message);
    }
    // A draft keeps the row as inserted, without a validated digest or submission time. Every
    // other state gets both, so "merged" and "closed" rows look as if they had been through
    // review. A merged row names revision 1 whatever `base` is, and only the timestamp belonging
    // to its state is set.
    if (state != "draft") {
      if (auto r = tx.execute(
              "UPDATE change_set SET state = $3::change_set_state, validated_digest = digest, "
              "submitted_at = now(), merged_revision_id = CASE WHEN $3 = 'merged' THEN 1 END, "
              "merged_at = CASE WHEN $3 = 'merged' THEN now() END, "
              "closed_at = CASE WHEN $3 = 'closed' THEN now() END "
              "WHERE tenant_id = $1 AND id = $2",
              tenant_, create.id, std::string(state));
          !r)
        throw std::runtime_error(r.error().message);
    }
    // Read back inside the transaction so that the returned record carries the final digest, state
    // and times, which `create` does not have. The first test catches a store error, the second a
    // row that was not found.
    auto row = store::select_change_set(tx, tenant_, create.id);
    if (!row || !*row) throw std::runtime_error("change set not read back");
    if (auto done = tx.commit(); !done) throw std::runtime_error(done.error().message);
    return std::move(**row);
  }

  // Seals the value under `owner` and stages it for the secret.
  void stage_value(const core::Uuid& change_set, const std::string& name, const std::string& value,
                   const std::string& owner, std::optional<std::string> comment = {},
                   std::optional<core::Uuid> by = {}) {
    auto tx = tenant(tenant_);
    // The owner is bound in at sealing, so a test can pass one that differs from the usual owner
    // and stage a value sealed for something else.
    auto sealed = secrets::seal_tenant_value(tx, *keys_, tenant_, owner, secrets::as_bytes(value));
    if (!sealed) throw std::runtime_error(sealed.error().text());
    auto staged = store::stage_secret_value(tx, tenant_, change_set, name, *sealed, comment, by);
    if (!staged) throw std::runtime_error(staged.error().message);
    if (auto done = tx.commit(); !done) throw std::runtime_error(done.error().message);
  }
  void stage_value(const core::Uuid& change_set, const std::string& name,
                   const std::string& value) {
    // The usual owner is derived from both the change set and the secret's name, so the same value
    // staged in two change sets is sealed under two owners.
    stage_value(change_set, name, value,
                controllers::workflow::format_staged_secret_owner(change_set, name));
  }

  std::int64_t count(std::string_view statement) {
    auto tx = tenant(tenant_);
    // The tenant's id is bound as $1, the only parameter, and the statement has to yield one
    // integer.
    auto n = tx.query_value<std::int64_t>(statement, tenant_);
    if (!n) throw std::runtime_error(n.error().message);
    return *n;
  }

  // Set by start_merge_tenant; empty or default values until then.
  secrets::KeyManagerHandle keys_;
  core::Uuid tenant_;
  core::Uuid author_;
};

}  // namespace td::testing

namespace td::testing {

// A Layer of the agent kind over every host; `extra` lines go into [spec].
inline std::string merge_layer_toml(std::string_view name, std::string_view kind,
                                    std::string_view extra = {},
                                    std::string_view owner = "admins") {
  // The extra text follows the selector line directly and is pasted in as it stands, so each of
  // its lines needs its own line end.
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"{}\"\nowner = \"{}\"\n\n"
      "[spec]\nprecedence = 10\nagentKind = \"{}\"\nselector = {{}}\n{}",
      name, owner, kind, extra);
}

inline std::string merge_settings_toml(std::string_view name) {
  // The [spec] table is left empty, and the owner is fixed to admins.
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Settings\"\n\n[metadata]\nname = \"{}\"\nowner = "
      "\"admins\"\n\n[spec]\n",
      name);
}

// A caller whose decisions the test sets: every action on every resource
// is allowed unless `deny` says otherwise.
class FakePrincipal : public controllers::workflow::ActingPrincipal {
 public:
  using Deny = std::function<bool(authz::TenantAction, const authz::AuthzResource&)>;
  // Without a deny function the principal allows everything.
  explicit FakePrincipal(core::Uuid user, Deny deny = {}) : user_(user), deny_(std::move(deny)) {}

  core::Uuid user_id() const override { return user_; }
  bool is_service_account() const override { return false; }
  std::optional<core::Uuid> team_id_by_slug(std::string_view slug) const override {
    auto it = teams.find(std::string(slug));
    // Only slugs the test put into `teams` resolve; others give no team rather than an error.
    if (it == teams.end()) return std::nullopt;
    return it->second;
  }
  controllers::workflow::ChangeSetResult<bool> is_allowed(
      authz::TenantAction action, const authz::AuthzResource& resource) const override {
    // Recorded before the decision, so denied actions are listed too. The method is const, which
    // is why `asked` is mutable.
    asked.push_back(std::string(core::enum_text(action)));
    return !(deny_ && deny_(action, resource));
  }
  controllers::workflow::ChangeSetResult<std::vector<std::size_t>> denied_among(
      authz::TenantAction action, std::span<const authz::AuthzResource> resources) const override {
    // One entry for the whole batch, however many resources it holds. With three resources of
    // which the second is denied, `asked` grows by one and the result is {1}.
    asked.push_back(std::string(core::enum_text(action)));
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < resources.size(); ++i)
      if (deny_ && deny_(action, resources[i])) out.push_back(i);
    return out;
  }

  std::map<std::string, core::Uuid> teams;
  mutable std::vector<std::string> asked;  // the actions asked, in order

 private:
  core::Uuid user_;
  Deny deny_;
};

// What the test's check adds to the proposed change it computes from the
// change set's overlay over the base tree.
struct CheckOutcome {
  std::vector<core::Diagnostic> diagnostics;
  std::vector<controllers::workflow::ImpactedAgent> impact;
  std::vector<api::StoredReq> requirements;
};

// A check that lays the overlay over the base: changed paths are those
// whose canonical text differs from the base's.
inline controllers::workflow::ChangeChecker overlay_check(std::shared_ptr<CheckOutcome> outcome) {
  // The outcome is shared and read when the check runs, so a test can change it after handing the
  // check over.
  return [outcome](store::Tx& tx, const core::Uuid& tenant, const store::ChangeSetRecord& cs,
                   const render::SharedSpecTree& base)
             -> controllers::workflow::ChangeSetResult<controllers::workflow::ProposedChange> {
    auto overlay = store::select_change_set_file_contents(tx, tenant, cs.id);
    if (!overlay)
      return std::unexpected(
          controllers::workflow::ChangeSetError::store(std::move(overlay.error())));
    controllers::workflow::ProposedChange change;
    // Works on a copy: the base is shared and const, and the comparisons below still need its
    // untouched objects.
    auto tree = std::make_shared<spec::SpecTree>(*base);
    for (const auto& entry : *overlay) {
      controllers::workflow::SharedObjectFile file;
      // Stays null for a deletion. Overlay text that does not parse throws instead of returning an
      // error.
      if (entry.content) file = parse_spec_text(entry.path, *entry.content);
      auto old = base->objects.find(entry.path);
      const bool same =
          old != base->objects.end() && file && old->second->canonical == file->canonical;
      // A path counts as changed when its canonical text differs, when it is new, or when a file
      // of the base is deleted. Deleting a path the base never had changes nothing, and neither
      // does a rewrite with equal canonical text.
      if (!same && (file || old != base->objects.end())) change.changed_paths.insert(entry.path);
      if (file)
        tree->objects[entry.path] = file;
      else
        tree->objects.erase(entry.path);
      // Holds every overlay entry, even those left out of changed_paths, with null for a deletion.
      change.changes[entry.path] = file;
    }
    // The objects were edited directly, so the index copied from the base has to be rebuilt, once,
    // after the last edit.
    spec::rebuild_spec_object_index(*tree);
    change.proposed = tree;
    change.diagnostics = outcome->diagnostics;
    change.impact = outcome->impact;
    change.requirements = outcome->requirements;
    return change;
  };
}

}  // namespace td::testing
