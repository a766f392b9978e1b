#pragma once
// Laying spec files down as a tenant's next revision in tests that work
// below the change-set workflow: each file is read and indexed by its
// kind, name and owner (and a Layer's agent kind and precedence, an
// Attachment's agent kind), as the revision index needs them.

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "td-core/uuid.hpp"
#include "td-spec/file/read.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/spec.hpp"

namespace td::testing {

// The text of a spec file of that kind and name owned by "admins", with
// `spec` as the body of its [spec] table.
inline std::string spec_file(std::string_view kind, std::string_view name, std::string_view spec) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"{}\"\n\n[metadata]\nname = \"{}\"\nowner = \"admins\"\n\n"
      "[spec]\n{}",
      kind, name, spec);
}

// The text of a Secret owned by "ops" with that description.
inline std::string secret_spec_text(std::string_view name, std::string_view description) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Secret\"\n\n[metadata]\nname = \"{}\"\nowner = \"ops\"\n"
      "description = \"{}\"\n\n[spec]\ngrant = {{}}\n",
      name, description);
}

// A text written as a JSON string, quotes and escapes included.
inline std::string json_string_text(std::string_view text) {
  return boost::json::serialize(boost::json::value(std::string(text)));
}

// Path -> file text; nullopt deletes the file.
using SpecFileTexts = std::map<std::string, std::optional<std::string>>;

// The next revision of `tenant` with `files`, in `tx`; returns its number.
// A file that does not read throws.
inline store::StoreResult<std::int64_t> write_spec_files(store::Tx& tx, const core::Uuid& tenant,
                                                         const SpecFileTexts& files,
                                                         std::string_view message = "test") {
  auto head = store::lock_revision_counter(tx, tenant);
  if (!head) return std::unexpected(head.error());
  store::SpecRevisionChanges changes;
  for (const auto& [path, text] : files) {
    if (!text) {
      changes[path] = std::nullopt;
      continue;
    }
    auto parsed = spec::parse_spec_file(path, *text);
    if (!parsed)
      throw std::runtime_error("spec file does not read: " + path + ": " +
                               parsed.error().front().message);
    store::SpecFileWrite write;
    write.object.kind = parsed->object.kind;
    write.object.name = parsed->object.metadata.name;
    write.object.owner_team = parsed->object.metadata.owner;
    if (const auto* layer = std::get_if<spec::LayerSpec>(&parsed->object.spec)) {
      write.object.agent_kind = layer->agent_kind;
      write.object.precedence = layer->precedence;
    }
    if (const auto* attachment = std::get_if<spec::Attachment>(&parsed->object.spec))
      write.object.agent_kind = attachment->agent_kind;
    write.canonical_text = parsed->canonical;
    changes[path] = std::move(write);
  }
  return store::write_spec_revision(tx, tenant, *head, {}, message, std::nullopt, changes);
}

// The same in a transaction of its own; throws when it fails.
inline std::int64_t write_spec_files(const store::StorePool& pool, const core::Uuid& tenant,
                                     const SpecFileTexts& files,
                                     std::string_view message = "test") {
  auto written = store::transact(pool, store::TxScope::tenant(tenant), [&](store::Tx& tx) {
    return write_spec_files(tx, tenant, files, message);
  });
  if (!written) throw std::runtime_error(written.error().message);
  return *written;
}

// A Secret object's file text.
inline std::string secret_toml(std::string_view name, std::string_view owner = "admins",
                               std::string_view extra_spec = {}) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Secret\"\n\n[metadata]\nname = \"{}\"\nowner = \"{}\"\n\n"
      "[spec]\ngrant = {{}}\n{}",
      name, owner, extra_spec);
}

}  // namespace td::testing
