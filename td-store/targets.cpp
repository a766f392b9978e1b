/*
 * Converts the members of a target set to and from JSON text and keeps that text as numbered
 * versions in the database. Appending writes the text, hashes it, compares the hash with that of
 * the newest version and, if they differ, compresses and inserts the text and prunes old rows.
 * Reading a version takes the same path backwards. The digest is taken over the exact text, so a
 * change to how members are written would make unchanged sets look changed.
 */
#include "td-store/targets.hpp"

#include <fmt/format.h>

#include "td-core/json.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/text.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/pg/rows.hpp"
#include "td-store/spec.hpp"

namespace td::store {

namespace {

// The index counts from zero and serves the error text alone, so a caller can tell which endpoint
// of a long list was refused.
Result<std::string> member_text(const boost::json::object& member, std::string_view key,
                                std::size_t index) {
  auto it = member.find(key);
  if (it == member.end())
    return fail(fmt::format("endpoint {}: missing {}", index, core::debug_quote(key)));
  if (!it->value().is_string())
    return fail(fmt::format("endpoint {}: {} is not a string", index, core::debug_quote(key)));
  return std::string(it->value().as_string());
}

// An object with "key", "address", "name" and optional "attrs", or the same
// members as an array of three or four elements; attribute values are texts.
Result<Endpoint> read_endpoint(const boost::json::value& value, std::size_t index) {
  Endpoint e;
  // Points into the value being read, whichever form it has, so that both forms share the
  // attribute checks below. It stays null when no attributes were given, which leaves the
  // endpoint's map empty.
  const boost::json::value* attrs = nullptr;
  if (const auto* o = value.if_object()) {
    auto key = member_text(*o, "key", index);
    if (!key) return std::unexpected(key.error());
    auto address = member_text(*o, "address", index);
    if (!address) return std::unexpected(address.error());
    auto name = member_text(*o, "name", index);
    if (!name) return std::unexpected(name.error());
    e.key = std::move(*key);
    e.address = std::move(*address);
    e.name = std::move(*name);
    // Other members of the object are ignored. An "attrs" of null is present and so is refused
    // below as not being an object.
    if (auto it = o->find("attrs"); it != o->end()) attrs = &it->value();
  } else if (const auto* a = value.if_array()) {
    if (a->size() < 3 || a->size() > 4)
      return fail(fmt::format("endpoint {}: expected 3 or 4 elements, found {}", index, a->size()));
    constexpr std::string_view members[] = {"key", "address", "name"};
    // Runs parallel to the names above: element m of the array goes to slot m, and its name goes
    // into the error.
    std::string* slots[] = {&e.key, &e.address, &e.name};
    for (std::size_t m = 0; m < 3; ++m) {
      const auto* text = (*a)[m].if_string();
      if (text == nullptr)
        return fail(
            fmt::format("endpoint {}: {} is not a string", index, core::debug_quote(members[m])));
      *slots[m] = std::string(*text);
    }
    if (a->size() == 4) attrs = &(*a)[3];
  } else {
    return fail(fmt::format("endpoint {}: not an object", index));
  }
  if (attrs != nullptr) {
    if (!attrs->is_object())
      return fail(fmt::format("endpoint {}: \"attrs\" is not an object", index));
    for (const auto& attr : attrs->as_object())
      if (!attr.value().is_string())
        return fail(fmt::format("endpoint {}: attribute {} is not a string", index,
                                core::debug_quote(attr.key())));
    e.attrs = attrs->as_object();
  }
  return e;
}

}  // namespace

// The order of the members is kept, so the same endpoints in another order give another text and
// another digest.
std::string endpoints_to_json_text(const std::vector<Endpoint>& members) {
  boost::json::array array;
  array.reserve(members.size());
  for (const auto& m : members) {
    boost::json::object o;
    o["key"] = m.key;
    o["address"] = m.address;
    o["name"] = m.name;
    // Attributes are a map: written in byte order of their keys, so the
    // digest sees equal members as equal whatever order they came in.
    if (!m.attrs.empty()) o["attrs"] = core::sort_json_object_keys(m.attrs);
    array.push_back(std::move(o));
  }
  return core::to_json_text(array);
}

Result<std::vector<Endpoint>> read_endpoints_json(std::string_view text) {
  // A member given twice in an endpoint is an error; in its attributes, a
  // map, the last value counts.
  core::JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  // The path leads to the object holding the repeated name. For the attributes of the first
  // endpoint it is the index 0 and then "attrs", two segments; for the endpoint itself it is the
  // index alone, so a repeat there is refused.
  options.repeatable_at = [](std::span<const core::PathSegment> path, std::string_view) {
    return path.size() == 2 && path[1].kind == core::PathSegment::Kind::key &&
           path[1].key == "attrs";
  };
  auto value = core::read_json(text, options);
  if (!value) return fail(value.error().message());
  if (!value->is_array()) return fail("expected a JSON array of endpoints");
  std::vector<Endpoint> out;
  const auto& array = value->as_array();
  out.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    // The first endpoint that cannot be read fails the whole list.
    auto endpoint = read_endpoint(array[i], i);
    if (!endpoint) return std::unexpected(endpoint.error());
    out.push_back(std::move(*endpoint));
  }
  return out;
}

StoreResult<std::vector<TargetSetVersion>> list_latest_target_set_versions(Tx& tx,
                                                                           const Uuid& tenant_id) {
  // DISTINCT ON keeps the first row of each name, so the descending version in the ordering is
  // what makes that row the newest.
  static const std::string sql = "SELECT DISTINCT ON (name) " + select_list<TargetSetVersion>() +
                                 " FROM target_set_version WHERE tenant_id = $1 "
                                 "ORDER BY name, version DESC";
  return decode_rows<TargetSetVersion>(tx.query(sql, tenant_id));
}

StoreResult<std::optional<TargetSetVersion>> select_latest_target_set_version(
    Tx& tx, const Uuid& tenant_id, std::string_view name) {
  return query_opt_row<TargetSetVersion>(
      tx,
      "FROM target_set_version WHERE tenant_id = $1 AND name = $2 ORDER BY version DESC LIMIT 1",
      tenant_id, name);
}

StoreResult<std::vector<TargetSetVersion>> list_target_set_versions(Tx& tx, const Uuid& tenant_id,
                                                                    std::string_view name) {
  return query_rows<TargetSetVersion>(
      tx, "FROM target_set_version WHERE tenant_id = $1 AND name = $2 ORDER BY version DESC",
      tenant_id, name);
}

StoreResult<std::optional<std::vector<Endpoint>>> select_target_set_version_content(
    Tx& tx, const Uuid& tenant_id, std::string_view name, std::int32_t version) {
  auto row = tx.query_opt(
      "SELECT content FROM target_set_version WHERE tenant_id = $1 AND name = $2 "
      "AND version = $3",
      tenant_id, name, version);
  if (!row) return store_fail(std::move(row.error()));
  // A version that does not exist gives an empty optional, unlike a stored empty set, which gives
  // an empty vector.
  if (!*row) return std::optional<std::vector<Endpoint>>();
  auto compressed = (*row)->get<Bytes>("content");
  if (!compressed) return store_fail(std::move(compressed.error()));
  // Damaged content is reported as an internal error naming the set and version, so the row can be
  // found.
  auto failed = [&](std::string_view cause) {
    return store_fail(
        StoreError::internal(fmt::format("target set {} v{}: {}", name, version, cause)));
  };
  auto text = decompress_zstd_content(*compressed);
  if (!text) return failed(text.error());
  auto members = read_endpoints_json(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!members) return failed(members.error().message);
  return std::optional<std::vector<Endpoint>>(std::move(*members));
}

StoreResult<std::optional<TargetSetVersion>> append_target_set_version(
    Tx& tx, const Uuid& tenant_id, std::string_view name, const std::vector<Endpoint>& members,
    std::optional<Uuid> run_id) {
  // The lock is held until the transaction ends and must come before the newest version is read.
  // Without it, two writers could both see version 4 and both try to insert version 5. Two names
  // with the same hash merely wait for each other.
  if (auto r = tx.query(
          "SELECT pg_advisory_xact_lock(hashtextextended('targets/' || $1 || '/' || $2, 0))",
          tenant_id.to_string(), name);
      !r)
    return store_fail(std::move(r.error()));

  const std::string text = endpoints_to_json_text(members);
  const Bytes digest = digest_bytes(core::sha256(text));
  auto latest = select_latest_target_set_version(tx, tenant_id, name);
  if (!latest) return store_fail(std::move(latest.error()));
  // Just the newest version is compared, so going back to older members writes a new one.
  if (*latest && (*latest)->digest == digest) return std::optional<TargetSetVersion>();

  auto content = compress_zstd_content(text);
  if (!content)
    return store_fail(StoreError::internal("target set compression: " + content.error()));
  // Numbers go on from the newest row, which the pruning below keeps, so they are not reused.
  const std::int32_t version = *latest ? (*latest)->version + 1 : 1;
  static const std::string insert_sql =
      "INSERT INTO target_set_version (tenant_id, name, version, digest, content, count, run_id) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING " +
      select_list<TargetSetVersion>();
  auto row = tx.query_one(insert_sql, tenant_id, name, version, digest, *content,
                          static_cast<std::int32_t>(members.size()), run_id);
  if (!row) return store_fail(std::move(row.error()));
  auto inserted = decode_row<TargetSetVersion>(*row);
  if (!inserted) return store_fail(std::move(inserted.error()));

  // Inserting version 21 deletes versions up to 21 - 20 = 1 and leaves 2 to 21. Up to version 20
  // the bound is zero or less and nothing matches.
  if (auto r = tx.execute(
          "DELETE FROM target_set_version WHERE tenant_id = $1 AND name = $2 AND version <= $3",
          tenant_id, name, static_cast<std::int64_t>(version) - target_set_versions_kept);
      !r)
    return store_fail(std::move(r.error()));
  return std::optional<TargetSetVersion>(std::move(*inserted));
}

}  // namespace td::store
