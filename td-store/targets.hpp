#pragma once
// Versions of target sets: the members of a set (from connection runs or
// pushes) kept as a new numbered version whenever they change, compressed,
// the newest twenty per set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/result.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// One member of a target set.
struct Endpoint {
  std::string key;  // the member's identity within the set
  std::string address;
  std::string name;
  boost::json::object attrs;  // attribute name to text

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A JSON array of {"key", "address", "name", "attrs"}, "attrs" left out
// when empty and written in byte order of its keys.
std::string endpoints_to_json_text(const std::vector<Endpoint>& members);
// The reverse; an endpoint may also be an array of key, address, name and
// optionally attrs. Nothing but white space may follow the array.
Result<std::vector<Endpoint>> read_endpoints_json(std::string_view text);

struct TargetSetVersion {
  std::string name;
  std::int32_t version = 0;
  Bytes digest;  // SHA-256 of the members' JSON text
  std::int32_t count = 0;
  std::optional<Uuid> run_id;
  Timestamp created_at{};
};

// Never the content.
template <>
struct RowShape<TargetSetVersion> {
  using T = TargetSetVersion;
  static constexpr auto columns = row_columns<T>(
      col("name", &T::name), col("version", &T::version), col("digest", &T::digest),
      col("count", &T::count), col("run_id", &T::run_id), col("created_at", &T::created_at));
};

// How many versions of a set are kept.
inline constexpr std::int64_t target_set_versions_kept = 20;

// The newest version of every set, by name.
StoreResult<std::vector<TargetSetVersion>> list_latest_target_set_versions(Tx& tx,
                                                                           const Uuid& tenant_id);
StoreResult<std::optional<TargetSetVersion>> select_latest_target_set_version(
    Tx& tx, const Uuid& tenant_id, std::string_view name);
// Newest first.
StoreResult<std::vector<TargetSetVersion>> list_target_set_versions(Tx& tx, const Uuid& tenant_id,
                                                                    std::string_view name);
StoreResult<std::optional<std::vector<Endpoint>>> select_target_set_version_content(
    Tx& tx, const Uuid& tenant_id, std::string_view name, std::int32_t version);
// Writes the next version unless the members equal the newest one's (then
// none). Writers of one set wait for each other until their transactions
// end.
StoreResult<std::optional<TargetSetVersion>> append_target_set_version(
    Tx& tx, const Uuid& tenant_id, std::string_view name, const std::vector<Endpoint>& members,
    std::optional<Uuid> run_id);

}  // namespace td::store
